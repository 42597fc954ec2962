// Ctrl+C handled in a thread of its own instead of a signal handler, so that the reaction
// may do anything a program does (print, start and wait for processes, end the program).
//
// While a watch exists SIGINT is blocked in the thread that created it and in every thread
// started afterwards (threads inherit the mask), and the watch thread takes each SIGINT from a
// signalfd and calls the callback there. Children started through child_process get an empty
// signal mask and default dispositions, so a Ctrl+C at the terminal still reaches them.
// Create the watch in the main thread before any other thread exists.
#pragma once

#include <functional>
#include <thread>

#include "outside_tools/unique_fd.h"

namespace outside {

class interrupt_watch {
 public:
  explicit interrupt_watch(std::function<void()> on_interrupt);
  // Stops and joins the watch thread, then unblocks SIGINT again.
  ~interrupt_watch();
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;

 private:
  void loop();

  std::function<void()> on_interrupt_;
  unique_fd signal_fd_;
  unique_fd stop_fd_;
  bool was_blocked_ = false;
  std::thread thread_;
};

}  // namespace outside
