/*
 * Turns SIGINT into a callback on a dedicated thread. The constructor blocks the signal, opens a
 * signalfd and an eventfd, and starts loop(), which polls both. The destructor writes to the
 * eventfd, joins the thread and only then unblocks the signal.
 */
#include "outside_tools/interrupt_watch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "outside_tools/fd_io.h"
#include "outside_tools/sys_error.h"

namespace outside {

namespace {

sigset_t interrupt_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  return s;
}

}  // namespace

interrupt_watch::interrupt_watch(std::function<void()> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
  sigset_t s = interrupt_set(), old;
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &s, &old); rc != 0) throw sys_error(rc, "SIGINT");
  // Remembered so that the destructor leaves SIGINT blocked for a thread that already had it
  // blocked.
  was_blocked_ = sigismember(&old, SIGINT) == 1;
  signal_fd_.reset(::signalfd(-1, &s, SFD_CLOEXEC));
  if (!signal_fd_) throw sys_error(errno, "signalfd");
  stop_fd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_fd_) throw sys_error(errno, "eventfd");
  // Started last: loop() uses both descriptors, and the new thread inherits the blocked mask.
  thread_ = std::thread([this] { loop(); });
}

interrupt_watch::~interrupt_watch() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(stop_fd_.get(), &one, sizeof one);
  (void)ignored;
  if (thread_.joinable()) thread_.join();
  if (!was_blocked_) {
    sigset_t s = interrupt_set();
    ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  }
}

void interrupt_watch::loop() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop is checked first, so when both descriptors are ready the loop ends without calling
    // back.
    if (fds[1].revents) return;
    if (fds[0].revents) {
      signalfd_siginfo info;
      if (read_some(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        on_interrupt_();
    }
  }
}

}  // namespace outside
