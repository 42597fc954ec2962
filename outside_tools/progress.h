// Progress lines for a person watching a long run at a terminal: one line as recording
// starts, one as a long analysis starts. They go to standard error and only when it is a
// terminal, so standard output carries the reports alone, byte for byte as without them, and
// a run whose error stream goes to a file or a pipe writes none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace outside {

// Writes line and a line end to standard error when standard error is a terminal.
void progress_line(std::string_view line);

// The line shown as recording starts:
//   seconds, no command:   "Recording 15 s, Ctrl+C to stop early"
//   command, no limit:     "Recording until the command ends, Ctrl+C to stop early"
//   command and a limit:   "Recording until the command ends (at most 60 s), Ctrl+C to stop early"
//   neither known:         "Recording, Ctrl+C to stop early"
// Seconds are written without a fractional part when whole, else with up to three decimals.
std::string recording_notice(std::optional<double> seconds, bool until_command);

// The line shown as the analysis of a trace of `bytes` starts, or nullopt when the trace is
// small enough to be analysed before anyone wonders (below 32 MiB).
std::optional<std::string> analysis_notice(std::uintmax_t bytes);

}  // namespace outside
