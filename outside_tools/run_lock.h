// A lock that keeps two runs of a program apart while they use the same fixed files.
//
// The lock is an advisory flock() on a small file in a directory only root may write (/run), so
// no other user can create it first or hold it: flock() needs nothing but a descriptor, and a
// file anyone can open is a lock anyone can take. It is held by the
// open file: run_lock releases it when it is destroyed, and the kernel releases it when the
// process ends in any way (a crash or SIGKILL included), so a stale lock never outlives its
// holder. The descriptor is close-on-exec, so children do not hold it on after the holder.
//
// The holder writes its process id into the file, so that a run refused at the door can name
// the run it waits for. The file itself stays in place after the run; only the lock goes.
//
// Usage:
//   auto lock = outside::run_lock::try_take("/run/my_program.lock");
//   if (!lock) { report outside::run_lock::holder(path) and stop; }
//   ... the guarded work; the lock goes with `lock` ...
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "outside_tools/unique_fd.h"

namespace outside {

class run_lock {
 public:
  // Takes the lock on the file at path without waiting, creating the file when missing
  // (mode 0600; a symbolic link at path is refused, never followed). Once taken, the file holds
  // our process id and a line end. nullopt when another process holds the lock. Throws
  // sys_error naming the path when the file cannot be opened (a missing directory, for one),
  // and with EPERM when it is not a regular file of its own that we own: in a directory that
  // others may write, such a file could be held by anyone, or be a link to a file we must not
  // overwrite.
  static std::optional<run_lock> try_take(const std::string& path);

  // The process id that the holder of the lock at path wrote, or nullopt when the file is
  // missing, empty (a holder that has not written it yet) or holds no process id.
  static std::optional<pid_t> holder(const std::string& path);

  run_lock(run_lock&&) noexcept = default;
  run_lock& operator=(run_lock&&) noexcept = default;
  run_lock(const run_lock&) = delete;
  run_lock& operator=(const run_lock&) = delete;
  // Releases the lock.
  ~run_lock() = default;

 private:
  explicit run_lock(unique_fd fd) : fd_(std::move(fd)) {}
  unique_fd fd_;
};

}  // namespace outside
