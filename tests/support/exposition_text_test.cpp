/*
 * Pins the exact text that samples set by family, help, labels and value turn into, including the
 * order of families and samples. The cases fill one or more texts with set, may combine them with
 * add or accumulate_into, and then compare text() with the expected lines. Two combining calls are
 * told apart: add overwrites a sample that both sides hold, while accumulate_into sums counters
 * and changes both its object and its argument. The last test feeds single samples through set to
 * show how names, help, labels and special numbers are written.
 */
#include "support/exposition_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Families sort by name, so kavel_a leads though it is set third, and cpu-0 comes before cpu-1
// though it is set second. Labels inside the braces keep the order given: object stays ahead of
// kind.
TEST(exposition_text, families_sorted_each_under_its_help_and_type_with_the_latest_values) {
  support::exposition_text t;
  t.set("kavel_instructions_per_cycle", "ipc: IPC", {{"object", "cpu-1"}, {"kind", "cpu"}}, 1.5);
  t.set("kavel_instructions_per_cycle", "another help is ignored", {{"object", "cpu-0"}, {"kind", "cpu"}}, 2);
  t.set("kavel_a", "first", {}, 7);
  // Family and labels together identify a sample, so this call overwrites a value instead of
  // adding a line. Its empty help does not clear the help of the first call.
  t.set("kavel_instructions_per_cycle", "", {{"object", "cpu-1"}, {"kind", "cpu"}}, 0.25);  // replaces 1.5
  EXPECT_EQ(t.text(),
            "# HELP kavel_a first\n"
            "# TYPE kavel_a gauge\n"
            "kavel_a 7\n"
            "# HELP kavel_instructions_per_cycle ipc: IPC\n"
            "# TYPE kavel_instructions_per_cycle gauge\n"
            "kavel_instructions_per_cycle{object=\"cpu-0\",kind=\"cpu\"} 2\n"
            "kavel_instructions_per_cycle{object=\"cpu-1\",kind=\"cpu\"} 0.25\n");
}

TEST(exposition_text, adding_another_text_joins_its_families_and_replaces_its_samples) {
  support::exposition_text earlier, later, joined;
  earlier.set("kavel_instructions_per_cycle", "ipc: IPC", {{"object", "cpu-0"}}, 1);
  earlier.set("kavel_instructions_per_cycle", "ipc: IPC", {{"object", "cpu-1"}}, 2);
  later.set("kavel_instructions_per_cycle", "help of a later text", {{"object", "cpu-1"}}, 3);
  later.set("kavel_l3_cache_miss_ratio", "l3: access", {{"object", "cache-0"}}, 4);
  // The order of the two calls decides the result: the text added last wins for cpu-1 (2 becomes
  // 3), while the help comes from the one added first.
  joined.add(earlier);
  joined.add(later);
  EXPECT_EQ(joined.text(),
            "# HELP kavel_instructions_per_cycle ipc: IPC\n"
            "# TYPE kavel_instructions_per_cycle gauge\n"
            "kavel_instructions_per_cycle{object=\"cpu-0\"} 1\n"
            "kavel_instructions_per_cycle{object=\"cpu-1\"} 3\n"
            "# HELP kavel_l3_cache_miss_ratio l3: access\n"
            "# TYPE kavel_l3_cache_miss_ratio gauge\n"
            "kavel_l3_cache_miss_ratio{object=\"cache-0\"} 4\n");
  EXPECT_EQ(later.text().find("cpu-0"), std::string::npos) << "the added text is left as it was";
}

