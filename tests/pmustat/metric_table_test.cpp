// Every entry of the metric table against itself: the events it lists are exactly the counts its
// formula reads, and its headers are as wide as the rows it prints, in every mode and output.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kavel_pmustat/pcm_bin_report.h"
#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "kavel_pmustat/pcm_lib_metrics.h"
#include "kavel_pmustat/pcm_lib_topdown.h"
#include "kavel_pmustat/report_formats.h"
#include "support/division.h"

namespace {

using pmustat::metric_def;
using pmustat::metric_output;
using pmustat::metric_row;
using support::cell;
using support::whole;

// Distinct counts that keep every quotient of the formulas away from zero and from each other.
std::vector<double> distinct_counts(size_t n) {
  std::vector<double> counts;
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<double>(i);
    // The first four counts are 2000, 3037, 4148 and 5333. Starting above zero keeps a count from
    // being a zero divisor, and the square term makes the steps between neighbours uneven.
    counts.push_back(1000.0 * (x + 2) + 37.0 * x * x);
  }
  return counts;
}

// Calls the formula on its own, without the time, object and count cells that a printed row starts
// with. The result therefore has one cell per value header and can be compared cell by cell.
metric_row values_of(const metric_def& m, const std::vector<double>& counts) {
  metric_row row;
  m.formula(counts, row);  // plain numbers, so that no unit text hides a change
  return row;
}

// Changes one count at a time and looks for a change in the row. A count of the metric's own
// events must change it; a count past them must not, or the metric would read its neighbour's
// events when several metrics share a sample.
TEST(MetricTable, EachFormulaReadsExactlyTheCountsOfItsEvents) {
  for (const metric_def& m : pmustat::metric_table()) {
    if (m.output != metric_output::row) continue;
    SCOPED_TRACE("metric " + std::string(m.name));
    const size_t n = m.events.size();
    // This has to stop the test on failure, as n decides below which counts belong to the metric.
    ASSERT_EQ(m.event_count(), n);
    // Two counts past the metric's own, as a sample of several metrics has them.
    const auto base = distinct_counts(n + 2);
    const metric_row base_row = values_of(m, base);
    EXPECT_EQ(base_row.size(), m.value_headers.size());
    for (size_t i = 0; i < n + 2; ++i) {
      auto changed = base;
      // Each round starts from a fresh copy of base, so exactly one count differs. Scaling by 1.5
      // changes a ratio too, which scaling all the counts together would not.
      changed[i] *= 1.5;
      bool own = i < n;
      EXPECT_EQ(values_of(m, changed) != base_row, own)
          << (own ? "the formula ignores the count of its event " : "the formula reads the count past its events, at ")
          << i << (own ? " (" + std::string(m.events[i]) + ")" : "");
    }
  }
}

// The tree is built from a span of counts, so its bounds are tested from both sides: one count too
// few must be refused, and one count too many must make no difference.
TEST(MetricTable, TreeMetricsReadTheCountsOfTheirEventsAndNoMore) {
  for (const metric_def& m : pmustat::metric_table()) {
    if (m.output != metric_output::tree) continue;
    SCOPED_TRACE("metric " + std::string(m.name));
    const size_t n = m.events.size();
    ASSERT_EQ(m.event_count(), n);
    auto counts = distinct_counts(n + 1);
    std::vector<pmustat::topdown_section> tree, again;
    // With n - 1 counts the last event has no value. The call has to throw, as reading on would
    // take whatever follows the span.
    EXPECT_THROW(pmustat::topdown_tree_into(std::span<const double>(counts).first(n - 1), tree), std::invalid_argument);
    pmustat::topdown_tree_into(counts, tree);
    // The vector holds n + 1 counts, so index n is the one extra count. Both trees are built with
    // it present, and its value is all that differs between them.
    counts[n] *= 1.5;
    pmustat::topdown_tree_into(counts, again);
    EXPECT_EQ(again, tree) << "the tree reads the count past its events";
  }
}

// A relayed metric passes on another tool's text, so it has no event count, an empty header in
// both modes, and no way to calculate a row.
TEST(MetricTable, RelayedMetricsHaveNoCountsAndNoRows) {
  for (const metric_def& m : pmustat::metric_table()) {
    if (m.output != metric_output::relayed) continue;
    SCOPED_TRACE("metric " + std::string(m.name));
    EXPECT_EQ(m.event_count(), std::nullopt);
    EXPECT_EQ(m.events.size(), 1u) << "a fabric metric names its tool's one option";
    EXPECT_TRUE(pmustat::metric_header(m, pmustat::collection_mode::system_wide).empty());
    EXPECT_TRUE(pmustat::metric_header(m, pmustat::collection_mode::task).empty());
    pmustat::metric_result result;
    // Eight counts are given so that the refusal comes from the kind of metric and not from an
    // empty input.
    EXPECT_THROW(
        pmustat::calculate_metric(m, distinct_counts(8), pmustat::collection_mode::system_wide, 1, "system", 1, result),
        std::invalid_argument);
  }
}

