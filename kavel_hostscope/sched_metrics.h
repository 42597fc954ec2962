// The scrape file of `sched -I ... -prom FILE`: per process, the wake-up delays as a histogram
// and the on-CPU time, off-CPU time, switches and migrations as counters, all summed from the
// start of the run as a scraper expects them, in seconds where they are times.
//
// Contract. add() takes one interval's task rows (lib_sched::task_info, "<pid>/<tid>" labels)
// and adds them to their processes; text() lays out the exposition text; publish() writes it
// whole over the file (a temporary file renamed over it, mode 0644, never through a link).
//
// Cardinality: the file holds at most `top` processes, those with the most wake-up delay
// summed over the run, and one series comm="other" (without pid) for every other process,
// whatever the number of processes the host runs: a fork storm adds to "other" and cannot
// make the scraper's series explode. A process that leaves the top, or that is not seen in an
// interval while outside it, is folded into "other" for good, so memory holds the top and the
// processes of one interval. The "other" series is the sum over a changing set of processes:
// it drops when one of them climbs into the top, which a scraper takes as a counter reset.
//
// Buckets: the log2 microsecond buckets of -hist, bucket k's upper bound 2^(k+1) us written
// in seconds as le, up to kBuckets of them, then +Inf.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_hostscope/lib_sched.h"

class sched_metrics {
 public:
  // The default of -prom-top.
  static constexpr size_t kDefaultTop = 50;
  // Buckets written before +Inf: the largest le is 2^27 us, some 134 s.
  static constexpr size_t kBuckets = 27;

  sched_metrics(std::string path, std::string host, size_t top);

  // One interval's rows, added to their processes; then the processes outside the top that
  // the interval did not name are folded into "other".
  void add(const std::vector<lib_sched::task_info>& tasks);
  // The file's text: the families above, then kavel_sched_lost_events_total (`lost`, the
  // engine's count since the start) and kavel_last_update_timestamp_seconds (`now`).
  std::string text(std::uint64_t lost, double now) const;
  // text() written whole over the file. Throws outside::output_error when it cannot be.
  void publish(std::uint64_t lost, double now) const;
  // Checks, before the run starts, that the file can be written where it is named.
  void check() const;

  // What one process has summed since the start of the run.
  struct totals {
    std::string comm;
    lib_sched::delay_buckets hist{};
    std::int64_t delay = 0, on_cpu = 0, off_cpu = 0;  // ns
    long long switches = 0, migrations = 0;
    void add(const totals& other);
  };

 private:
  // The processes, largest summed delay first (ties: smaller pid first).
  std::vector<const std::pair<const std::string, totals>*> ranked() const;
  std::string path_, host_;
  size_t top_;
  std::map<std::string, totals> processes_;  // by pid
  totals folded_;                            // the processes folded into "other" for good
};
