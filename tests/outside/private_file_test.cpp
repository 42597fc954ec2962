// Fixed names in a shared directory: whatever was planted there is replaced by a private file
// and never written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "harness/test_files.h"
#include "outside_tools/private_file.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"

namespace {

namespace fs = std::filesystem;

// Plants something at a fixed name in a scratch directory, lets the functions under test act on
// that name, and inspects the result. The file victim holds "precious" at the start of each test
// and is where planted links lead, so reading it back shows whether anything was written through a
// link. The free functions work on the name alone; a private_file also tells the file it created
// from a later one at the same name, and removes only its own when it is destroyed.
class PrivateFile : public testing::Test {
 protected:
  void SetUp() override {
    name = (dir / "perf.data").string();
    victim = (dir / "victim").string();
    std::ofstream(victim) << "precious";
  }

  // Must stay declared before dir, whose initializer calls scratch.path(): members are initialized
  // in declaration order.
  harness::temp_dir scratch{"private_file"};
  fs::path dir = scratch.path();
  std::string name, victim;
};

TEST_F(PrivateFile, PlantedNamesAreReplacedWithoutTouchingTheirTargets) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, const std::string&)> plant;
  } cases[] = {
      {"nothing there", [](const std::string&, const std::string&) {}},
      {"symbolic link to a file", [](const std::string& n, const std::string& v) { fs::create_symlink(v, n); }},
      {"dangling symbolic link", [](const std::string& n, const std::string& v) { fs::create_symlink(v + ".new", n); }},
      {"hard link to a file", [](const std::string& n, const std::string& v) { fs::create_hard_link(v, n); }},
      {"old file with content", [](const std::string& n, const std::string&) { std::ofstream(n) << "old trace"; }},
  };
  for (const auto& c : cases) {
    fs::remove(name);
    c.plant(name, victim);
    outside::replace_with_private_file(name);
    struct stat st;
    // lstat describes the name itself. stat would follow a link that had survived and report the
    // regular file behind it.
    ASSERT_EQ(::lstat(name.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(st.st_size, 0) << c.name;
    // The hard-link case shows here: if the name still shared victim's inode, the count would be
    // 2.
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    EXPECT_EQ(outside::read_file(victim).value_or(""), "precious") << c.name;
    // Only the dangling link points to this name. Creating a file through that link would have
    // made it appear.
    EXPECT_FALSE(fs::exists(victim + ".new")) << c.name;
    // What a tool then writes through the name lands in our file only.
    outside::append_file(name, "trace");
    EXPECT_EQ(outside::read_file(victim).value_or(""), "precious") << c.name;
  }
}

TEST_F(PrivateFile, DirectoryAtTheNameIsReported) {
  fs::create_directory(name);
  EXPECT_THROW(outside::replace_with_private_file(name), outside::sys_error);
  EXPECT_TRUE(fs::is_directory(name));
}

TEST_F(PrivateFile, RemovingAndSizingNeverFollowLinks) {
  fs::create_symlink(victim, name);
  EXPECT_FALSE(outside::regular_file_size(name)) << "a link is not a trace file";
  outside::remove_name(name);
  // symlink_status looks at the link itself; a plain exists(name) would follow it and answer for
  // victim.
  EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
  EXPECT_EQ(outside::read_file(victim).value_or(""), "precious");
  EXPECT_NO_THROW(outside::remove_name(name)) << "a missing name is not a failure";
  // "precious" is 8 bytes long.
  EXPECT_EQ(outside::regular_file_size(victim), 8u);
}

TEST_F(PrivateFile, KeptFileIsToldApartFromWhatReplacedIt) {
  using kind = outside::private_file::kind;
  // One row is one thing that can happen between create and now(). The size counts only for our
  // own file: "trace" gives 5, while "theirs" is reported as 0 because the file is not ours.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> after;  // what happens at the name meanwhile
    kind seen;
    std::uint64_t size;
    bool name_left;  // whether something stands at the name once the file is let go
  } cases[] = {
      {"untouched", [](const std::string&) {}, kind::ours, 0, false},
      {"written through the name", [](const std::string& n) { outside::append_file(n, "trace"); }, kind::ours, 5,
       false},
      {"removed", [](const std::string& n) { fs::remove(n); }, kind::missing, 0, false},
      {"removed and made anew by someone else (the freed inode free for reuse)",
       [](const std::string& n) {
         // Once nothing uses the old inode, the new file may be given the same number, and
         // comparing inode numbers alone would then take it for ours.
         fs::remove(n);
         std::ofstream(n) << "theirs";
       },
       kind::other, 0, true},
      {"replaced by a renamed file",
       [](const std::string& n) {
         // The new file is complete before the rename, so the name passes from ours to theirs
         // without being missing in between.
         std::ofstream(n + ".new") << "theirs";
         fs::rename(n + ".new", n);
       },
       kind::other, 0, true},
      {"replaced by a link to a file",
       [this](const std::string& n) {
         fs::remove(n);
         fs::create_symlink(victim, n);
       },
       kind::other, 0, true},
      {"replaced by a directory",
       [](const std::string& n) {
         fs::remove(n);
         fs::create_directory(n);
       },
       kind::other, 0, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(name);
    {
      // The handle lives only to the end of this block, so the check after it sees what its
      // destructor did at the name.
      auto file = outside::private_file::create(name);
      EXPECT_EQ(file.path(), name) << c.name;
      c.after(name);
      auto seen = file.now();
      EXPECT_EQ(seen.what, c.seen) << c.name;
      EXPECT_EQ(seen.size, c.size) << c.name;
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(name)), c.name_left) << c.name;
    EXPECT_EQ(outside::read_file(victim).value_or(""), "precious") << c.name;
  }
}

TEST_F(PrivateFile, KeptFileGoesOnceWhetherRemovedOrLetGo) {
  {
    auto file = outside::private_file::create(name);
    file.remove();
    EXPECT_FALSE(fs::exists(name));
    // A later file at the name, made by someone else, outlives our handle.
    std::ofstream(name) << "next run";
    // Two handles now end with the block, one moved from and one moved to. As the file was already
    // removed, neither may delete the later file at the name.
    auto moved = std::move(file);
  }
  EXPECT_EQ(outside::read_file(name).value_or(""), "next run");

  fs::remove(name);
  {
    std::optional<outside::private_file> held;
    held = outside::private_file::create(name);
    auto moved = std::move(*held);
    // Destroys the moved-from handle while moved still lives, which separates the two: the file
    // must survive this and go only with moved.
    held.reset();
    EXPECT_TRUE(fs::exists(name)) << "the moved-from handle no longer owns the file";
  }
  EXPECT_FALSE(fs::exists(name)) << "its new owner removes it when let go";
}

}  // namespace
