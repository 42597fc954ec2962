// First-use unpacking: which tool runs, with which words, where and on which input; the tree
// reaches its place only whole, from a working directory beside it that never outlives the
// call; working directories of killed runs go, those in use are waited for, and two runs
// unpacking at once end with one whole tree.
#include "outside_tools/unpack.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness/test_files.h"
#include "outside_tools/proc_files.h"

namespace {

namespace fs = std::filesystem;
using harness::slurp;
using harness::write_file;

// A working directory's name for the target "unpacked".
const std::regex kWorkingName(R"(\.unpacked\.unpacking-[A-Za-z0-9]{6})");

// A scratch directory whose bin/ comes first on PATH. Its unzip and tar write how they were
// called (directory, words, standard input) as one line of calls.log, then run a body that
// by default lays the tree "unpacked/" in their working directory.
class Unpack : public testing::Test {
 protected:
  // The directories exist before the fakes are written into bin/, and the old PATH stays behind
  // bin/ so that the scripts still find mkdir, head and sleep.
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::create_directories(third_party);
    for (const char* tool : {"unzip", "tar"}) fake(tool, "mkdir unpacked && echo whole > unpacked/tool\n");
    const char* path = ::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    saved_path = path ? path : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);
  }
  // PATH belongs to the whole process, so without this later tests would run the fakes too.
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  // Replaces any earlier fake of that name. The readlink process inherits the script's standard
  // input, so its own fd 0 names what the tool was given. The script ends with the status of
  // body's last command, which is how a case chooses the tool's exit status.
  void fake(const std::string& tool, const std::string& body) const {
    write_file((dir / "bin" / tool).string(),
               "#!/bin/sh\necho \"$PWD|" + tool + " $*|$(readlink /proc/self/fd/0)\" >> " +
                   (dir / "calls.log").string() + "\n" + body,
               0700);
  }
  // One element per run of a fake, in order; tests that expect no run rely on an empty list when
  // the log was never written.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp((dir / "calls.log").string()));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // What third_party holds, by name.
  std::set<std::string> entries() const {
    // A set, because directory iteration has no fixed order. Names starting with a dot are listed
    // too, so a leftover working directory shows up in the comparison.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(third_party)) names.insert(e.path().filename().string());
    return names;
  }
  // The archive is never created: the fakes only log its name and do not open it.
  bool unpack(const char* archive = "tools.zip") const {
    return outside::unpack_once((third_party / archive).string(), target.string(), outside::unpack_input::none);
  }

  harness::temp_dir scratch{"unpack"};
  // Members are initialised in the order declared, and each path here is built from the one above
  // it.
  fs::path dir = scratch.path();
  fs::path third_party = dir / "third_party";
  fs::path target = third_party / "unpacked";
  std::string saved_path;
};

// The directory of a logged call, and the call with it cut off.
std::pair<fs::path, std::string> split_call(const std::string& line) {
  // Cuts at the first bar only, so the words and the input stay together: "/t/w|unzip -q
  // ../tools.zip|/dev/null" gives "/t/w" and "unzip -q ../tools.zip|/dev/null".
  size_t bar = line.find('|');
  return {fs::path(line.substr(0, bar)), line.substr(bar + 1)};
}

