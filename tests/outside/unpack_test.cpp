// First-use unpacking: which tool runs, with which words, where and on which input; nothing
// runs once the directory is there, and a missing tool passes silently.
#include "outside_tools/unpack.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "harness/test_files.h"
#include "outside_tools/proc_files.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory whose bin/ comes first on PATH; its unzip and tar write how they were
// called (directory, words, standard input) to calls.log and make the unpacked directory.
class Unpack : public testing::Test {
 protected:
  // Each test gets fresh scripts and an empty log, because the fixture and its scratch directory
  // are built anew for every test.
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "third_party");
    for (const char* tool : {"unzip", "tar"}) {
      fs::path p = dir / "bin" / tool;
      // The shell expands $PWD, $* and the readlink call when the tool runs, so calls.log holds
      // what the caller really handed over. mkdir takes a relative name, so unpacked appears
      // beside the archive only if the tool was started in that directory.
      std::ofstream(p) << "#!/bin/sh\necho \"$PWD|" << tool << " $*|$(readlink /proc/self/fd/0)\" >> "
                       << (dir / "calls.log").string() << "\nmkdir unpacked\n";
      // Without the execute bit the PATH search would not run the script.
      fs::permissions(p, fs::perms::owner_all);
    }
    const char* path = ::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv.
    saved_path = path ? path : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }
  // No log file means that no tool ran, which reads as an empty text.
  std::string calls() const { return outside::read_file((dir / "calls.log").string()).value_or(""); }

  // Declared before dir, which is initialised from its path.
  harness::temp_dir scratch{"unpack"};
  fs::path dir = scratch.path();
  std::string saved_path;
};

TEST_F(Unpack, RunsTheArchivesToolOnceInTheArchivesDirectory) {
  // Whatever the test itself was started with is what an inheriting tool must see.
  const std::string own_input = fs::read_symlink("/proc/self/fd/0").string();
  const std::string third_party = (dir / "third_party").string();
  struct Case {
    const char* name;
    const char* archive;
    outside::unpack_input input;
    std::string call;
  } cases[] = {
      {"zip, our input shared", "tools.zip", outside::unpack_input::inherit,
       third_party + "|unzip -q tools.zip|" + own_input + "\n"},
      {"zip, no input", "tools.zip", outside::unpack_input::none, third_party + "|unzip -q tools.zip|/dev/null\n"},
      {"gzip-compressed tar, files our own", "tool.tar.gz", outside::unpack_input::inherit,
       third_party + "|tar --no-same-owner -xzf tool.tar.gz|" + own_input + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both leftovers must go: an existing target would make the first call return false, and an
    // old log would add the previous case's line.
    fs::remove_all(dir / "third_party" / "unpacked");
    fs::remove(dir / "calls.log");
    const std::string archive = third_party + "/" + c.archive;
    const std::string target = third_party + "/unpacked";
    EXPECT_TRUE(outside::unpack_once(archive, target, c.input));
    EXPECT_EQ(calls(), c.call);
    EXPECT_FALSE(outside::unpack_once(archive, target, c.input)) << "the directory stands for a finished unpack";
    EXPECT_EQ(calls(), c.call);
  }
}

TEST_F(Unpack, MissingToolPassesSilentlyAndCountsAsRun) {
  // With PATH cut down to bin/ as well, an unzip installed on the host cannot be found instead.
  fs::remove(dir / "bin" / "unzip");
  ::setenv("PATH", (dir / "bin").string().c_str(), 1);
  const std::string third_party = (dir / "third_party").string();
  // True says that an unpack was attempted, not that it succeeded.
  EXPECT_TRUE(outside::unpack_once(third_party + "/tools.zip", third_party + "/unpacked"));
  EXPECT_FALSE(fs::exists(third_party + "/unpacked"));
}

}  // namespace
