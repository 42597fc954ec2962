/*
 * Exercises append_file against a fresh temporary directory: a missing file is created, later
 * calls add bytes after what is there, and a failed open throws sys_error with the errno and the
 * quoted path.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"

namespace {

TEST(AppendFile, CreatesThenAppendsAndNamesThePathOnFailure) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "append_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  std::string path = (dir / "report.txt").string();

  outside::append_file(path, "first\n");
  outside::append_file(path, "");
  // The literal has 13 characters, so length 14 also takes its terminating NUL: 6 + 14 = 20 bytes.
  outside::append_file(path, std::string("second\r\n\0tail", 14));
  EXPECT_EQ(outside::read_file_or_throw(path), std::string("first\nsecond\r\n\0tail", 20));

  // A directory cannot be opened for writing.
  try {
    outside::append_file(dir.string(), "x");
    ADD_FAILURE() << "appending to a directory succeeded";
  } catch (const outside::sys_error& e) {
    EXPECT_EQ(e.code(), EISDIR);
    EXPECT_NE(std::string(e.what()).find("'" + dir.string() + "'"), std::string::npos) << e.what();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
