// The texts of the progress lines; that they reach only a terminal is checked end to end.
#include <gtest/gtest.h>

#include "outside_tools/progress.h"

// Compares the two progress notices with their full texts. For a recording, the command flag
// decides the wording and a length becomes an upper bound; without a command, a missing or
// negative length leaves the figure out.
TEST(progress, recording_notice_names_the_length_or_the_command) {
  struct {
    std::optional<double> seconds;
    bool command;
    std::string line;
  } cases[] = {
      {15, false, "Recording 15 s, Ctrl+C to stop early"},
      {2.5, false, "Recording 2.5 s, Ctrl+C to stop early"},
      {0.05, false, "Recording 0.05 s, Ctrl+C to stop early"},
      {1.0 / 3, false, "Recording 0.333 s, Ctrl+C to stop early"},
      {std::nullopt, true, "Recording until the command ends, Ctrl+C to stop early"},
      {60, true, "Recording until the command ends (at most 60 s), Ctrl+C to stop early"},
      {std::nullopt, false, "Recording, Ctrl+C to stop early"},  // a length the tool alone can read
      {-1, false, "Recording, Ctrl+C to stop early"},
  };
  for (const auto& c : cases) EXPECT_EQ(outside::recording_notice(c.seconds, c.command), c.line);
}

TEST(progress, analysis_notice_only_for_a_large_trace) {
  EXPECT_EQ(outside::analysis_notice(0), std::nullopt);
  // The threshold is inclusive: 32u << 20 is 33554432 bytes, and one byte less gives no notice.
  EXPECT_EQ(outside::analysis_notice((32u << 20) - 1), std::nullopt);
  EXPECT_EQ(outside::analysis_notice(32u << 20), "Analysing 32 MB of trace, this takes a while");
  // The wide type is needed because 5 << 30 does not fit in 32 bits; the text shows 5 * 1024 =
  // 5120.
  EXPECT_EQ(outside::analysis_notice(std::uintmax_t{5} << 30), "Analysing 5120 MB of trace, this takes a while");
}
