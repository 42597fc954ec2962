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
#include "support/orderly_exit.h"

namespace outside {

// The console of the process: standard output, or standard error once
// console_to_standard_error() was called. Sinks made without a stream of their own use it.
std::ostream& default_console();
// From now on messages go to standard error, for a run whose report is a machine-readable text
// on standard output: nothing else may land there. Call before any reader thread starts; the
// signal handlers' warnings follow too (console_fd()).
void console_to_standard_error();
// The descriptor of default_console(), for writers that must not use a stream (a handler).
int console_fd();

class report_sink {
 public:
  // The console is default_console() at the time of each write (so a sink made before the
  // command line was read follows console_to_standard_error()), unless a stream of its own is
  // given (a test captures what a report prints this way); no file: the report goes to the
  // console.
  report_sink() = default;
  explicit report_sink(std::ostream& console, output_file* file = nullptr) : console_(&console), file_(file) {}

  // A finished piece of the report: to the held-open file when there is one, else to the
  // console.
  void report(std::string_view piece) const;
  // A whole report into a file of its own: `file` (opened in the whole shape, or standard
  // output) gets the piece and is committed, so that a file is replaced only once the report is
  // complete and a failed run never leaves a cut one where a good one was. Throws output_error.
  void report_whole(output_file file, std::string_view piece) const;
  // The same into the file at `path`, opened in the whole shape. Throws output_error.
  void report_whole(const std::string& path, std::string_view piece) const;
  // A piece for the console whatever the report goes to: error lines, warnings, notes.
  void console(std::string_view piece) const;
  // An error the run goes on past: its message as a line on the console, and its status kept
  // for the end of the run (support::note_status).
  void error(const support::orderly_exit& e) const;
  // A piece for standard error whatever the console is: what the program says beside its
  // report where the report's reader must not find it (a worker nobody waits for, a step
  // whose tools write to the terminal, a warning for a table that stays empty). A failed
  // write is dropped: the report, not what is said beside it, decides whether the run goes on.
  void errors(std::string_view piece) const;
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
  report_sink with_file(output_file* file) const {
    report_sink s = *this;
    s.file_ = file;
    return s;
  }

 private:
  std::ostream& console_stream() const { return console_ ? *console_ : default_console(); }

  std::ostream* console_ = nullptr;  // none: default_console()
  output_file* file_ = nullptr;
};

}  // namespace outside
