// The metric table: every metric that -m names, with all its facts in one entry. An entry
// holds the events its counting child counts (or its fabric tool's option), the child kind
// that delivers them, the formula that turns one aggregate's counts into the values of a
// report row, and the report headers of those values. The catalogue's event lists, the
// report's slicing of a sample into metrics, its kind lookup and its table headers are all
// derived from here, so a metric is added or changed in one place.
//
// The table is constant data built while compiling; looking a metric up by name is a short
// scan over it, done once per metric and reader on the report path, not per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_pmustat/collection_kinds.h"
#include "support/cell.h"

namespace pmustat {

using metric_row = std::vector<support::cell>;

// Appends a metric's values, as plain numbers, to a row that holds its leading columns already.
// `counts` holds the metric's counts in the order of its events, no more.
using metric_formula = void (*)(std::span<const double> counts, metric_row& row);

// How a metric reports.
enum class metric_output {
  row,      // one row per aggregate and sample: `formula`, under the metric's headers
  tree,     // the pipeline breakdown tree (pcm_lib_topdown.h), which prints itself
  relayed,  // a fabric tool's own text, relayed as it comes: no counter records, no rows
};

// How the machine-readable outputs (the scrape file and the JSON lines) carry one value of a
// metric's rows: in the base unit of its name, a ratio from 0 to 1 where the table shows a
// percentage, and a raw event count as a counter that the scrape file sums over the run, so a
// scraper can rate() it and add the CPUs' rates up to the system's.
enum class scrape_type { gauge, counter };
struct scrape_value {
  // The value's name in snake_case, the unit last ("cpu_frequency_hertz"): the JSON key, and
  // after "kavel_" the scrape family, which a counter ends with "_total".
  std::string_view name;
  scrape_type type = scrape_type::gauge;
  // The row's value times 10 to this power is the value in the name's unit: -2 for a
  // percentage carried as a ratio, 9 for gigahertz carried as hertz.
  int power_of_ten = 0;
  // The scrape family's HELP: what a value means and in which unit.
  std::string_view help;

  double scaled(double row_value) const;
};

struct metric_def {
  std::string_view name;  // as -m names it
  child_kind kind;        // the child that delivers it
  // Events in counting order. The events of kind "amd_l3" name no unit: the catalogue puts
  // the L3 unit that sysfs offers in front. A relayed metric holds its fabric tool's option.
  std::span<const std::string_view> events;
  metric_output output = metric_output::row;
  metric_formula formula = nullptr;  // set exactly for output row
  // Output row only: bit i set when the formula's value i is a count or rate, which a text
  // table shows in the compact unit form (unit_format) and CSV, JSON, the scrape file and the
  // picture as the plain number.
  std::uint32_t unit_values = 0;
  // Output row only: the headers of the values the formula appends, and of the leading
  // columns, which are time, aggregate label and `count_header` in system mode, and time
  // alone, headed `task_time_header`, in task mode.
  std::span<const std::string_view> value_headers = {};
  std::string_view count_header = {};
  std::string_view task_time_header = {};
  // Output row only: how the machine-readable outputs carry each value, in the order of
  // `value_headers`.
  std::span<const scrape_value> scrape_values = {};

  // Counter records per aggregate and sample that the metric consumes; nullopt for a relayed
  // metric, which has no counter records.
  constexpr std::optional<size_t> event_count() const {
    if (output == metric_output::relayed) return std::nullopt;
    return events.size();
  }
};

// Every metric.
std::span<const metric_def> metric_table();

// The metric of a name; nullptr for a name that is none ("ipcc", "ipc,fp").
const metric_def* find_metric(std::string_view name);

// The columns of a row before its values: time, and outside task mode the aggregate label and
// its CPU count.
constexpr size_t leading_columns(collection_mode mode) { return mode == collection_mode::task ? 1 : 3; }

// The report header of a metric in a mode: the leading columns, then the value headers. Empty for a metric without
// rows. Built once; `metric` is an entry of metric_table().
const std::vector<std::string>& metric_header(const metric_def& metric, collection_mode mode);

// The scrape family of a value: "kavel_" and its name, with "_total" after a counter's.
std::string scrape_family(const scrape_value& value);

// The key of a configuration row's column in the JSON lines: the header in snake_case, with a
// rate of bytes spelt out ("x-bandwidth(B/s)" is "x_bandwidth_bytes_per_second"), since
// programs read "b" and "s" as other units.
std::string column_key(std::string_view header);

// The compact unit form a text row shows counts and rates in: values up to 9999 (and negative
// or non-finite ones) are returned unchanged; larger ones become a text "<n> K", "<n> M",
// "<n> G" or "<n> T" with n truncated toward zero. The limits are 9999, 9999999, 9999999999
// and 9999999999999.
support::cell unit_format(const support::cell& value);
// The text of unit_format appended to `out` for a value it turns into a text; false, with
// nothing appended, for one it returns unchanged.
bool append_unit_text(std::string& out, const support::cell& value);

}  // namespace pmustat
