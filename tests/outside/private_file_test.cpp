// Fixed names in a shared directory: whatever was planted there is replaced by a private file
// and never written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "outside_tools/private_file.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"

namespace {

namespace fs = std::filesystem;

class PrivateFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "private_file_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    name = (dir / "perf.data").string();
    victim = (dir / "victim").string();
    std::ofstream(victim) << "precious";
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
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
    ASSERT_EQ(::lstat(name.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(st.st_size, 0) << c.name;
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    EXPECT_EQ(outside::read_file(victim).value_or(""), "precious") << c.name;
    EXPECT_FALSE(fs::exists(victim + ".new")) << c.name;
    // What a tool then writes through the name lands in our file only.
    outside::write_file_or_throw(name, "trace");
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
  EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
  EXPECT_EQ(outside::read_file(victim).value_or(""), "precious");
  EXPECT_NO_THROW(outside::remove_name(name)) << "a missing name is not a failure";
  EXPECT_EQ(outside::regular_file_size(victim), 8u);
}

}  // namespace
