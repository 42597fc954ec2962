/*
 * Checks the metric calculations from raw counts to result cells, and the formatting and division
 * helpers they depend on. Most tests go through a local helper that finds a metric by name,
 * calculates into a fresh result and, unless CSV is asked for, turns large values into unit text.
 * Cells are compared by kind as well as value, because a whole 0 and a fraction 0.0 are written
 * differently. One test instead reuses a single result across calls, and must get what fresh
 * results hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_pmustat/pcm_lib_metrics.h"
#include "support/csv_writer.h"
#include "support/division.h"

namespace {

using pmustat::metric_output;
using support::cell;
using support::whole;

// A metric of the table by name, as the reader setup finds it, into a fresh result.
pmustat::metric_result calculate_metric(std::string_view name, std::span<const double> counts,
                                        pmustat::collection_mode mode, double time, const std::string& level,
                                        whole cpunum, bool csv) {
  const pmustat::metric_def* metric = pmustat::find_metric(name);
  // A misspelt name in a test stops with a clear error here instead of dereferencing null below.
  if (!metric) throw std::logic_error("no metric '" + std::string(name) + "' in the table");
  pmustat::metric_result result;
  pmustat::calculate_metric(*metric, counts, mode, time, level, cpunum, result);
  // A text table shows counts and rates in their unit form; CSV keeps what the metric made.
  if (!csv && result.output == metric_output::row) pmustat::show_in_units(*metric, mode, result.row);
  return result;
}

// The kind is part of the text, so a failure shows "whole 0" against "fraction 0.000000" where the
// bare values would look alike. The final get relies on text being the only kind left.
std::string describe(const cell& c) {
  if (auto w = std::get_if<whole>(&c)) return "whole " + std::to_string(*w);
  if (auto d = std::get_if<double>(&c)) return "fraction " + std::to_string(*d);
  return "text '" + std::get<std::string>(c) + "'";
}

// Same kind and value; fractions within rounding of the formulas.
bool same(const cell& a, const cell& b) {
  // Different kinds are never the same, even for equal values; this also makes the get<double> on
  // b below valid.
  if (a.index() != b.index()) return false;
  if (auto x = std::get_if<double>(&a)) {
    double y = std::get<double>(b);
    // The tolerance is 1e-9 absolute for expected values up to 1 and relative above that, so 4e9
    // may differ by up to 4.
    return std::fabs(*x - y) <= 1e-9 * std::max(1.0, std::fabs(y));
  }
  return a == b;
}

std::string describe(const std::vector<cell>& row) {
  std::string out;
  for (const auto& c : row) out += describe(c) + ", ";
  return out;
}

// For "ipc" the counts 1000, 3e9, 6e9, 1e6 and 1e4 give 3e9 cycles over 1000 ms = 3.0 GHz, 6e9 /
// 3e9 = 2.0 and 1e4 / 1e6 = 1.0 percent. A ratio whose divisor is zero is a whole 0, not 0.0. The
// topdown backend share is what remains of 100: 100 - 20 - 18 - 10 = 52, and with shares of 50, 90
// and 90 it is -130, which is kept and not clamped.
TEST(MetricFormulas, RowsKeepTheKindOfEveryValue) {
  const std::string t = "system";
  using enum pmustat::collection_mode;
  struct Case {
    const char* name;
    const char* metric;
    std::vector<double> counts;
    // System-wide rows start with time, level and CPU count, while task rows start with time
    // alone, so every later cell moves two places.
    pmustat::collection_mode mode;
    // True skips the unit step: 12300000 stays a number instead of becoming "12 M".
    bool csv;
    std::vector<cell> row;
  } cases[] = {
      {"ipc",
       "ipc",
       {1000, 3e9, 6e9, 1e6, 1e4},
       system_wide,
       false,
       {1.5, t, whole{32}, 3.0, std::string("6000 M"), 2.0, 1.0}},
      {"ipc with zero cycles: IPC whole 0, frequency fraction 0.0",
       "ipc",
       {1000, 0, 500, 0, 0},
       system_wide,
       false,
       {1.5, t, whole{32}, 0.0, 500.0, whole{0}, whole{0}}},
      {"ipc in csv keeps counts as numbers",
       "ipc",
       {1000, 4e9, 4e9, 10, 1},
       system_wide,
       true,
       {1.5, t, whole{32}, 4.0, 4e9, 1.0, 10.0}},
      {"ipc in task mode starts with time alone",
       "ipc",
       {1000, 3e9, 6e9, 1e6, 1e4},
       task,
       false,
       {1.5, 3.0, std::string("6000 M"), 2.0, 1.0}},
      {"fp", "fp", {1000, 10, 20, 30, 40}, system_wide, false, {1.5, t, whole{32}, 1.0, 2.0, 3.0, 4.0}},
      {"fp without retired instructions",
       "fp",
       {0, 10, 20, 30, 40},
       system_wide,
       false,
       {1.5, t, whole{32}, whole{0}, whole{0}, whole{0}, whole{0}}},
      {"l1 in task mode carries all six values",
       "l1",
       {1000, 10, 2000, 20, 500},
       task,
       false,
       {1.5, 1000.0, 1.0, std::string("64 K"), 2000.0, 1.0, std::string("256 K")}},
      {"l2 in csv with zero cpu-clock",
       "l2",
       {20000, 10, 30000, 20, 0},
       system_wide,
       true,
       {1.5, t, whole{32}, 20000.0, 0.05, whole{0}, 30000.0, 2.0 / 30, whole{0}}},
      {"tlb", "tlb", {10, 30, 60, 5, 1, 100}, system_wide, false, {1.5, t, whole{32}, 40.0, 75.0, 5.0, 20.0}},
      {"topdown without other thread divides retired by 6",
       "topdown",
       {1000, 100, 0, 10, 1200},
       system_wide,
       false,
       {1.5, t, whole{32}, 20.0, 18.0, 10.0, 52.0, 0.0}},
      {"topdown with other thread divides retired by 3",
       "topdown",
       {1000, 100, 50, 10, 1200},
       system_wide,
       false,
       {1.5, t, whole{32}, 40.0, 18.0, 10.0, 27.0, 5.0}},
      {"topdown without cycles",
       "topdown",
       {0, 100, 50, 10, 1200},
       system_wide,
       false,
       {1.5, t, whole{32}, 0.0, whole{0}, whole{0}, 100.0, whole{0}}},
      {"topdown backend may go negative",
       "topdown",
       {100, 90, 0, 5, 300},
       system_wide,
       false,
       {1.5, t, whole{32}, 50.0, 90.0, 90.0, -130.0, 0.0}},
      {"l3", "l3", {2e6, 5e5}, system_wide, false, {1.5, t, whole{32}, std::string("2000 K"), 25.0}},
      {"l3 with zero accesses", "l3", {0, 5}, system_wide, false, {1.5, t, whole{32}, 0.0, whole{0}}},
      {"sw-event unit limits",
       "sw-event",
       {0, 12300000, 9999.5, 9999},
       system_wide,
       false,
       {1.5, t, whole{32}, 0.0, std::string("12 M"), std::string("9 K"), 9999.0}},
      {"sw-event in csv",
       "sw-event",
       {0, 12300000, 9999.5, 1e16},
       system_wide,
       true,
       {1.5, t, whole{32}, 0.0, 12300000.0, 9999.5, 1e16}},
  };
  for (const auto& c : cases) {
    auto result = calculate_metric(c.metric, c.counts, c.mode, 1.5, t, 32, c.csv);
    // Stops the test here because the checks below read the row, which only this kind of output
    // fills.
    ASSERT_EQ(result.output, metric_output::row) << c.name;
    EXPECT_EQ(result.used, c.counts.size()) << c.name;
    // Sizes are compared first, so the loop never indexes past the shorter row.
    bool equal = result.row.size() == c.row.size();
    for (size_t i = 0; equal && i < c.row.size(); ++i) equal = same(result.row[i], c.row[i]);
    EXPECT_TRUE(equal) << c.name << "\n  got:      " << describe(result.row) << "\n  expected: " << describe(c.row);
  }
}

// Zero cycles give a frequency of 0.0 but an IPC of 0, and the file must keep that difference.
// Rows use semicolons and end in CR LF, and 1e16 switches to exponent form while 4e9 is written
// out in full.
TEST(MetricFormulas, CsvWritesWholeZerosWithoutPointAndFractionsWithOne) {
  auto r = calculate_metric("ipc", std::vector<double>{1000, 0, 4e9, 0, 0}, pmustat::collection_mode::system_wide, 2,
                            "system", 32, true);
  EXPECT_EQ(support::csv_row(r.row), "2.0;system;32;0.0;4000000000.0;0;0\r\n");
  auto l2 =
      calculate_metric("l2", std::vector<double>{1e16, 0, 0, 0, 1}, pmustat::collection_mode::task, 0.5, "", 0, true);
  EXPECT_EQ(support::csv_row(l2.row), "0.5;1e+16;0.0;3.2e+20;0.0;0;0.0\r\n");
}

TEST(MetricFormulas, UsesOnlyItsOwnCountsAndReportsHowMany) {
  // "ipc" then "fp" in one sample: the caller moves on by `used`.
  std::vector<double> sample = {1000, 2000, 3000, 10, 1, 3000, 30, 60, 90, 120};
  auto ipc = calculate_metric("ipc", sample, pmustat::collection_mode::system_wide, 1, "system", 8, false);
  // A wrong number here would shift the next metric onto the wrong counts, so the test stops
  // instead of reporting follow-on failures.
  ASSERT_EQ(ipc.used, 5u);
  auto fp = calculate_metric("fp", std::span<const double>(sample).subspan(ipc.used),
                             pmustat::collection_mode::system_wide, 1, "system", 8, false);
  // The fp part starts at the second 3000: 30 / 3000 is 1 percent, and the last count gives 120 /
  // 3000 = 4 percent.
  EXPECT_TRUE(same(fp.row[3], 1.0)) << describe(fp.row);
  EXPECT_TRUE(same(fp.row[6], 4.0)) << describe(fp.row);
}

// All 101 counts are zero, so the tree must also be built when every divisor is zero. Standard
// output is captured around the call to prove that the result is only returned.
TEST(MetricFormulas, PipelineDetailsConsumeTheirWholeListAndReturnTheirTreeWithoutPrinting) {
  std::vector<double> counts(101, 0.0);
  testing::internal::CaptureStdout();
  auto r = calculate_metric("topdown-details", counts, pmustat::collection_mode::system_wide, 1, "system", 8, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(r.output, metric_output::tree);
  std::vector<pmustat::topdown_section> tree;
  // Builds the expected tree straight from the same counts, so this checks that the metric passes
  // them on whole, not the shares themselves.
  pmustat::topdown_tree_into(counts, tree);
  EXPECT_EQ(r.tree, tree);
  EXPECT_EQ(r.used, 101u);
  EXPECT_TRUE(r.row.empty());
  // A row metric makes a row.
  EXPECT_EQ(calculate_metric("ipc", std::vector<double>{1, 2, 3, 4, 5}, pmustat::collection_mode::system_wide, 1,
                             "system", 8, false)
                .output,
            metric_output::row);
}

TEST(MetricFormulas, AResultKeptFromCallToCallHoldsWhatTheLastCallMade) {
  // A reader keeps one result for every metric of every aggregate: each call's row or tree must
  // be what a fresh result would hold, whatever the calls before it made.
  std::vector<double> details(101);
  // Every count is nonzero and different, so a tree left over or filled from the wrong positions
  // is unlikely to match by chance.
  for (size_t i = 0; i < details.size(); ++i) details[i] = 1e6 * static_cast<double>(i + 3);
  const std::vector<double> l1 = {1000, 10, 2000, 20, 500}, l3 = {2e6, 5e5};
  using enum pmustat::collection_mode;
  // The order alternates long rows, trees and short rows. The l1 row has nine cells in system-wide
  // mode and the l3 row in task mode only three, so cells left from an earlier call would show up
  // as extra ones.
  struct Step {
    const char* metric;
    const std::vector<double>* counts;
    pmustat::collection_mode mode;
    bool csv;
  } steps[] = {
      {"l1", &l1, system_wide, false},
      {"topdown-details", &details, system_wide, false},
      {"l3", &l3, task, false},
      {"l1", &l1, system_wide, true},
      {"topdown-details", &details, task, true},
      {"l3", &l3, system_wide, false},
  };
  // Lives outside the loop on purpose: reuse between steps is what is being tested.
  pmustat::metric_result kept;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.metric) + (step.csv ? " in CSV" : ""));
    const pmustat::metric_def& metric = *pmustat::find_metric(step.metric);
    pmustat::calculate_metric(metric, *step.counts, step.mode, 2.5, "cpu-3", 1, kept);
    // Repeats the unit step of the helper, without which kept and fresh rows would differ in form.
    if (!step.csv && kept.output == metric_output::row) pmustat::show_in_units(metric, step.mode, kept.row);
    auto fresh = calculate_metric(step.metric, *step.counts, step.mode, 2.5, "cpu-3", 1, step.csv);
    ASSERT_EQ(kept.output, fresh.output);
    EXPECT_EQ(kept.used, fresh.used);
    if (fresh.output == metric_output::tree) {
      EXPECT_EQ(kept.tree, fresh.tree);
    } else {
      // Comparing the descriptions checks kind and value to six decimals, and a failure prints
      // both rows in full.
      EXPECT_EQ(describe(kept.row), describe(fresh.row));
    }
  }
}

// The lookup takes one exact name, so a near miss and a comma-separated list both give null. "ipc"
// needs five counts, and with four it must throw rather than read past the end.
TEST(MetricFormulas, RefusesUnknownMetricsAndShortSamples) {
  EXPECT_EQ(pmustat::find_metric("ipcc"), nullptr);
  EXPECT_EQ(pmustat::find_metric("ipc,fp"), nullptr);
  std::vector<double> four = {1, 2, 3, 4};
  EXPECT_THROW(calculate_metric("ipc", four, pmustat::collection_mode::system_wide, 1, "system", 8, false),
               std::out_of_range);
}

// A value moves to the next unit once it exceeds 9999 of the current one, and the quotient is cut,
// not rounded: 9999.5 is over the limit and shows as "9 K", 9999999 as "9999 K" and 1e7 as "10 M".
// T is the last unit, so 1e16 becomes "10000 T". Negative numbers and text come back unchanged.
TEST(UnitFormat, LimitsAreNinesNotPowersOfTen) {
  struct Case {
    cell in;
    cell out;
  } cases[] = {
      {9999.0, 9999.0},
      {whole{9999}, whole{9999}},
      {whole{0}, whole{0}},
      {9999.5, std::string("9 K")},
      {10000.0, std::string("10 K")},
      {whole{12345}, std::string("12 K")},
      {9999999.0, std::string("9999 K")},
      {10000000.0, std::string("10 M")},
      {12.3e6, std::string("12 M")},
      {9999999999.0, std::string("9999 M")},
      {1e10, std::string("10 G")},
      {9999999999999.0, std::string("9999 G")},
      {1e13, std::string("10 T")},
      {1e16, std::string("10000 T")},
      {-5e6, -5e6},
      {std::string("text"), std::string("text")},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(same(pmustat::unit_format(c.in), c.out))
        << describe(c.in) << " gave " << describe(pmustat::unit_format(c.in));

  // Counts far beyond any integer type print every digit of the truncated quotient, as printf
  // prints it.
  for (double v : {1.23456789012345678e18, 9.87654321e25, 1e300, std::numeric_limits<double>::max()}) {
    // The largest double divided by 1e12 still has 297 digits, so 512 characters hold it together
    // with the unit.
    char want[512];
    // Divides in two steps because one division by 1e12 may round differently, and with every
    // digit printed the texts must match exactly.
    std::snprintf(want, sizeof want, "%.0f T", std::trunc(v / 1000000000 / 1000));
    EXPECT_TRUE(same(pmustat::unit_format(v), std::string(want)))
        << describe(cell{v}) << " gave " << describe(pmustat::unit_format(v));
  }
}

// A zero divisor gives a whole 0, while a zero dividend gives a fraction 0.0. This is the source
// of the "0" and "0.0" seen side by side in the CSV rows.
TEST(SafeDivision, ZeroDivisorIsWholeZero) {
  EXPECT_TRUE(same(support::safe_div(5, 0), whole{0}));
  EXPECT_TRUE(same(support::safe_div(0, 5), 0.0));
  EXPECT_TRUE(same(support::safe_div(1, 4), 0.25));
}

}  // namespace
