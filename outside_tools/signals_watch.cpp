// Signals turned into readable descriptors: a pipe a handler writes to, and the interrupt
// thread that reads SIGINT from a signalfd.
#include "outside_tools/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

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

// The handler may only touch this descriptor: writing one byte is async-signal-safe.
volatile sig_atomic_t g_signal_write_fd = -1;

extern "C" void note_signal(int) {
  int saved = errno;
  int fd = g_signal_write_fd;
  if (fd >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// The watch that exists, if any: a program has one at most.
std::atomic<interrupt_watch*> g_current_watch{nullptr};

}  // namespace

signal_pipe::signal_pipe(std::initializer_list<int> signals) : signals_(signals) {
  int fds[2];
  // Non-blocking at both ends: a full pipe makes the handler's write fail instead of hanging, and
  // an empty one ends take()'s loop.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw sys_error(errno, "pipe");
  read_end_.reset(fds[0]);
  write_end_.reset(fds[1]);
  // Set before the first handler goes in, so a signal arriving right after sigaction() already
  // finds the pipe.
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
  // The old actions go back first, while the pipe is still open: the members close it only after
  // this body.
  for (size_t i = 0; i < signals_.size(); ++i) {
    ::sigaction(signals_[i], &previous_[i], nullptr);
  }
  g_signal_write_fd = -1;
}

// Signals merge: 70 waiting bytes are read as 64 and then 6, and give a single true.
bool signal_pipe::take() {
  bool any = false;
  char buf[64];
  for (;;) {
    if (read_some(read_end_.get(), buf, sizeof buf) <= 0) return any;  // -EAGAIN: emptied
    any = true;
  }
}

interrupt_watch::interrupt_watch(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
  sigset_t s = interrupt_set(), old;
  // Blocked before the thread starts, which inherits the mask; an unblocked SIGINT would take its
  // normal action instead of waiting for the signalfd.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &s, &old); rc != 0) throw sys_error(rc, "SIGINT");
  was_blocked_ = sigismember(&old, SIGINT) == 1;
  signal_fd_.reset(::signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd_) throw sys_error(errno, "signalfd");
  stop_fd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_fd_) throw sys_error(errno, "eventfd");
  thread_ = std::thread([this] { loop(); });
  g_current_watch.store(this);
}

interrupt_watch::~interrupt_watch() {
  // An eventfd takes eight bytes; loop() never reads them, so the stop stays readable until it is
  // seen.
  std::uint64_t one = 1;
  ssize_t ignored = ::write(stop_fd_.get(), &one, sizeof one);
  (void)ignored;
  if (thread_.joinable()) thread_.join();
  g_current_watch.store(nullptr);
  // Takes an interrupt that came after the thread's last look; left pending, it would be delivered
  // as an ordinary signal by the unblocking below.
  answer_waiting();
  if (!was_blocked_) {
    sigset_t s = interrupt_set();
    ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  }
}

void interrupt_watch::settle() {
  if (auto* watch = g_current_watch.load()) watch->answer_waiting();
}

void interrupt_watch::answer_waiting() {
  // Held across the callback, so a settle() that finds the thread inside on_interrupt_ waits for
  // it to finish. The callback must not call settle() itself: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(answering_);
  signalfd_siginfo info;
  while (read_some(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) on_interrupt_();
}

void interrupt_watch::loop() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // An interrupt first: one that came with the stop is still answered.
    if (fds[0].revents) answer_waiting();
    if (fds[1].revents) return;
  }
}

}  // namespace outside
