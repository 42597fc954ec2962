#include "outside_tools/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "outside_tools/fd_io.h"

namespace outside {

namespace {

std::string seconds_text(double s) {
  char buf[64];
  if (std::floor(s) == s && s < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", s);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.3f", s);
  std::string t = buf;
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t;
}

}  // namespace

void progress_line(std::string_view line) {
  if (!::isatty(STDERR_FILENO)) return;
  std::string text(line);
  text += '\n';
  // One write, so the line is never torn by what the children print meanwhile; a terminal
  // that has gone away is no reason to fail the run.
  (void)write_all(STDERR_FILENO, text);
}

std::string recording_notice(std::optional<double> seconds, bool until_command) {
  bool known = seconds && std::isfinite(*seconds) && *seconds >= 0;
  std::string what;
  if (until_command)
    what = " until the command ends" + (known ? " (at most " + seconds_text(*seconds) + " s)" : std::string());
  else if (known)
    what = " " + seconds_text(*seconds) + " s";
  return "Recording" + what + ", Ctrl+C to stop early";
}

std::optional<std::string> analysis_notice(std::uintmax_t bytes) {
  constexpr std::uintmax_t large = 32u << 20;
  if (bytes < large) return std::nullopt;
  return "Analysing " + std::to_string((bytes + (1u << 19)) >> 20) + " MB of trace, this takes a while";
}

}  // namespace outside
