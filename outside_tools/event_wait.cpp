/*
 * Lets a poll loop learn of signals: the handler writes a byte to a pipe whose descriptor sits in
 * a global, wait_readable() reports the read end as ready, and take() empties it. The constructor
 * sets that global before it installs the handler, and the destructor puts the old dispositions
 * back before it clears the global.
 */
#include "outside_tools/event_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "outside_tools/fd_io.h"
#include "outside_tools/sys_error.h"

namespace outside {

namespace {

// The handler may only touch this descriptor: writing one byte is async-signal-safe.
volatile sig_atomic_t g_signal_write_fd = -1;

extern "C" void note_signal(int) {
  // The interrupted code may be about to look at errno, so the write below must not change it.
  int saved = errno;
  int fd = g_signal_write_fd;
  if (fd >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

signal_pipe::signal_pipe(std::initializer_list<int> signals) : signals_(signals) {
  int fds[2];
  // Non-blocking at both ends: a full pipe cannot stall the handler, and take() can read until
  // nothing is left.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw sys_error(errno, "pipe");
  read_end_.reset(fds[0]);
  write_end_.reset(fds[1]);
  g_signal_write_fd = write_end_.get();
  for (int sig : signals_) {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    ::sigaction(sig, &action, &old);
    previous_.push_back(old);
  }
}

signal_pipe::~signal_pipe() {
  for (size_t i = 0; i < signals_.size(); ++i) {
    ::sigaction(signals_[i], &previous_[i], nullptr);
  }
  g_signal_write_fd = -1;
}

bool signal_pipe::take() {
  bool any = false;
  char buf[64];
  for (;;) {
    if (read_some(read_end_.get(), buf, sizeof buf) <= 0) return any;  // -EAGAIN: emptied
    any = true;
  }
}

std::vector<bool> wait_readable(const std::vector<int>& fds, int timeout_ms) {
  std::vector<pollfd> polled;
  for (int fd : fds)
    if (fd >= 0) polled.push_back({fd, POLLIN, 0});
  int n;
  do {
    n = ::poll(polled.data(), polled.size(), timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw sys_error(errno, "poll");
  std::vector<bool> ready(fds.size(), false);
  size_t k = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] < 0) continue;
    // k moves only past descriptors that were polled: for {5, -1, 7}, ready[2] comes from
    // polled[1].
    ready[i] = (polled[k++].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

}  // namespace outside
