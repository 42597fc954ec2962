// Where the reports of both programs go: every table, tree, block and message line is written
// through a sink, so that one place decides between the console and the output file the run
// holds open, and one place keeps pieces whole.
//
// A piece is written with a single call and flushed: pieces written by several threads never
// interleave inside one another (the output file serialises its writers, the console is written
// with one call per piece). A failed console write asks the run to stop as a SIGPIPE would
// (see write_console); a failed write to the output file throws output_error once.
//
// A sink refers to its console stream and output file; both must outlive it. It is cheap to
// copy and to make.
#pragma once

#include <iostream>
#include <string>
#include <string_view>

#include "outside_tools/output_file.h"

namespace outside {

class report_sink {
 public:
  // The console is standard output unless a stream of its own is given (a test captures what
  // a report prints this way); no file: the report goes to the console.
  explicit report_sink(std::ostream& console = std::cout, output_file* file = nullptr)
      : console_(&console), file_(file) {}

  // A finished piece of the report: to the held-open file when there is one, else to the
  // console.
  void report(std::string_view piece) const;
  // A piece for the console whatever the report goes to: error lines, warnings, notes.
  void console(std::string_view piece) const;
  // Several lines for the console as one piece, each followed by a line end.
  template <typename Lines>
  void console_lines(const Lines& lines) const {
    std::string text;
    for (const auto& line : lines) {
      text += line;
      text += '\n';
    }
    if (!text.empty()) console(text);
  }

  bool to_file() const { return file_ != nullptr; }
  // The same console with `file` (none: the console) for the report.
  report_sink with_file(output_file* file) const { return report_sink(*console_, file); }

 private:
  std::ostream* console_;
  output_file* file_;
};

}  // namespace outside
