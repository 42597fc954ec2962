// Console and error output shared by the analysers of kavel_hostscope: the error that ends
// the program, the Ctrl+C warning, and the two blocks the process monitor shows when it stops
// its children. Every analyser keeps an instance of its own, and writes its reports and
// messages through its sink.
#pragma once

#include <optional>
#include <string>

#include <signal.h>

#include "outside_tools/output_file.h"
#include "outside_tools/report_sink.h"

class lib_output {
 public:
  explicit lib_output(outside::report_sink sink = outside::report_sink()) : sink_(sink) {}

  // Where the analyser's reports and messages go: the console (a test may give a stream of its
  // own), or the output file for a report that has one.
  const outside::report_sink& sink() const { return sink_; }

  // Prints "ERROR: <text>" and ends the program by the orderly exit with status 1.
  [[noreturn]] void Error(const std::string& text) const;
  // The same for options that make no sense together: status 2, bad usage.
  [[noreturn]] void usage_error(const std::string& text) const;
  // Error for a value an option cannot take: "Invalid Input. (<option>: "<value>" <why>)", the
  // value shown as support::shown_text shows a name.
  [[noreturn]] void invalid_value(std::string_view option, std::string_view value, std::string_view why) const;
  // The value of a count-like option: a whole number from 1 to the largest int; anything else
  // ends the program through invalid_value.
  int positive_whole(std::string_view option, std::string_view value) const;

  // SIGINT handler: prints a line end, the warning line and an empty line, then returns so the
  // program goes on with what its children deliver. Only async-signal-safe calls.
  static void signal_handler(int signum, siginfo_t* info, void* context);
  // Installs signal_handler for SIGINT.
  static void install_signal_handler();

  // The system-call summary block. No text: nothing. Leading lines that mention "strace" are
  // skipped; when every line does, nothing is written. With an output file the block is
  // written to it ("Syscall Log=>", line end, the log without a final line end); otherwise it
  // is printed with an empty line after the header. A failed write throws output_error. In
  // both blocks the outside text is shown as support::shown_text shows a name (control
  // characters escaped, broken UTF-8 repaired), line by line, with its tabs and line ends kept.
  void output_syscall_process(const std::optional<std::string>& text, outside::output_file* output_file) const;

  // The command output block, always on the console.
  void output_target_process(const std::string& text) const;

 private:
  outside::report_sink sink_;
};
