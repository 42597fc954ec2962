// User-space addresses named through a process's mappings and its files' ELF symbols.
#include "outside_tools/user_symbols.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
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
