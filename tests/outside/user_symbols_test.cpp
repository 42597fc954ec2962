// User-space addresses named through a process's mappings and its files' ELF symbols.
#include "outside_tools/user_symbols.h"

#include "outside_tools/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

extern "C" __attribute__((noinline)) int user_symbols_test_named_function(int x) {
  asm volatile("" ::: "memory");
  return x + 1;
}

// The start of the first executable mapping of `file` in process pid; 0 when there is none.
std::uint64_t text_start(pid_t pid, const std::string& file) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    if (path == file && perms.find('x') != std::string::npos) return std::stoull(range, nullptr, 16);
  }
  return 0;
}

pid_t start_sleeper(const std::string& program) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the program itself is mapped, the child is still a copy of the test.
  for (int i = 0; i < 200 && text_start(child, program) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return child;
}

void end(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The value nm gives the function in the file: the address the file itself lays it at.
std::uint64_t symbol_value(const std::string& file, const std::string& symbol) {
  auto listed = outside::run_capture({"nm", file}, [] {
    outside::spawn_options o;
    o.search_path = true;
    return o;
  }());
  std::istringstream in(listed.output);
  for (std::string line; std::getline(in, line);)
    if (line.ends_with(" " + symbol)) return std::stoull(line.substr(0, line.find(' ')), nullptr, 16);
  return 0;
}

// Where the file's first byte lies in process pid: its mapping of offset 0.
std::uint64_t file_base(pid_t pid, const std::string& file) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    if (path == file && std::stoull(offset, nullptr, 16) == 0) return std::stoull(range, nullptr, 16);
  }
  return 0;
}

pid_t start_sleeping_threads(const std::string& program) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "1", "100000", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && text_start(child, program) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return child;
}

TEST(UserSymbols, ProcessesSharingAFileAreEachNamedAtTheirOwnLoadAddressAndAReplacedFileIsNotRead) {
  char dir_template[] = "/tmp/user-symbols-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string shared = dir + "/sleeping-copy", replaced_file = dir + "/sleeping-other";
  std::filesystem::copy_file(SLEEPING_THREADS, shared);
  std::filesystem::copy_file(SLEEPING_THREADS, replaced_file);
  std::uint64_t loop = symbol_value(shared, "offcpu_test_sleep_loop");
  ASSERT_NE(loop, 0u);
  pid_t first = start_sleeping_threads(shared), second = start_sleeping_threads(shared);
  pid_t replaced = start_sleeping_threads(replaced_file);
  outside::user_symbols names;
  for (pid_t pid : {first, second, replaced}) names.see(pid);
  std::uint64_t in_first = file_base(first, shared) + loop, in_second = file_base(second, shared) + loop;
  std::uint64_t in_replaced = file_base(replaced, replaced_file) + loop;
  ASSERT_NE(in_first, in_second) << "two load addresses";
  // Another file now stands at the name the process mapped: its symbols are not the mapped
  // file's.
  std::filesystem::copy_file("/bin/sleep", dir + "/new");
  std::filesystem::rename(dir + "/new", replaced_file);

  EXPECT_EQ(names.name(first, in_first + 1), "offcpu_test_sleep_loop");
  EXPECT_EQ(names.name(second, in_second + 1), "offcpu_test_sleep_loop");
  std::string named = names.name(replaced, in_replaced + 1);
  EXPECT_TRUE(named.starts_with("sleeping-other+0x")) << named;
  for (pid_t pid : {first, second, replaced}) end(pid);
  std::filesystem::remove_all(dir);
}

TEST(UserSymbols, ALiveProcessesAddressesAreNamedByTheirFunctions) {
  outside::user_symbols names;
  names.see(::getpid());
  auto address = reinterpret_cast<std::uint64_t>(&user_symbols_test_named_function);
  EXPECT_EQ(names.name(::getpid(), address), "user_symbols_test_named_function");
  EXPECT_EQ(names.name(::getpid(), address + 2), "user_symbols_test_named_function") << "inside it";
  EXPECT_EQ(names.name(::getpid(), 0x10), "[unknown]") << "outside every mapping";
  EXPECT_EQ(user_symbols_test_named_function(1), 2);
}

TEST(UserSymbols, AProcessThatEndedNamesAsModuleAndOffsetIfItsMappingsWereSeenElseUnknown) {
  char dir_template[] = "/tmp/user-symbols-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string program = dir + "/sleeper-copy";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  pid_t seen = start_sleeper(program);
  pid_t unseen = start_sleeper(program);
  std::uint64_t text = text_start(seen, program);
  ASSERT_NE(text, 0u);
  outside::user_symbols names;
  names.see(seen);
  // Both end, and the file they ran goes, before anything is named.
  end(seen);
  end(unseen);
  std::filesystem::remove_all(dir);
  names.see(unseen);

  std::string named = names.name(seen, text + 0x10);
  EXPECT_TRUE(named.starts_with("sleeper-copy+0x")) << named;
  EXPECT_EQ(names.name(unseen, text + 0x10), "[unknown]") << "its mappings went with it";
  EXPECT_EQ(names.name(1 << 30, text), "[unknown]") << "a process never seen";
}

}  // namespace

TEST(UserSymbols, WhatAnotherUserPutsAtAMappedNameIsNeitherFollowedNorWaitedFor) {
  // The process maps a file of a directory another user may write to; by the time its
  // addresses are named, that name holds something else. A link to the very file the process
  // mapped (same inode) is not followed either: the link could as well lead to a device.
  struct Case {
    const char* name;
    void (*plant)(const std::string& at, const std::string& original);
  } cases[] = {
      {"a FIFO nobody writes to",
       [](const std::string& at, const std::string&) {
         std::filesystem::remove(at);
         ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
       }},
      {"a link to the mapped file itself",
       [](const std::string& at, const std::string& original) {
         std::filesystem::remove(at);
         std::filesystem::create_symlink(original, at);
       }},
      {"a directory on the path turned into a link to where the file now lies",
       [](const std::string& at, const std::string& original) {
         auto dir = std::filesystem::path(at).parent_path();
         std::filesystem::rename(dir, dir.string() + "-moved");
         std::filesystem::create_symlink(dir.string() + "-moved", dir);
         (void)original;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char dir_template[] = "/tmp/user-symbols-planted-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string top = dir_template, dir = top + "/lib", mapped = dir + "/sleeping-copy";
    std::filesystem::create_directory(dir);
    std::filesystem::copy_file(SLEEPING_THREADS, mapped);
    std::uint64_t loop = symbol_value(mapped, "offcpu_test_sleep_loop");
    ASSERT_NE(loop, 0u);
    pid_t child = start_sleeping_threads(mapped);
    outside::user_symbols names;
    names.see(child);
    std::uint64_t address = file_base(child, mapped) + loop + 1;
    // The original kept under another name, so that a link can lead to it.
    const std::string kept = top + "/kept";
    std::filesystem::create_hard_link(mapped, kept);
    c.plant(mapped, kept);
    // A FIFO opened to be read would hold this call (and the test) for ever.
    std::string named = names.name(child, address);
    EXPECT_TRUE(named.starts_with("sleeping-copy+0x")) << named;
    end(child);
    std::filesystem::remove_all(top);
  }
}
