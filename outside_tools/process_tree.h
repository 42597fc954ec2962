// Processes that are not our own children, found through /proc and signalled without the
// risk of hitting an unrelated process that took a reused process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace outside {

// The parent process id in the text of /proc/<pid>/stat, or -1 when the text is malformed.
// The command name in parentheses may itself hold blanks and parentheses.
pid_t parent_in_stat(std::string_view stat_text);

// Ids of the processes whose parent is `parent`, in ascending order.
std::vector<pid_t> children_of(pid_t parent);

// Sends sig to pid only while it is still a child of `parent`: the process is pinned with a
// pidfd first and its parent checked afterwards, so a reused id is never signalled. True if sent.
bool signal_child_of(pid_t pid, pid_t parent, int sig);

// Sends sig to pid if /proc/<pid> exists, through a pidfd taken first. True if sent.
bool signal_existing(pid_t pid, int sig);

// Whether the /proc/<pid>/status text shows sig among the caught signals (its SigCgt mask);
// nullopt when the text has no readable mask.
std::optional<bool> catches_in_status(std::string_view status_text, int sig);

// Waits until pid catches sig (has a handler of its own for it) or has ended, polling /proc,
// but not past `deadline`. True when it catches the signal or is gone, false at the deadline.
// For a child that must be told to stop only once it can still report what it did.
bool await_handler(pid_t pid, int sig, std::chrono::steady_clock::time_point deadline);

}  // namespace outside