// Counters of one interval each, gathered into the run's totals: the text of each interval
// shows the totals so far, a series the interval lacks stays out of its text but keeps its
// total for a later one, and gauges are the interval's own.
TEST(exposition_text, counters_accumulate_over_intervals_and_gauges_stay_the_intervals) {
  using type = support::exposition_text::family_type;
  struct Interval {
    std::vector<std::pair<std::string, double>> counts;  // object: the interval's count
    double gauge;
    std::string text;
  } intervals[] = {
      {{{"cpu-0", 5}, {"cpu-1", 7}},
       0.5,
       "# HELP kavel_g_ratio g\n# TYPE kavel_g_ratio gauge\nkavel_g_ratio 0.5\n"
       "# HELP kavel_x_total x\n# TYPE kavel_x_total counter\n"
       "kavel_x_total{object=\"cpu-0\"} 5\nkavel_x_total{object=\"cpu-1\"} 7\n"},
      {{{"cpu-1", 3}},
       0.25,
       "# HELP kavel_g_ratio g\n# TYPE kavel_g_ratio gauge\nkavel_g_ratio 0.25\n"
       "# HELP kavel_x_total x\n# TYPE kavel_x_total counter\nkavel_x_total{object=\"cpu-1\"} 10\n"},
      {{{"cpu-0", 1}, {"cpu-1", 0}},
       1,
       "# HELP kavel_g_ratio g\n# TYPE kavel_g_ratio gauge\nkavel_g_ratio 1\n"
       "# HELP kavel_x_total x\n# TYPE kavel_x_total counter\n"
       "kavel_x_total{object=\"cpu-0\"} 6\nkavel_x_total{object=\"cpu-1\"} 10\n"},
  };
  // Lives across the loop because it carries the counts forward: cpu-1 goes 7, 7 + 3 = 10, 10 + 0
  // = 10, and cpu-0 goes 5, absent, 5 + 1 = 6.
  support::exposition_text totals;
  int n = 0;
  for (const auto& interval : intervals) {
    support::exposition_text t;
    for (const auto& [object, count] : interval.counts)
      t.set("kavel_x_total", "x", {{"object", object}}, count, type::counter);
    t.set("kavel_g_ratio", "g", {}, interval.gauge);
    // Must run before text(), since it also rewrites the counters of t: in the second interval
    // cpu-1 is set to 3 and printed as 10.
    t.accumulate_into(totals);
    EXPECT_EQ(t.text(), interval.text) << "interval " << ++n;
  }
}

// In a family name a run of unaccepted characters becomes one underscore, with none left at the
// end, so "(B/s)" gives "_b_s". A quote is escaped in a label value but stays as it is in help.
TEST(exposition_text, names_values_and_help_are_made_what_the_format_accepts) {
  struct Case {
    const char* name;
    std::string family, help, label_value;
    double value;
    std::string line;  // the sample line
    std::string help_line;
  } cases[] = {
      {"header with unit", "kavel_l1_l1-icache-bandwidth(B/s)", "h", "x", 1,
       "kavel_l1_l1_icache_bandwidth_b_s{l=\"x\"} 1", "# HELP kavel_l1_l1_icache_bandwidth_b_s h"},
      {"percent", "kavel_ipc_branch-miss-ratio(%)", "h", "x", 1, "kavel_ipc_branch_miss_ratio_percent{l=\"x\"} 1",
       "# HELP kavel_ipc_branch_miss_ratio_percent h"},
      {"leading digit", "3x", "h", "x", 1, "_3x{l=\"x\"} 1", "# HELP _3x h"},
      {"quote, backslash and line end in a label", "f", "h", "a\"b\\c\nd", 1, "f{l=\"a\\\"b\\\\c\\nd\"} 1",
       "# HELP f h"},
      {"broken UTF-8 in a label", "f", "h", "gr\xc3", 1, "f{l=\"gr\xef\xbf\xbd\"} 1", "# HELP f h"},
      {"help with a line end and a backslash", "f", "a\\b\nc\"", "x", 1, "f{l=\"x\"} 1", "# HELP f a\\\\b\\nc\""},
      {"NaN", "f", "h", "x", std::nan(""), "f{l=\"x\"} NaN", "# HELP f h"},
      {"infinity", "f", "h", "x", -std::numeric_limits<double>::infinity(), "f{l=\"x\"} -Inf", "# HELP f h"},
      {"large", "f", "h", "x", 6e9, "f{l=\"x\"} 6000000000", "# HELP f h"},
  };
  for (const auto& c : cases) {
    support::exposition_text t;
    t.set(c.family, c.help, {{"l", c.label_value}}, c.value);
    std::string text = t.text();
    // The line ends on both sides make this match a whole line; the leading one exists because the
    // HELP and TYPE lines come before the sample.
    EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << c.name << ":\n" << text;
    // Cutting at the first line end also shows that a line end within the help was escaped, as
    // otherwise the line would stop short there.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.help_line) << c.name;
  }
}

}  // namespace
