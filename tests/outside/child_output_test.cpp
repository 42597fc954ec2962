// Reading a child's output: line by line over many chunks, lines of unbounded length, split
// streams, discarding.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "outside_tools/child_process.h"

namespace {

TEST(ChildOutput, LinesAcrossManyChunksAndAnUnendedLastLine) {
  // 200000 numbered lines cross the 64 KiB read chunks many times; the last has no line end.
  auto child = outside::child_process::start({"/bin/sh", "-c", "seq 0 199999 | sed 's/^/line/'; printf tail"});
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

TEST(ChildOutput, LinesBeyondTheLimitAreSkippedAndCounted) {
  struct case_ {
    const char* name;
    const char* script;
    size_t longest;
    std::vector<std::string> lines;
    size_t skipped;
  };
  const case_ cases[] = {
      {"a line of exactly the limit is kept", "printf '0123456789\\nnext\\n'", 10, {"0123456789", "next"}, 0},
      {"one byte more is skipped, the lines around it kept", "printf 'a\\n01234567890\\nb\\n'", 10, {"a", "b"}, 1},
      {"the line end is not counted, a carriage return is",
       "printf '012345678\\r\\n0123456789\\r\\n'",
       10,
       {"012345678\r"},
       1},
      {"two over-long lines in a row", "printf 'xxxxxxxxxxxx\\nyyyyyyyyyyyy\\nz\\n'", 10, {"z"}, 2},
      {"empty lines stay lines", "printf '\\n\\nxxxxxxxxxxxxxxx\\n\\n'", 10, {"", "", ""}, 1},
      {"an over-long last line without line end", "printf 'a\\nxxxxxxxxxxxxxxx'", 10, {"a"}, 1},
      {"a last line that fits without line end", "printf 'xxxxxxxxxxxxxxx\\nend'", 10, {"end"}, 1},
      {"a line across many read chunks",
       "printf 'a\\n'; head -c 300000 /dev/zero | tr '\\0' x; printf '\\nb\\n'",
       100,
       {"a", "b"},
       1},
      {"an over-long line ending exactly at a chunk's end",
       "head -c 65535 /dev/zero | tr '\\0' x; printf '\\nb\\n'",
       1000,
       {"b"},
       1},
      {"no output", "true", 10, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool bulk : {false, true}) {
      outside::spawn_options opts;
      opts.bulk_output = bulk;
      auto child = outside::child_process::start({"/bin/sh", "-c", c.script}, opts);
      std::vector<std::string> lines;
      size_t skipped = 0;
      for (std::string line; child.read_line(line, c.longest, skipped);) lines.push_back(line);
      EXPECT_EQ(lines, c.lines) << (bulk ? "read in bulk" : "read as it comes");
      EXPECT_EQ(skipped, c.skipped) << (bulk ? "read in bulk" : "read as it comes");
      std::string line;
      EXPECT_FALSE(child.read_line(line, c.longest, skipped)) << "the end stays the end";
      EXPECT_EQ(skipped, c.skipped) << "an over-long last line is counted once";
      EXPECT_EQ(child.wait(), 0);
    }
  }
}

TEST(ChildOutput, AnOverLongLineIsNeverHeldWhole) {
  // The peak resident size is reset, then a 64 MiB line passes through a 64 KiB limit: held
  // whole it would cost at least its own size.
  auto peak_kib = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1L;
  };
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    if (!reset.flush() || peak_kib() < 0) GTEST_SKIP() << "the peak resident size cannot be reset here";
  }
  long before = peak_kib();
  auto child = outside::child_process::start(
      {"/bin/sh", "-c", "echo first; head -c 67108864 /dev/zero | tr '\\0' x; printf '\\nlast\\n'"});
  std::vector<std::string> lines;
  size_t skipped = 0;
  for (std::string line; child.read_line(line, 64 * 1024, skipped);) lines.push_back(line);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(skipped, 1u);
  EXPECT_LT(peak_kib() - before, 8 * 1024) << "KiB more at the peak than before the read";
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