TEST_F(Unpack, RunsTheArchivesToolOnceInAWorkingDirectoryBesideIt) {
  // Read from this process because the test may be started with a terminal, a pipe or a file as
  // its input.
  const std::string own_input = fs::read_symlink("/proc/self/fd/0").string();
  struct Case {
    const char* name;
    const char* archive;
    outside::unpack_input input;
    std::string call;  // after the directory
  } cases[] = {
      {"zip, our input shared", "tools.zip", outside::unpack_input::inherit, "unzip -q ../tools.zip|" + own_input},
      {"zip, no input", "tools.zip", outside::unpack_input::none, "unzip -q ../tools.zip|/dev/null"},
      {"gzip-compressed tar, files our own", "tool.tar.gz", outside::unpack_input::inherit,
       "tar --no-same-owner -xzf ../tool.tar.gz|" + own_input},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A target left by the previous case would make the call return without unpacking, and an old
    // log would spoil the count of calls.
    fs::remove_all(target);
    fs::remove(dir / "calls.log");
    const std::string archive = (third_party / c.archive).string();
    EXPECT_TRUE(outside::unpack_once(archive, target.string(), c.input));
    ASSERT_EQ(calls().size(), 1u);
    auto [where, call] = split_call(calls()[0]);
    EXPECT_EQ(call, c.call);
    EXPECT_EQ(where.parent_path(), third_party) << "beside the target, on its file system";
    EXPECT_TRUE(std::regex_match(where.filename().string(), kWorkingName)) << where;
    EXPECT_EQ(slurp((target / "tool").string()), "whole\n");
    EXPECT_EQ(entries(), std::set<std::string>{"unpacked"}) << "the working directory is gone";

    EXPECT_FALSE(outside::unpack_once(archive, target.string(), c.input))
        << "the directory stands for a finished unpack";
    EXPECT_EQ(calls().size(), 1u);
  }
}

