// The scrape file of a collection (collect -I MS -prom FILE): the values of the latest interval
// of every metric column and breakdown node of every aggregate, as gauges in the text
// exposition format, for a scraper such as a node exporter's text file collector.
//
// Families: one for each value of a metric's rows, named and scaled as its scrape_value says
// (pcm_lib_metric_table.h): a gauge of the interval's value in the base unit of its name, or,
// for a raw event count, a counter of the counts of every published interval of the run, so a
// scraper's rate() over a CPU's series is that CPU's count per second and the CPUs' rates add
// up to the system's. The breakdown tree's nodes are kavel_topdown_details_ratio (the node's
// share of the slots, the tree's percentage over 100) and
// kavel_topdown_details_latency_cycles (its average latencies), with the labels "level" (the
// node's depth, 0 at the top) and "path" (the node's path, "backend_bound.memory_bound").
// kavel_last_update_timestamp_seconds is the Unix time of the last write. Every sample has the
// labels "object" (the aggregate: "system", "cpu-3", "cache-1", ...; "task" when a task is
// counted), "kind" (system, cpu, ccx, node, socket or task; "node" is a NUMA node) and "host".
//
// Each counting child is a source of its own (the child kind of its metrics), read by its own
// reader thread. A reader sets the values of the interval it is reading and then ends that
// interval: publish() puts them in place of everything the source published before, so a
// series that the interval does not have (an unusable record, an object missing from the
// window, a text cell) is not in the file, and no earlier value ever stands in for it; drop()
// forgets them (an interval cut short when the run ends), and the file keeps the source's last
// published interval. The file holds each source's last published interval: the sources end
// their intervals one after another.
//
// publish() writes the file whole under a temporary name in its directory, synced and renamed
// over FILE (the whole shape of outside::output_file, published kind: mode 0644, never through
// a link), so a scraper reads either the last published state or the one before, never a
// part. Nothing removes the file at the end of the run: it keeps the last complete interval,
// and the timestamp tells how old it is. Safe to use from several threads.
#pragma once

#include <array>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_pmustat/collection_kinds.h"
#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "kavel_pmustat/pcm_lib_topdown.h"
#include "kavel_pmustat/report_writer.h"
#include "support/exposition_text.h"

namespace pmustat {

// As a report writer it takes each row and tree as it is made and ends the source's interval
// with interval_end: publish() for a whole one, drop() for one cut short.
class metrics_file : public report_writer {
 public:
  // Checks that FILE can be written as published output: a link there, or a directory that
  // takes no file, throws outside::output_error. Nothing is written yet.
  metrics_file(std::string path, std::string host);

  // Into the interval being read of the metric's source: the value columns of rows of `metric`
  // of aggregates of `level_field` (the report's "system", "cpu", "cache", "node" or
  // "socket"). The rows hold plain numbers, as calculate_metric made them; a text cell is
  // no value and is left out.
  void set_rows(const metric_def& metric, collection_mode mode, std::string_view level_field,
                std::span<const metric_row> rows);
  // Into the interval being read of the metric's source: the nodes of one aggregate's tree.
  void set_tree(const metric_def& metric, std::string_view object, std::string_view level_field, collection_mode mode,
                const std::vector<topdown_section>& tree);
  // Ends the interval being read of `source`: its values replace the source's earlier ones and
  // the file is written with every source's last interval and the time of now. Throws
  // outside::output_error, once: after a failed write nothing more is written, so a full
  // disk is one error line whichever reader meets it.
  void publish(child_kind source);
  // Ends the interval being read of `source` without writing anything: its values are dropped.
  void drop(child_kind source);

  void row(const reader_setup& setup, const report_row& row) override;
  void tree(const reader_setup& setup, const report_tree& tree) override;
  void interval_end(child_kind source, bool whole) override;

  const std::string& path() const { return path_; }
  // Whether a write of the file failed: the run did not do what it was asked.
  bool failed() const;

 private:
  std::string path_;
  std::string host_;
  struct source_values {
    support::exposition_text reading;    // the interval being read
    support::exposition_text published;  // the last interval ended by publish()
    support::exposition_text totals;     // the counters' sums over the published intervals
  };
  mutable std::mutex mutex_;
  bool failed_ = false;
  std::array<source_values, 4> sources_;  // by child kind

  source_values& source(child_kind kind) { return sources_.at(static_cast<size_t>(kind)); }
};

}  // namespace pmustat
