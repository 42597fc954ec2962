// The metric engine of the catalogue: one metric's counts of one aggregate of one sample become
// one metric row. Values keep their kind (whole number, fraction, text) from the formula to the
// output: a safe division by zero gives the whole number 0, which multiplying by a whole number
// keeps whole and dividing turns into the fraction 0.0, so a report shows "0" where a divisor
// was missing and "0.00" / "0.0" where a real quotient was zero.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "support/cell.h"

namespace pmustat {

struct metric_result {
  std::optional<metric_row> row;  // none for "topdown-details", which prints its own tree
  size_t used = 0;                // counts the metric consumes: the length of its event list
};

// Number of events (counter records per aggregate and sample) of a metric of the counting
// children; nullopt for a name that is not one ("di", a typo...). See metric_def::event_count.
std::optional<size_t> metric_event_count(const std::string& metric);

// Division of plain numbers that tolerates a missing divisor: 0.0 when b is 0, else a / b (a
// non-finite b divides as usual). For the arithmetic that works in doubles throughout: the
// pipeline breakdown tree and the report's times and aggregate sizes.
inline double ratio_or_zero(double a, double b) { return b == 0 ? 0.0 : a / b; }

// Division of a report value: the whole number 0 when b is 0, else the fraction a / b (a
// non-finite b divides as usual). It differs from ratio_or_zero only in the kind of its zero,
// and on purpose: a row keeps that kind to its output, so a missing divisor shows as "0" while
// a real quotient of zero shows as "0.00" (text) or "0.0" (CSV).
support::cell safe_div(double a, double b);

// Compact unit form: values up to 9999 (and negative or non-finite ones) are returned
// unchanged; larger ones become a text "<n> K", "<n> M", "<n> G" or "<n> T" with n truncated
// toward zero. The limits are 9999, 9999999, 9999999999 and 9999999999999.
support::cell unit_format(const support::cell& value);

// One metric row. counts[0] is the metric's first event; counts past the metric's own are
// ignored. mode 1 (task mode) starts the row with time alone, otherwise with time, level and
// cpunum. With csv set, counts and rates are returned as plain numbers instead of unit texts.
// "topdown-details" hands its counts to the pipeline breakdown tree, which prints at once
// (appended to output_file when one is named). Throws std::invalid_argument for an unknown
// metric and std::out_of_range when fewer counts are given than the metric has events.
metric_result calculate_metric(const std::string& metric, std::span<const double> counts, int mode,
                               double time, const std::string& level, support::whole cpunum,
                               const std::optional<std::string>& output_file, bool csv);
// The same for a metric of the table, looked up already; std::invalid_argument for a relayed
// (fabric) metric, which has no counts.
metric_result calculate_metric(const metric_def& metric, std::span<const double> counts, int mode,
                               double time, const std::string& level, support::whole cpunum,
                               const std::optional<std::string>& output_file, bool csv);

}  // namespace pmustat
