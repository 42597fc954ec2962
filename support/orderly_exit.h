// The one type of a run's errors: orderly_exit carries the message and the status the run ends
// with. Raised, it ends the program early: a part prints its message, then throws it, and only
// a program's entry catches it, runs its clean-up and returns the status. Returned, it is an
// error the run goes on past (outside::report_sink::error prints it and notes its status), and
// the entry ends with that status all the same. The status is never read from printed text.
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

// The status of the first error the run went on past (a reader that meets a value it cannot
// use ends only itself); 0 while there was none.
inline std::atomic<int> noted_status{0};

// Keeps the status of an error the run goes on past, unless an earlier one was kept.
inline void note_status(int status) {
  int none = 0;
  if (status != 0) noted_status.compare_exchange_strong(none, status, std::memory_order_relaxed);
}

// The status a run ends with that would end with `status`: a success becomes the status of an
// error it went on past.
inline int run_status(int status) { return status != 0 ? status : noted_status.load(std::memory_order_relaxed); }

}  // namespace support
