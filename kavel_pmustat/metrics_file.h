// The scrape file of a collection (collect -I MS -prom FILE): the latest value of every metric
// column and breakdown node of every aggregate, as gauges in the text exposition format, for a
// scraper such as a node exporter's text file collector.
//
// Families: kavel_<metric>_<column> for each value column of a metric's rows (the time, label
// and CPU count columns are not values), kavel_topdown_ratio (percent, as the tree shows it)
// and kavel_topdown_cycles (the tree's average latencies) with a "node" label holding the
// node's path ("backend_bound.memory_bound"), and kavel_last_update_timestamp_seconds, the
// Unix time of the last write. Every sample has the labels "object" (the aggregate: "system",
// "cpu-3", "cache-1", ...; "task" when a task is counted), "kind" (system, cpu, ccx, node,
// socket or task) and "host".
//
// Reader threads set values as their intervals end and publish() after each: the file is then
// written whole under a temporary name in its directory, synced and renamed over FILE (the
// whole shape of outside::output_file, published kind: mode 0644, never through a link), so a
// scraper reads either the last complete interval or the one before, never a part. Nothing
// removes the file at the end of the run: it keeps the last interval, and the timestamp tells
// how old it is. Safe to use from several threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_pmustat/collection_kinds.h"
#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "kavel_pmustat/pcm_lib_topdown.h"
#include "support/exposition_text.h"

namespace pmustat {

class metrics_file {
 public:
  // Checks that FILE can be written as published output: a link there throws
  // outside::sys_error (ELOOP), a directory that takes no file outside::output_error. Nothing
  // is written yet.
  metrics_file(std::string path, std::string host);

  // The value columns of rows of `metric` of aggregates of `level_field` (the report's "system",
  // "cpu", "cache", "node" or "socket"). The rows hold plain numbers (the CSV form); a text
  // cell is no value and is left out.
  void set_rows(const metric_def& metric, collection_mode mode, std::string_view level_field,
                const std::vector<metric_row>& rows);
  // The nodes of one aggregate's tree.
  void set_tree(std::string_view object, std::string_view level_field, collection_mode mode,
                const std::vector<topdown_section>& tree);
  // Writes every value set so far with the time of now. Throws outside::output_error.
  void publish();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string host_;
  std::mutex mutex_;
  support::exposition_text values_;
};

}  // namespace pmustat
