// Reading a child's output: line by line over many chunks, split streams, discarding.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "outside_tools/child_process.h"

namespace {

TEST(ChildOutput, LinesAcrossManyChunksAndAnUnendedLastLine) {
  // 200000 numbered lines cross the 64 KiB read chunks many times; the last has no line end.
  auto child = outside::child_process::start(
      {"/bin/sh", "-c", "seq 0 199999 | sed 's/^/line/'; printf tail"});
  std::string line;
  long n = 0;
  bool in_order = true;
  while (child.read_line(line)) {
    if (n < 200000 && line != "line" + std::to_string(n)) in_order = false;
    if (n == 200000) {
      EXPECT_EQ(line, "tail");
    }
    ++n;
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(n, 200001);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildOutput, LinesInPlaceKeepTheirLineEnds) {
  // Empty lines stay lines ("\n"), carriage returns stay, the unended last line comes as it
  // is and the stream then ends, with nothing left for any other way of reading.
  auto child = outside::child_process::start({"/bin/sh", "-c", "printf 'a\\n\\nb\\r\\n  \\nlast'"});
  std::vector<std::string> got;
  std::string_view line;
  while (child.next_line(line)) got.emplace_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"a\n", "\n", "b\r\n", "  \n", "last"}));
  EXPECT_EQ(child.read_all(), "");
  std::string text;
  EXPECT_FALSE(child.read_line(text));
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildOutput, BulkReadingHandsOutTheSameLines) {
  // Each output read as it comes and read in bulk: the same lines, in the same order, with an
  // unended last line kept, whether the child writes all at once, in bursts with pauses
  // between them (the reader waits for more while the child is still writing), or nothing.
  const char* scripts[] = {
      "seq 0 199999 | sed 's/^/line/'; printf tail",
      "for i in 1 2 3 4 5; do seq $i 300; sleep 0.05; done; printf 'x\\ny'",
      "printf 'one\\n\\ntwo\\n'",
      "true",
  };
  auto lines_of = [](const char* script, bool bulk) {
    outside::spawn_options opts;
    opts.bulk_output = bulk;
    auto child = outside::child_process::start({"/bin/sh", "-c", script}, opts);
    std::vector<std::string> lines;
    for (std::string line; child.read_line(line);) lines.push_back(line);
    EXPECT_EQ(child.wait(), 0);
    return lines;
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto as_it_comes = lines_of(script, false);
    EXPECT_EQ(lines_of(script, true), as_it_comes);
    EXPECT_EQ(as_it_comes.empty(), std::string_view(script) == "true");
  }
}

TEST(ChildOutput, ReadAllAfterSomeLinesKeepsTheRest) {
  auto child = outside::child_process::start({"/bin/sh", "-c", "printf 'a\\nb\\nc\\n'"});
  std::string line;
  ASSERT_TRUE(child.read_line(line));
  EXPECT_EQ(line, "a");
  EXPECT_EQ(child.read_all(), "b\nc\n");
  child.wait();
}

TEST(ChildOutput, SplitCaptureKeepsStreamsApartAndNeverStalls) {
  // More than a pipe's buffer on standard error while standard output is also written.
  auto c = outside::run_capture_split(
      {"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; echo out; echo err >&2; exit 3"});
  EXPECT_EQ(c.output, "out\n");
  EXPECT_EQ(c.error.size(), 300004u);
  EXPECT_EQ(c.error.substr(c.error.size() - 4), "err\n");
  EXPECT_EQ(c.status, 3);
}

TEST(ChildOutput, DiscardReadsToTheEnd) {
  auto child = outside::child_process::start({"/bin/sh", "-c", "head -c 1000000 /dev/zero; echo done"});
  child.discard_output();
  EXPECT_EQ(child.wait(), 0);
  std::string line;
  EXPECT_FALSE(child.read_line(line));
}

}  // namespace
