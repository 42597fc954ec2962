/*
 * Maps a large file and compares its bytes before and after memory is given back and after a move,
 * then checks that paths which cannot be mapped are refused with the right error. All files live
 * in a scratch directory that is removed at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "outside_tools/mapped_file.h"
#include "outside_tools/sys_error.h"

namespace {

std::string text_of(const outside::mapped_file& m) {
  auto b = m.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(MappedFile, HoldsTheFilesBytesAndRefusesWhatCannotBeMappedWithoutWaiting) {
  char templ[] = "/tmp/kvmapped.XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string dir = templ;
  // Past the step in which memory is given back.
  std::string content((16 << 20) + 4096 + 17, 'a');
  // A distinct last byte, 17 bytes into the final page, shows whether the end of the file is
  // reached.
  content.back() = 'z';
  std::ofstream(dir + "/file", std::ios::binary) << content;
  std::ofstream(dir + "/empty");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

  auto mapped = outside::mapped_file::open(dir + "/file");
  // Compared inside EXPECT_TRUE so that a failure does not print 16 MiB of text.
  EXPECT_TRUE(text_of(mapped) == content);
  mapped.done_before(content.size());
  EXPECT_TRUE(text_of(mapped) == content) << "bytes given back are read again";
  auto moved = std::move(mapped);
  EXPECT_TRUE(text_of(moved) == content);
  EXPECT_TRUE(mapped.bytes().empty());
  // Needs handling of its own, since mmap refuses a length of zero.
  EXPECT_TRUE(outside::mapped_file::open(dir + "/empty").bytes().empty());

  struct {
    const char* name;
    std::string path;
    int err;
  } cases[] = {
      {"missing file", dir + "/missing", ENOENT},
      {"directory", dir, EISDIR},
      // Opening a FIFO for reading would wait for a writer: it is refused before.
      {"FIFO without a writer", dir + "/fifo", EINVAL},
  };
  for (const auto& c : cases) {
    try {
      outside::mapped_file::open(c.path);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const outside::sys_error& e) {
      EXPECT_EQ(e.code(), c.err) << c.name;
      EXPECT_THAT(e.what(), testing::HasSubstr(c.path)) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