// The status rules differ by tool: 1 from unzip still places the tree, 1 from tar does not, nor
// does 9 from unzip or death by a signal. A tool that succeeds without making "unpacked" places
// nothing either.
TEST_F(Unpack, OnlyATreeFromAToolThatSucceededIsPutInPlace) {
  struct Case {
    const char* name;
    const char* archive;
    std::string body;
    std::map<std::string, std::string> placed;  // files below the target; empty: no target
  } cases[] = {
      {"the tree alone moves; the archive's other entries are dropped",
       "tools.zip",
       "mkdir -p unpacked/sub && echo a > unpacked/a && echo b > unpacked/sub/b && echo s > stray && mkdir other\n",
       {{"a", "a\n"}, {"sub/b", "b\n"}}},
      {"unzip's warning status after a complete unpack",
       "tools.zip",
       "mkdir unpacked && echo a > unpacked/a\nexit 1\n",
       {{"a", "a\n"}}},
      {"tar's status 1 is a failure", "tools.tar.gz", "mkdir unpacked && echo a > unpacked/a\nexit 1\n", {}},
      {"a failure part way leaves a truncated file",
       "tools.zip",
       "mkdir unpacked && head -c 100 /dev/zero > unpacked/strace\nexit 9\n",
       {}},
      {"killed part way", "tools.tar.gz", "mkdir unpacked && echo a > unpacked/a\nkill -9 $$\n", {}},
      {"an archive without the target's directory", "tools.zip", "mkdir other && echo a > other/a\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    fs::remove(dir / "calls.log");
    fake(std::string(c.archive).ends_with(".zip") ? "unzip" : "tar", c.body);
    // True in the failing cases as well: the result says that an unpack was attempted, not that
    // the target now exists.
    EXPECT_TRUE(unpack(c.archive));
    std::map<std::string, std::string> placed;
    // Iterating over a missing directory would throw, and in the failing cases the target is
    // missing.
    if (fs::exists(target)) {
      for (const auto& e : fs::recursive_directory_iterator(target))
        if (e.is_regular_file()) placed[fs::relative(e.path(), target).string()] = slurp(e.path().string());
    }
    // Comparing whole maps catches extra files as well as missing or truncated ones.
    EXPECT_EQ(placed, c.placed);
    if (c.placed.empty()) {
      EXPECT_EQ(entries(), std::set<std::string>{}) << "nothing of the failed unpack is left";
      EXPECT_TRUE(unpack(c.archive));
      EXPECT_EQ(calls().size(), 2u) << "the next run tries again";
    } else {
      // Entries such as "stray" and "other" lie beside the tree, so they would show up here rather
      // than in the map.
      EXPECT_EQ(entries(), std::set<std::string>{"unpacked"});
    }
  }
}

TEST_F(Unpack, MissingToolPassesSilentlyAndCountsAsRun) {
  // Removing the fake is not enough: a real unzip further along PATH would be found, so PATH is
  // also cut down to bin/.
  fs::remove(dir / "bin" / "unzip");
  ::setenv("PATH", (dir / "bin").string().c_str(), 1);
  EXPECT_TRUE(unpack());
  EXPECT_EQ(entries(), std::set<std::string>{});
}

TEST_F(Unpack, NoRoomForAWorkingDirectoryUnpacksNothingAndCountsAsRun) {
  // The parent directory does not exist, so no working directory can be made beside the target;
  // the last check shows that the parent is not created either.
  const fs::path nowhere = third_party / "missing";
  EXPECT_TRUE(outside::unpack_once((nowhere / "tools.zip").string(), (nowhere / "unpacked").string()));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(entries(), std::set<std::string>{});
}

TEST_F(Unpack, ToolHoldsTheWorkingDirectorysLockSoAKilledRunsToolIsNotDisturbed) {
  // flock(1) opens the directory anew, so it finds the lock held unless the tool holds it.
  fake("unzip", "flock -n . true; echo $? > ../lock_test\nmkdir unpacked\n");
  EXPECT_TRUE(unpack());
  // flock -n exits with 1 when the lock is taken; had it been free, true would have run and left
  // 0. The result is written one level up because the working directory is gone after the call.
  EXPECT_EQ(slurp((third_party / "lock_test").string()), "1\n");
}

// To be removed, an entry must be a real directory of our own user, named for this very target
// with exactly six letters or digits at the end. The near misses have five or seven characters, a
// "!", another target's name or no leading dot.
TEST_F(Unpack, WorkingDirectoriesLeftByKilledRunsAreRemovedAndNothingElse) {
  const fs::path elsewhere = dir / "elsewhere";
  // Lies behind the symbolic link in the layout; a removal that followed the link would delete it.
  write_file((elsewhere / "keep").string(), "keep\n");
  struct Entry {
    const char* name;
    const char* kind;  // "dir", "file", "link", "foreign"
    bool removed;
  } layout[] = {
      {".unpacked.unpacking-Ab12Cd", "dir", true},   {".unpacked.unpacking-zz99ZZ", "dir", true},
      {".unpacked.unpacking-Ab12C", "dir", false},   {".unpacked.unpacking-Ab12C!", "dir", false},
      {".unpacked.unpacking-Ab12Cde", "dir", false}, {".other.unpacking-Ab12Cd", "dir", false},
      {"unpacked.unpacking-Ab12Cd", "dir", false},   {".unpacked.unpacking-Link12", "link", false},
      {".unpacked.unpacking-File12", "file", false}, {".unpacked.unpacking-User12", "foreign", false},
  };
  // The cleanup is expected even when the target exists and nothing is unpacked.
  for (bool target_there : {false, true}) {
    SCOPED_TRACE(target_there ? "target there" : "target missing");
    fs::remove_all(third_party);
    fs::create_directories(third_party);
    if (target_there) write_file((target / "tool").string(), "earlier\n");
    for (const auto& e : layout) {
      const fs::path p = third_party / e.name;
      const std::string kind = e.kind;
      if (kind == "link") {
        fs::create_directory_symlink(elsewhere, p);
      } else if (kind == "file") {
        write_file(p.string(), "a file\n");
      } else {
        write_file((p / "unpacked/strace").string(), std::string(100, 'x'));
        // Only root can give a directory away. For other users this entry stays their own, so the
        // check below skips it.
        if (kind == "foreign" && ::geteuid() == 0) {
          ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        }
      }
    }
    unpack();
    for (const auto& e : layout) {
      if (std::string(e.kind) == "foreign" && ::geteuid() != 0) continue;
      // symlink_status looks at the link itself, where a plain exists would follow it to its
      // destination.
      EXPECT_EQ(fs::exists(fs::symlink_status(third_party / e.name)), !e.removed) << e.name;
    }
    EXPECT_EQ(slurp((elsewhere / "keep").string()), "keep\n");
    EXPECT_EQ(slurp((target / "tool").string()), target_there ? "earlier\n" : "whole\n");
  }
}

// Another run's unpack in progress: its working directory, locked as that run locks it.
struct unpack_in_progress {
  // A flock belongs to the open file description, so this lock also blocks an unpack in the same
  // process that opens the directory itself. O_CLOEXEC keeps the tools started meanwhile from
  // inheriting the descriptor and holding the lock after it is closed here.
  explicit unpack_in_progress(const fs::path& path) : path(path) {
    fs::create_directories(path / "unpacked");
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // EXPECT rather than ASSERT, since the ASSERT macros return from the function in a way a
    // constructor does not allow.
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
  }
  // Releases the lock and the directory when a test does not call end itself.
  ~unpack_in_progress() { end(); }
  // Its rename, then its removal of what is left, then its lock goes.
  void end(const fs::path& target = {}) {
    if (fd < 0) return;
    // Has to come before the lock is released, so that a waiter that then gets the lock finds the
    // target in place.
    if (!target.empty()) fs::rename(path / "unpacked", target);
    fs::remove_all(path);
    ::close(fd);
    // Makes a second end, such as the destructor's, do nothing instead of closing a descriptor
    // number that may be in use again.
    fd = -1;
  }
  fs::path path;
  int fd = -1;
};

TEST_F(Unpack, UnpackInProgressIsWaitedForWhileTheTargetIsMissingAndItsTreeUsed) {
  unpack_in_progress other(third_party / ".unpacked.unpacking-Other1");
  write_file((other.path / "unpacked/tool").string(), "theirs\n");
  // Atomic because it is read while the waiter still runs; ran needs no such care, being read only
  // after the join. It starts as true so that the false expected below must come from the call.
  std::atomic<bool> done{false};
  bool ran = true;
  std::thread waiter([&] {
    ran = unpack();
    done = true;
  });
  // Time enough for an unpack that does not wait to finish, as the fake is quick. A slow start of
  // the thread cannot make the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "did not wait for the unpack in progress";
  other.end(target);
  waiter.join();
  EXPECT_FALSE(ran) << "the other run's tree stands for the unpack";
  EXPECT_TRUE(calls().empty()) << "unpacked again";
  EXPECT_EQ(slurp((target / "tool").string()), "theirs\n");
  EXPECT_EQ(entries(), std::set<std::string>{"unpacked"});
}

// Waiting here would hang the test, since the lock is only released when other is destroyed at the
// end of the scope.
TEST_F(Unpack, UnpackInProgressIsLeftAloneOnceTheTargetIsThere) {
  fs::create_directories(target);
  unpack_in_progress other(third_party / ".unpacked.unpacking-Other1");
  EXPECT_FALSE(unpack());
  EXPECT_TRUE(fs::exists(other.path / "unpacked"));
}

TEST_F(Unpack, LoserOfARaceDropsItsTreeAndUsesTheWinners) {
  // The other run renames its tree into place while ours is being unpacked.
  fake("unzip", "mkdir unpacked && echo mine > unpacked/tool && mkdir ../unpacked && echo winner > ../unpacked/tool\n");
  // The fake's "../unpacked" is the target itself, which is now a directory with a file in it, so
  // a rename onto it fails. The result is false although our tool ran, because the tree in place
  // is not ours.
  EXPECT_FALSE(unpack());
  EXPECT_EQ(slurp((target / "tool").string()), "winner\n");
  EXPECT_EQ(entries(), std::set<std::string>{"unpacked"});
}

TEST_F(Unpack, TwoRunsUnpackingAtOnceBothEndWithOneWholeTree) {
  // The pause makes it likely that both runs overlap. Whether one waits for the other's lock or
  // both unpack and one loses the rename, the checks below hold.
  fake("unzip", "sleep 0.1; mkdir unpacked && echo whole > unpacked/tool\n");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // With the target still there from the last round, both calls would return false.
    fs::remove_all(target);
    bool first = false, second = false;
    std::thread a([&] { first = unpack(); });
    std::thread b([&] { second = unpack(); });
    a.join();
    b.join();
    EXPECT_NE(first, second) << "exactly one of them put the tree in place";
    EXPECT_EQ(slurp((target / "tool").string()), "whole\n");
    EXPECT_EQ(entries(), std::set<std::string>{"unpacked"});
  }
}

}  // namespace