// One record as the counting tool prints it in JSON mode, with its line end.
std::string record(std::string_view event, double value) {
  return "{\"counter-value\" : \"" + std::to_string(value) + "\", \"unit\" : \"\", \"event\" : \"" +
         std::string(event) +
         "\", \"event-runtime\" : 2000000000, \"pcnt-running\" : 100.00, \"metric-value\" : 0.000000, "
         "\"metric-unit\" : \"\"}\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  // A final line end adds no entry, while an empty line in between is kept as an empty string. The
  // exact line counts checked below rely on that.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> fields_of(std::string line) {
  // CSV lines end in CR LF and getline removes only the LF, so the CR would otherwise stay glued
  // to the last field and break the comparison with the header.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ';');) out.push_back(f);
  return out;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The columns of a text table: the [begin, end) of each run of dashes in its rule line.
std::vector<std::pair<size_t, size_t>> columns_of(const std::string& rule) {
  std::vector<std::pair<size_t, size_t>> out;
  // For the rule "---- --" this gives [0, 4) and [5, 7). After a run that reaches the end of the
  // line, the next search starts at the line's size and finds nothing, which ends the loop.
  for (size_t at = rule.find('-'); at != std::string::npos; at = rule.find('-', at)) {
    size_t end = rule.find_first_not_of('-', at);
    if (end == std::string::npos) end = rule.size();
    out.emplace_back(at, end);
    at = end;
  }
  return out;
}

bool blank_in(const std::string& line, std::pair<size_t, size_t> column) {
  // A line may stop before the column starts. That counts as blank, and returning here also keeps
  // substr from throwing on a start past the end.
  if (column.first >= line.size()) return true;
  return line.substr(column.first, column.second - column.first).find_first_not_of(' ') == std::string::npos;
}

// Sends one complete sample of every row metric through the report layer in four combinations of
// mode and format, then compares the printed header with metric_header and the printed row with
// that header.
TEST(MetricTable, HeaderIsAsWideAsTheRowInEveryModeAndOutput) {
  struct Mode {
    const char* name;
    pmustat::collection_mode mode;
    bool csv;
  } modes[] = {
      {"system mode, text table", pmustat::collection_mode::system_wide, false},
      {"system mode, CSV", pmustat::collection_mode::system_wide, true},
      {"task mode, text table", pmustat::collection_mode::task, false},
      {"task mode, CSV", pmustat::collection_mode::task, true},
  };
  for (const metric_def& m : pmustat::metric_table()) {
    if (m.output != metric_output::row) continue;
    for (const auto& mode : modes) {
      SCOPED_TRACE("metric " + std::string(m.name) + ", " + mode.name);
      std::ostringstream console;
      pmustat::report_plan plan;
      plan.console = &console;
      plan.setup = pmustat::reader_setup_of({.metric = std::string(m.name), .mode = mode.mode});
      plan.csv = mode.csv;
      plan.count_cpus = plan.l3_count_cpus = plan.df_count_cpus = 4;
      plan.writers = pmustat::format_writers(plan);
      plan.threads_per_ccx = plan.threads_per_node = 2;
      const auto n = static_cast<long long>(m.events.size());
      // Both totals are set to n whichever child the metric belongs to, so the same plan serves
      // core and L3 metrics.
      plan.count_core_events = plan.count_l3_events = n;
      pmustat::sample_buffer buffer;
      const pmustat::child_kind kind = m.kind;
      const auto counts = distinct_counts(m.events.size());
      // Records go in the order of the metric's events, because the formula finds its counts by
      // position. The nth record completes the sample.
      for (size_t i = 0; i < m.events.size(); ++i)
        pmustat::report_result(plan, kind, n, record(m.events[i], counts[i]), buffer);
      pmustat::finish_result(plan, kind, buffer);

      auto lines = lines_of(console.str());
      if (mode.csv) {
        ASSERT_EQ(lines.size(), 2u) << console.str();
        auto header = fields_of(lines[0]);
        EXPECT_EQ(header, pmustat::metric_header(m, mode.mode));
        EXPECT_EQ(fields_of(lines[1]).size(), header.size()) << console.str();
      } else {
        // A text table needs at least a header, a rule line and one row, and the lines below index
        // all three.
        ASSERT_GE(lines.size(), 3u) << console.str();
        auto header = words_of(lines[0]);
        EXPECT_EQ(header, pmustat::metric_header(m, mode.mode));
        auto columns = columns_of(lines[1]);
        EXPECT_EQ(columns.size(), header.size()) << console.str();
        // Words cannot be counted in the row as in the header, since a value with a unit prints as
        // two words. The test checks that something stands under each run of dashes instead.
        for (size_t c = 0; c < columns.size(); ++c)
          EXPECT_FALSE(blank_in(lines[2], columns[c])) << "no value under column " << c << "\n" << console.str();
      }
    }
  }
}

// Same kind and value, NaN equal to NaN.
bool same(const cell& a, const cell& b) {
  // The kind is compared first, so whole{0} and 0.0 differ although both are zero. The division
  // test depends on this distinction.
  if (a.index() != b.index()) return false;
  if (auto x = std::get_if<double>(&a)) {
    double y = std::get<double>(b);
    return (std::isnan(*x) && std::isnan(y)) || *x == y;
  }
  return a == b;
}

// Both divisions give zero for a zero divisor, but safe_div gives the whole-number cell and
// ratio_or_zero a plain double. A zero dividend over 5 stays the fraction 0.0 in both, so a row
// can tell a missing divisor from a true zero.
TEST(Division, OnlyTheRowDivisionMarksAMissingDivisorAsWholeZero) {
  const double inf = INFINITY, nan = NAN;
  struct Case {
    const char* name;
    double a, b;
    cell row_value;
    double plain_value;
  } cases[] = {
      {"zero divisor", 5, 0, whole{0}, 0.0},
      {"negative zero divisor", 5, -0.0, whole{0}, 0.0},
      {"infinite dividend, zero divisor", inf, 0, whole{0}, 0.0},
      {"zero dividend", 0, 5, 0.0, 0.0},
      {"plain quotient", 1, 4, 0.25, 0.25},
      {"infinite divisor divides as usual", 1, inf, 0.0, 0.0},
      {"NaN divisor divides as usual", 1, nan, nan, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(support::safe_div(c.a, c.b), c.row_value));
    EXPECT_TRUE(same(support::ratio_or_zero(c.a, c.b), c.plain_value)) << support::ratio_or_zero(c.a, c.b);
  }
}

}  // namespace
