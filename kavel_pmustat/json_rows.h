// The JSON lines of the counter report (collect -json): one object per table row and one per
// node of the pipeline breakdown tree, each on a line of its own, built from the same rows and
// tree the tables are laid out from, in the units of the scrape file (metrics_file.h), so that
// a program reading either sees the same numbers.
//
// Every object opens with "host" (the host's name) and "timestamp" (the Unix time in seconds
// at which the line was made), then "time" (the table's first column: the sample's time since
// the run began, or in task mode the time its header names), "object" (the aggregate label,
// not in task mode) and "metric" (the metric's name, or the child kind's for raw configuration
// rows). A metric row's count column is under its header in snake_case ("logical_cpus") and
// each value under its scrape name (scrape_value: "cpu_frequency_hertz", a ratio from 0 to 1
// where the table shows a percentage, a raw count as the interval's count); a configuration
// row's columns are under column_key of their headers. Whole numbers and fractions are JSON
// numbers, texts JSON strings, a value that is not finite null.
//
// A tree node's object holds "host", "timestamp", "time", "object", "metric"
// ("topdown-details"), "path" (the path of the node's label and its parents' labels in
// snake_case joined by ".", "backend_bound.memory_bound"), "level", "value" and "unit"
// ("ratio", the tree's percentage over 100, or "cycles" for an average latency).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "kavel_pmustat/pcm_lib_topdown.h"

namespace pmustat {

// Where and when lines were made: the first members of each.
struct json_stamp {
  std::string_view host;
  double timestamp = 0;  // Unix seconds
};

// Appends one line per row; `header` names the row's columns in order (metric_header or
// config_header), `task` says that no aggregate label column follows the time. `def` is the
// metric of the rows, none for configuration rows.
void append_json_rows(std::string& out, const json_stamp& stamp, std::string_view metric, const metric_def* def,
                      const std::vector<std::string>& header, const std::vector<metric_row>& rows, bool task);

// Appends one line per node of the tree of one aggregate and sample.
void append_json_tree(std::string& out, const json_stamp& stamp, double time, std::string_view object,
                      const std::vector<topdown_section>& tree);

}  // namespace pmustat
