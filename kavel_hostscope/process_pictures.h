// The samples of the process monitor kept for its picture (-svg): per report kind, per process
// and per numeric column, one double per sample (a fixed number of bytes per value), drawn at
// the end of the run as lines over time, one per process: one panel per report kind in their
// fixed order (CPU %, memory, I/O, context switches), holding a small chart per column with the
// column's unit on its y axis (%, faults/s, KiB, KiB/s, clock ticks, switches/s).
//
// A sample is a row of the sampler as the tables show it: its time ("HH:MM:SS", 24-hour, as the
// sampler writes it under the C locale), UID, PID, the values (a "%" or a size suffix K, M, G, T
// read as the number it stands for, sizes in powers of 1024), the command last. Samples of one
// kind with the same time belong to one interval; a time earlier than the one before is the
// next day. A process is its PID and command.
//
// A panel draws the kMaxLines processes that rank highest in its kind (by the mean, over the
// samples a process has, of the kind's measure: %CPU, RSS, kB_rd/s + kB_wr/s, cswch/s +
// nvcswch/s; all columns where the header has none of them), and says how many it leaves out,
// naming them in the note's tooltip. A process keeps one line style (colour and dash) in every
// chart of the page: the processes drawn anywhere are given the styles in the order they first
// appeared in the run.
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
  // The processes of a kind to draw, highest rank first, and those left out.
  struct chosen {
    std::vector<size_t> drawn, left_out;
  };
  static chosen choose(const std::string& kind, const kind_store& k);
  // Seconds of a sample's time on the run's clock (days counted from the first sample).
  double seconds_of(double time_of_day);

  std::map<std::string, kind_store> kinds_;
  std::map<std::string, size_t> first_seen_;  // per process, its place in the run's order
  double first_ = -1, last_ = -1, days_ = 0;
};
