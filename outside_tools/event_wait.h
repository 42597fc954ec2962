// Waiting on several things at once: output of children, their ends (child_process::
// process_fd) and signals turned into a readable descriptor.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <vector>

#include "outside_tools/unique_fd.h"

namespace outside {

// Turns the given signals into bytes on a close-on-exec pipe while it lives, so that a loop
// waiting with wait_readable() learns of them without doing work inside a signal handler.
// The previous dispositions come back at destruction. One instance at a time per program.
class signal_pipe {
 public:
  explicit signal_pipe(std::initializer_list<int> signals);
  ~signal_pipe();
  signal_pipe(const signal_pipe&) = delete;
  signal_pipe& operator=(const signal_pipe&) = delete;

  int fd() const { return read_end_.get(); }
  // Whether a signal arrived since the last call; empties the pipe.
  bool take();

 private:
  unique_fd read_end_, write_end_;
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
};

// Blocks until one of the descriptors is readable or has hung up (negative ones are
// skipped), or until timeout_ms passes (-1: no limit). Returns one flag per descriptor.
// A signal arriving meanwhile does not end the wait early unless it is one of a signal_pipe.
std::vector<bool> wait_readable(const std::vector<int>& fds, int timeout_ms = -1);

}  // namespace outside
