/*
 * Reports errors, a caught SIGINT and text captured from other programs. The error paths print to
 * the console and then throw support::orderly_exit, so control never returns to their caller;
 * positive_whole relies on this after each of its checks. Captured text goes through shown_block
 * before it reaches a sink, while the signal handler writes straight to a descriptor and returns
 * to the interrupted code.
 */
#include "kavel_hostscope/lib_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <vector>

#include "outside_tools/signals.h"
#include "support/number_format.h"
#include "support/orderly_exit.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace {

// A block of a tool's or a command's output made safe for the terminal: every piece between
// line breaks and tabs goes through shown_text, so escape sequences, lone carriage returns
// and broken UTF-8 cannot reach the terminal as they are, while the layout that a tab or a
// line end (also one written as "\r\n") gives the text stays.
std::string shown_block(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // After the last break find_first_of gives npos, which min turns into the size; start then
  // becomes size + 1 and ends the loop.
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find_first_of("\t\n", start), text.size());
    std::string_view piece = text.substr(start, end - start);
    // The "\r" must come off before shown_text and go back after it, so that "a\r\nb" keeps its
    // line end.
    bool crlf = end < text.size() && text[end] == '\n' && !piece.empty() && piece.back() == '\r';
    if (crlf) piece.remove_suffix(1);
    out += support::shown_text(piece);
    if (crlf) out += '\r';
    if (end < text.size()) out += text[end];
    start = end + 1;
  }
  return out;
}

}  // namespace

void lib_output::Error(const std::string& text) const {
  const support::orderly_exit error{support::status_failed, "ERROR: " + text};
  sink_.console(error.reason + "\n");
  throw error;
}

void lib_output::usage_error(const std::string& text) const {
  const support::orderly_exit error{support::status_usage, "ERROR: " + text};
  sink_.console(error.reason + "\n");
  throw error;
}

void lib_output::invalid_value(std::string_view option, std::string_view value, std::string_view why) const {
  Error("Invalid Input. (" + std::string(option) + ": \"" + support::shown_text(value) + "\" " + std::string(why) +
        ")");
}

int lib_output::positive_whole(std::string_view option, std::string_view value) const {
  constexpr int largest = std::numeric_limits<int>::max();
  auto n = support::parse_whole(value);
  if (!n) invalid_value(option, value, "is not a whole number");
  // Checked before the cast, so that the conversion to int cannot change the value: 0 is refused,
  // 1 passes.
  if (*n < 1 || *n > largest) invalid_value(option, value, "is not between 1 and " + std::to_string(largest));
  return static_cast<int>(*n);
}

void lib_output::signal_handler(int, siginfo_t*, void*) {
  static const char warning[] = "\nWARNING: Signal Catched! You have just type Ctrl+C!\n\n";
  // write() may change errno, which the interrupted code may be about to read.
  int saved = errno;
  ssize_t ignored = ::write(outside::console_fd(), warning, sizeof warning - 1);
  (void)ignored;
  errno = saved;
}

void lib_output::install_signal_handler() { outside::install_handler(SIGINT, &lib_output::signal_handler); }

void lib_output::output_syscall_process(const std::optional<std::string>& text,
                                        outside::output_file* output_file) const {
  if (!text) return;
  auto lines = support::split(support::trim(*text, support::white_space), '\n');
  size_t first = 0;
  while (first < lines.size() && lines[first].find("strace") != std::string_view::npos) ++first;
  if (first == lines.size()) return;
  std::string log = shown_block(support::join(std::span(lines).subspan(first), "\n"));
  const auto sink = sink_.with_file(output_file);
  sink.report(sink.to_file() ? "Syscall Log=>\n" + log : "Syscall Log=>\n\n" + log + "\n");
}

void lib_output::output_target_process(const std::string& text) const {
  sink_.console("Command Output =>\n\n" + shown_block(text) + "\n");
}
