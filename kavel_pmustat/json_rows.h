// The JSON lines of the counter report (collect -json): one object per table row and one per
// node of the pipeline breakdown tree, each on a line of its own, built from the same rows and
// tree the tables are laid out from.
//
// A row's object holds "time" (the table's first column: the sample's time, or in task mode
// the time its header names), "object" (the aggregate label, not in task mode), "metric" (the
// metric's name, or the child kind's for raw configuration rows) and every other column under
// its header in snake_case ("cpu-freq(GHz)" is "cpu_freq_ghz"). Whole numbers and fractions are
// JSON numbers, texts JSON strings, a value that is not finite null.
//
// A tree node's object holds "time", "object", "metric" ("topdown-details"), "node" (the path
// of the node's label and its parents' labels in snake_case joined by ".",
// "backend_bound.memory_bound"), "level", "value" and "unit" ("percent", or "cycles" for an
// average latency).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "kavel_pmustat/pcm_lib_topdown.h"

namespace pmustat {

// Appends one line per row; `header` names the row's columns in order (metric_header or
// config_header), `task` says that no aggregate label column follows the time.
void append_json_rows(std::string& out, std::string_view metric, const std::vector<std::string>& header,
                      const std::vector<metric_row>& rows, bool task);

// Appends one line per node of the tree of one aggregate and sample.
void append_json_tree(std::string& out, double time, std::string_view object, const std::vector<topdown_section>& tree);

}  // namespace pmustat
