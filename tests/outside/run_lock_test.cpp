// The lock that keeps two runs apart: one holder at a time, released by its end however it
// comes, never inherited by children, and never taken through a file that is not its own.
#include "outside_tools/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "harness/test_files.h"
#include "outside_tools/child_process.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"

namespace {

namespace fs = std::filesystem;

// Takes the lock on a file in a scratch directory with try_take and asks with holder whose id the
// file names. try_take gives an empty result while someone else has the lock and throws sys_error
// when the file cannot be used. The lock lasts as long as the returned object or its process.
// holder goes by the file's text, so an id from it does not prove that the lock is held at that
// moment.
class RunLock : public testing::Test {
 protected:
  void SetUp() override { path = (dir / "program.lock").string(); }

  harness::temp_dir scratch{"run_lock"};
  fs::path dir = scratch.path();
  std::string path;
};

TEST_F(RunLock, OneHolderAtATimeNamedInTheFile) {
  auto first = outside::run_lock::try_take(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(outside::read_file(path).value_or(""), std::to_string(::getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Another open of the file is another holder, even within one process.
  EXPECT_FALSE(outside::run_lock::try_take(path));
  // The refused attempt just above must not have changed or emptied the id.
  EXPECT_EQ(outside::run_lock::holder(path), ::getpid());

  first.reset();
  auto again = outside::run_lock::try_take(path);
  EXPECT_TRUE(again) << "released when its holder is destroyed";
}

TEST_F(RunLock, HolderThatDiesReleasesItAndAnOldIdIsOverwritten) {
  // Left over from an earlier holder: a longer id, so a partial overwrite would show.
  std::ofstream(path) << "123456789\n";
  // The pipe tells the parent when the child has made its attempt, so no sleep is needed to order
  // the two.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports 'y' or 'n' and then pauses with the lock in hand. It ends by SIGKILL, so no
  // destructor runs and only the kernel can release the lock.
  if (child == 0) {
    auto held = outside::run_lock::try_take(path);
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child reports. The parent has closed its own write end, so a child that dies
  // early gives end of file and a failed check, not a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  EXPECT_FALSE(outside::run_lock::try_take(path));
  EXPECT_EQ(outside::run_lock::holder(path), child);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Tried only after waitpid, when the child is gone and its descriptors are closed.
  auto after = outside::run_lock::try_take(path);
  EXPECT_TRUE(after) << "the kernel releases the lock of a process that was killed";
  EXPECT_EQ(outside::read_file(path).value_or(""), std::to_string(::getpid()) + "\n");
}

TEST_F(RunLock, ChildrenDoNotHoldItOnAfterTheHolder) {
  auto held = outside::run_lock::try_take(path);
  ASSERT_TRUE(held);
  outside::spawn_options o;
  // "sleep" has no slash, so it has to be looked up in the search path.
  o.search_path = true;
  o.out = outside::stream_mode::null;
  auto child = outside::child_process::start({"sleep", "30"}, o);
  // The child still has most of its 30 seconds to run. A lock tied to an open file survives while
  // any inherited descriptor refers to it, so a leaked one would make the next attempt fail.
  held.reset();
  EXPECT_TRUE(outside::run_lock::try_take(path)) << "a child started while it was held must not keep it";
  child.send_signal(SIGKILL);
  child.wait();
}

TEST_F(RunLock, FileThatIsNotItsOwnIsRefusedAndLeftAlone) {
  const std::string victim = (dir / "victim").string();
  struct Case {
    const char* name;
    std::function<void()> plant;
    // The errno that the sys_error must carry.
    int error;
  } cases[] = {
      {"symbolic link to a file", [&] { fs::create_symlink(victim, path); }, ELOOP},
      {"hard link to a file", [&] { fs::create_hard_link(victim, path); }, EPERM},
      {"directory", [&] { fs::create_directory(path); }, EISDIR},
      {"file of another user",
       [&] {
         std::ofstream(path) << "4242\n";
         (void)!::chown(path.c_str(), 65534, 65534);
       },
       EPERM},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "file of another user" && ::geteuid() != 0) continue;  // only root can give it away
    // Clears what the last row planted. For the hard link this removes only one of the two names,
    // and victim remains.
    fs::remove_all(path);
    std::ofstream(victim) << "precious";
    c.plant();
    try {
      outside::run_lock::try_take(path);
      ADD_FAILURE() << c.name << ": taken";
    } catch (const outside::sys_error& e) {
      EXPECT_EQ(e.code(), c.error) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(outside::read_file(victim).value_or(""), "precious") << c.name;
  }
}

TEST_F(RunLock, MissingDirectoryIsReported) {
  try {
    outside::run_lock::try_take((dir / "no-such-dir/program.lock").string());
    ADD_FAILURE() << "taken";
  } catch (const outside::sys_error& e) {
    EXPECT_EQ(e.code(), ENOENT) << e.what();
  }
}

// The line end marks a finished id: "12" may be the start of "1234\n", so it gives no holder.
// Zero, negative and oversized numbers give none either.
TEST_F(RunLock, HolderIdIsReadOnlyFromAWholeLine) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<pid_t> holder;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"empty: the holder has not written yet", "", std::nullopt},
      {"an id", "1234\n", 1234},
      {"an id being written", "12", std::nullopt},
      {"no number", "abc\n", std::nullopt},
      {"zero", "0\n", std::nullopt},
      {"negative", "-5\n", std::nullopt},
      {"too large", "99999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    if (c.content) std::ofstream(path) << *c.content;
    EXPECT_EQ(outside::run_lock::holder(path), c.holder) << c.name;
  }
}

}  // namespace
