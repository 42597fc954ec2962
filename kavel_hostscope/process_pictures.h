// The samples of the process monitor kept for its picture (-svg): per report kind, per process
// and per numeric column, one double per sample (a fixed number of bytes per value), drawn at
// the end of the run as lines over time, one per process, one panel per column, the kinds in
// their fixed order (CPU %, memory, I/O, context switches).
//
// A sample is a row of the sampler as the tables show it: its time ("HH:MM:SS", 24-hour, as the
// sampler writes it under the C locale), UID, PID, the values (a "%" or a size suffix K, M, G, T
// read as the number it stands for, sizes in powers of 1024), the command last. Samples of one
// kind with the same time belong to one interval; a time earlier than the one before is the
// next day. A process is its PID and command. A panel shows the kMaxLines processes with the
// largest mean of its column.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/svg_plot.h"

class process_pictures {
 public:
  static constexpr size_t kMaxLines = 10;

  // One row of report kind `kind` under `header` (the table's header). A row whose time is no
  // time is left out; a value that is no number is kept as no value.
  void add_row(const std::string& kind, const std::vector<std::string>& header, const std::vector<std::string>& row);

  // The page with every kind's panels.
  std::string draw(const support::svg::page& page) const;

 private:
  struct kind_store {
    std::vector<std::string> columns;  // names of the numeric columns
    std::vector<size_t> column_at;     // each one's position in a row
    std::vector<double> times;         // seconds from the first sample of the run
    std::vector<std::string> processes;
    std::map<std::string, size_t> index;
    // per process, per sample, per column
    std::vector<std::vector<double>> values;
  };
  // Seconds of a sample's time on the run's clock (days counted from the first sample).
  double seconds_of(double time_of_day);

  std::map<std::string, kind_store> kinds_;
  double first_ = -1, last_ = -1, days_ = 0;
};
