/*
 * Turns the counts of one metric into a row or a breakdown tree: the overload taking a name looks
 * up the table entry and hands on to the other, which checks the counts before it computes
 * anything.
 */
#include "kavel_pmustat/pcm_lib_metrics.h"

#include <fmt/format.h>

#include <stdexcept>

namespace pmustat {

using support::cell;
using support::whole;

metric_result calculate_metric(const std::string& metric, std::span<const double> counts, collection_mode mode,
                               double time, const std::string& level, whole cpunum, bool csv) {
  const metric_def* m = find_metric(metric);
  if (!m) throw std::invalid_argument("unknown metric '" + metric + "'");
  return calculate_metric(*m, counts, mode, time, level, cpunum, csv);
}

metric_result calculate_metric(const metric_def& metric, std::span<const double> counts, collection_mode mode,
                               double time, const std::string& level, whole cpunum, bool csv) {
  auto used = metric.event_count();
  if (!used) throw std::invalid_argument(fmt::format("unknown metric '{}'", metric.name));
  if (counts.size() < *used)
    throw std::out_of_range(
        fmt::format("metric '{}' needs {} counts, the sample holds {}", metric.name, *used, counts.size()));
  // Cutting the span to the metric's own events lets a caller pass the whole rest of a sample and
  // step on by the returned count.
  counts = counts.first(*used);
  if (metric.output == metric_output::tree) return {std::nullopt, topdown_tree(counts), *used};

  metric_row row;
  row.emplace_back(time);
  // Keep these columns in step with the ones metric_header builds for the same mode.
  if (mode != collection_mode::task) {
    row.emplace_back(level);
    row.emplace_back(cpunum);
  }
  metric.formula(counts, csv, row);
  return {std::move(row), {}, *used};
}

}  // namespace pmustat
