// The metric engine of the catalogue: one metric's counts of one aggregate of one sample become
// one metric row, or for "topdown-details" the pipeline breakdown tree. Values keep their kind
// (whole number, fraction, text) from the formula to the output: a safe division by zero
// (support::safe_div) gives the whole number 0, which multiplying by a whole number
// keeps whole and dividing turns into the fraction 0.0, so a report shows "0" where a divisor
// was missing and "0.00" / "0.0" where a real quotient was zero.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "kavel_pmustat/pcm_lib_topdown.h"
#include "support/cell.h"

namespace pmustat {

// What one metric makes of one sample: a row, or for "topdown-details" the pipeline breakdown
// tree. Nothing here prints; the report layer lays either out and writes it. A caller keeps one
// of these from call to call, so that the row's cells and the tree's sections keep their
// storage: a large host makes a row or tree per CPU and interval.
struct metric_result {
  metric_output output = metric_output::row;  // which of `row` and `tree` the last call made
  metric_row row;                             // a row metric's row
  // "topdown-details": its four sections. Left as they were by a row metric, and the row by
  // the tree, for the next call that needs them.
  std::vector<topdown_section> tree;
  size_t used = 0;  // counts the metric consumes: the length of its event list
};

// One metric row of a metric of the table into `out`. counts[0] is the metric's first event;
// counts past the metric's own are ignored. Task mode starts the row with time alone, otherwise
// with time, level and cpunum. Counts and rates are plain numbers: only a text table shows
// them in the compact unit form (show_in_units). "topdown-details" makes its pipeline breakdown tree instead of a row.
// Throws std::invalid_argument for a relayed (fabric) metric, which has no counts, and std::out_of_range when fewer
// counts are given than the metric has events.
void calculate_metric(const metric_def& metric, std::span<const double> counts, collection_mode mode, double time,
                      const std::string& level, support::whole cpunum, metric_result& out);

// A row that calculate_metric made, as a text table shows it: its counts and rates in the
// compact unit form, in place.
void show_in_units(const metric_def& metric, collection_mode mode, metric_row& row);

}  // namespace pmustat
