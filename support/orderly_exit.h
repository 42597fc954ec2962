// The one way a program ends early: a Part prints its message, then throws orderly_exit.
// Only a program's entry catches it; the entry runs its clean-up and returns the status.
// Nothing below the entry calls exit().
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace support {

// Exit statuses both programs end with, so that a script can tell a failure from a success:
// 0 for success, status_failed for every run that printed an ERROR line or refused (a bad
// option value, the wrong processor, not root, a failed outside tool), status_usage for a
// command line the parser rejects, and 128 + N for a stop by signal N.
inline constexpr int status_failed = 1;
inline constexpr int status_usage = 2;

// The run ends in order: with `status`, for the `reason` that was printed as it was thrown (the
// refusal or error line, without its line end). The reason is empty for an end that tells none
// (help, the version line) and for one whose message was printed where the fault was met, by
// a part that went on until the run could end.
struct orderly_exit {
  int status = 0;
  std::string reason = {};
};

// Set by a message that says "ERROR: " where the run goes on (a reader that meets a value it
// cannot use ends only itself): the entry then ends the run with status_failed all the same.
inline std::atomic<bool> error_reported{false};

// Notes an error for the run's status when `text` is an ERROR line.
inline void note_if_error(std::string_view text) {
  if (text.substr(0, 6) == "ERROR:") error_reported.store(true, std::memory_order_relaxed);
}

}  // namespace support
