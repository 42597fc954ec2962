// A child process whose merged output is gathered on a thread of its own while it runs, for a
// child whose output is shown only after it ends: however much it writes, it never waits on a
// full pipe.
//
// Threads: the reader thread touches only the output descriptor and the gathered text; the
// owner may call running(), interrupt() and wait_and_collect() from its own thread meanwhile.
//
// Ownership: the destructor stops reading and joins the reader. It neither signals nor waits
// for the process, so a child the program leaves running keeps running (once our end of the
// pipe is closed it sees a broken pipe if it writes on).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside_tools/child_process.h"
#include "outside_tools/unique_fd.h"

namespace outside {

class drained_child {
 public:
  // Starts argv with its standard output on a pipe (opts.out is forced to a pipe; standard
  // error follows opts.err, merged by default) and starts reading at once. Throws sys_error
  // when the program cannot be started.
  static std::unique_ptr<drained_child> start(const std::vector<std::string>& argv, spawn_options opts = {});

  drained_child(const drained_child&) = delete;
  drained_child& operator=(const drained_child&) = delete;
  ~drained_child();

  pid_t pid() const { return proc_.pid(); }
  bool running() const { return proc_.running(); }
  // SIGINT if the process is still there (see child_process::interrupt). True if sent.
  bool interrupt() const { return proc_.interrupt(); }

  // Waits for the process to end, then for the end of its output, and returns everything it
  // wrote. A descendant that still holds the pipe open after the child has ended gets `grace`
  // to finish; then what was read so far is returned and reading stops. Call once.
  std::string wait_and_collect(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
  // Exit status as child_process::wait() gives it; valid after wait_and_collect().
  std::optional<int> status() const { return status_; }

 private:
  drained_child() = default;
  void read_loop();
  void stop_reading();

  child_process proc_;
  unique_fd wake_;  // eventfd: a write tells the reader to stop
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::string text_;
  std::optional<int> status_;
};

}  // namespace outside
