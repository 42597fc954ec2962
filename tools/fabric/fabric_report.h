// Turns the counter records of the counting tool into the fabric tools' result blocks.
//
// Each block is text lines ending with one empty line. A measured block shows the metric's
// value and the raw counts behind it; a block that could not be measured says why and shows
// no number. Measured blocks also carry a CSV header and row to append to the -csv file.
// Pure: fed with lines, returns blocks, so that captured output of the counting tool can be
// replayed in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside_tools/counter_record.h"
#include "tools/fabric/fabric_event_table.h"

namespace fabric {

struct fabric_block {
  std::string text;  // ends with "\n\n"
  std::string csv;   // empty when nothing was measured
  bool measured = false;
};

struct report_setup {
  std::string tool;  // "fabric_bandwidth"
  metric_plan plan;
  std::string node;  // "" for the whole system, else the node number
  bool interval_form = false;
  long long interval_count = 0;  // 0: open-ended
  int counted_cpus = 0;          // CPUs whose counts the tool sums into one record; 0 unknown
};

class fabric_report {
 public:
  explicit fabric_report(report_setup setup);

  // One line of the counting tool's merged output. In the interval form a block is complete
  // once every event of an interval has its record; lines that are no records are kept as
  // messages.
  std::vector<fabric_block> feed(std::string_view line);
  // End of the output. wall_seconds is the measuring time by our own clock, used in the
  // duration form when the records do not tell how long the counters ran.
  std::vector<fabric_block> finish(double wall_seconds);

  const std::vector<std::string>& messages() const { return messages_; }
  int measured_blocks() const { return measured_; }

 private:
  fabric_block close_group(std::optional<double> wall_seconds);
  std::string heading() const;
  std::string where(double start, double end) const;

  report_setup setup_;
  // What a group keeps of each record: a record itself is good only until the next line.
  struct count {
    std::string value;
    std::optional<double> event_runtime;
  };
  std::vector<count> group_;
  std::optional<double> group_time_;
  double previous_end_ = 0;
  int index_ = 0;
  int measured_ = 0;
  std::vector<std::string> messages_;
};

}  // namespace fabric
