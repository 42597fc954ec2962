/*
 * Runs a metric's formula on one sample's counts into a reusable result, and as a separate step
 * rewrites that row for a text table, so other outputs can use the plain numbers.
 */
#include "kavel_pmustat/pcm_lib_metrics.h"

#include <fmt/format.h>

#include <stdexcept>

namespace pmustat {

using support::whole;

void calculate_metric(const metric_def& metric, std::span<const double> counts, collection_mode mode, double time,
                      const std::string& level, whole cpunum, metric_result& out) {
  auto used = metric.event_count();
  if (!used) throw std::invalid_argument(fmt::format("unknown metric '{}'", metric.name));
  if (counts.size() < *used)
    throw std::out_of_range(
        fmt::format("metric '{}' needs {} counts, the sample holds {}", metric.name, *used, counts.size()));
  // Trimming lets the formula see exactly its own events, even when the caller passes a longer
  // span.
  counts = counts.first(*used);
  out.used = *used;
  if (metric.output == metric_output::tree) {
    out.output = metric_output::tree;
    topdown_tree_into(counts, out.tree);
    return;
  }
  out.output = metric_output::row;
  metric_row& row = out.row;
  row.clear();
  row.emplace_back(time);
  if (mode != collection_mode::task) {
    row.emplace_back(level);
    row.emplace_back(cpunum);
  }
  metric.formula(counts, row);
}

void show_in_units(const metric_def& metric, collection_mode mode, metric_row& row) {
  const size_t leading = leading_columns(mode);
  // Bit 0 belongs to the first value after the leading columns: outside task mode, `unit_values`
  // 0b101 rewrites cells 3 and 5.
  for (size_t i = leading; i < row.size(); ++i)
    if (metric.unit_values >> (i - leading) & 1) row[i] = unit_format(row[i]);
}

}  // namespace pmustat
