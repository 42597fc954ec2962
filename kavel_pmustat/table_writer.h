// The text formats of the counter report: text tables, or CSV blocks (collect -csv), and the
// breakdown tree laid out as text. Counts and rates of a text table show in the compact unit
// form ("6000 M", unit_format); CSV keeps the plain numbers.
//
// Where a piece goes: to the run's output file when it has one (a text table under its title,
// "\n<metric>:\n" or "<kind>:\n"), else to the console, a text table followed by an empty line.
// Each table and tree is one piece, written with one call, so reports of several readers never
// interleave inside one. A failed write to the output file throws outside::output_error.
#pragma once

#include "kavel_pmustat/report_writer.h"
#include "outside_tools/report_sink.h"

namespace pmustat {

class table_writer : public report_writer {
 public:
  // `sink` refers to the run's console and output file, which outlive the writer.
  table_writer(outside::report_sink sink, bool csv) : sink_(sink), csv_(csv) {}

  void table(const reader_setup& setup, const report_table& table) override;
  void tree(const reader_setup& setup, const report_tree& tree) override;

 private:
  outside::report_sink sink_;
  bool csv_;
};

}  // namespace pmustat
