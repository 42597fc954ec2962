/*
 * Writes files in a scratch directory through write_file_or_throw and reads them back with
 * read_file. The three writes go to the same path, so each later one shows that nothing of the
 * former content remains. The failing paths then check the error number and the path that the
 * exception carries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"

namespace {

TEST(WriteFile, CreatesOrEmptiesAndReportsTheFailingPath) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char templ[] = "/tmp/kvwrite.XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string file = dir + "/report.txt";

  outside::write_file_or_throw(file, "a long first content\n");
  EXPECT_EQ(outside::read_file(file), "a long first content\n");
  outside::write_file_or_throw(file, "short\n");
  EXPECT_EQ(outside::read_file(file), "short\n") << "an existing file is emptied first";
  outside::write_file_or_throw(file, "");
  EXPECT_EQ(outside::read_file(file), "");

  struct Case {
    const char* name;
    std::string path;
    int err;
  } cases[] = {
      {"missing directory", dir + "/missing/x", ENOENT},
      {"a directory", dir, EISDIR},
  };
  for (const auto& c : cases) {
    try {
      outside::write_file_or_throw(c.path, "x");
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const outside::sys_error& e) {
      EXPECT_EQ(e.code(), c.err) << c.name;
      EXPECT_THAT(e.what(), testing::EndsWith(": '" + c.path + "'")) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
