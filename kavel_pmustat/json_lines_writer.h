// The JSON lines of the counter report (collect -json): every table row and every node of a
// breakdown tree as a JSON line of its own, in the form and units json_rows.h describes, each
// stamped with the host and the time it was written. Each table and tree is one piece, written with one call to the
// run's output file (standard output with "-json -"), else the console. A failed write to the
// output file throws outside::output_error.
#pragma once

#include <string>
#include <utility>

#include "kavel_pmustat/report_writer.h"
#include "outside_tools/report_sink.h"

namespace pmustat {

class json_lines_writer : public report_writer {
 public:
  // `sink` refers to the run's console and output file, which outlive the writer; `host` is
  // the name every line carries.
  json_lines_writer(outside::report_sink sink, std::string host) : sink_(sink), host_(std::move(host)) {}

  void table(const reader_setup& setup, const report_table& table) override;
  void tree(const reader_setup& setup, const report_tree& tree) override;

 private:
  outside::report_sink sink_;
  std::string host_;
};

}  // namespace pmustat
