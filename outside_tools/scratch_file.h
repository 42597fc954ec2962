// An unnamed file in memory that a child process writes one of its streams into, to be read
// once the child has ended. Unlike a pipe it never fills up, so a child whose other stream we
// read line by line cannot stall on this one, and no thread is needed to drain it.
//
// The file has no name in any directory: nobody else can open, replace or remove it, and it
// is gone when the last descriptor on it is closed. The descriptor is close-on-exec; a child
// gets it only where spawn_options place it (for example err = stream_mode::fd, err_fd = fd()).
#pragma once

#include <string>
#include <utility>

#include "outside_tools/unique_fd.h"

namespace outside {

class scratch_file {
 public:
  // A new, empty file; `label` names it in /proc/<pid>/fd and in the failure. Throws sys_error.
  static scratch_file make(const std::string& label);

  int fd() const { return fd_.get(); }
  // Everything written into the file so far, from its start. Throws sys_error.
  std::string contents() const;

 private:
  scratch_file(unique_fd fd, std::string label) : fd_(std::move(fd)), label_(std::move(label)) {}
  unique_fd fd_;
  std::string label_;
};

}  // namespace outside
