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
// tree. Nothing here prints; the report layer lays either out and writes it.
struct metric_result {
  std::optional<metric_row> row;      // none for "topdown-details"
  std::vector<topdown_section> tree;  // "topdown-details" only: its four sections
  size_t used = 0;                    // counts the metric consumes: the length of its event list
};

// One metric row. counts[0] is the metric's first event; counts past the metric's own are
// ignored. Task mode starts the row with time alone, otherwise with time, level and
// cpunum. With csv set, counts and rates are returned as plain numbers instead of unit texts.
// "topdown-details" returns its pipeline breakdown tree instead of a row. Throws std::invalid_argument for an unknown
// metric and std::out_of_range when fewer counts are given than the metric has events.
metric_result calculate_metric(const std::string& metric, std::span<const double> counts, collection_mode mode,
                               double time, const std::string& level, support::whole cpunum, bool csv);
// The same for a metric of the table, looked up already; std::invalid_argument for a relayed
// (fabric) metric, which has no counts.
metric_result calculate_metric(const metric_def& metric, std::span<const double> counts, collection_mode mode,
                               double time, const std::string& level, support::whole cpunum, bool csv);

}  // namespace pmustat
