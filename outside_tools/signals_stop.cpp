// The run's stop: recording the signal that asked, waiting on it, and ending by it.
#include "outside_tools/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>

namespace outside {

namespace {

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// An eventfd that is written once and never read, so it stays readable for every poll().
std::atomic<int> g_stop_fd{-1};

extern "C" void on_stop_signal(int sig) { request_stop(sig); }

}  // namespace

void catch_stop_signals() {
  if (g_stop_fd.load() < 0) g_stop_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

void request_stop(int sig) noexcept {
  int saved = errno;
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, sig);
  int fd = g_stop_fd.load();
  if (fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

int stop_signal() noexcept { return g_stop_signal.load(); }

int stop_fd() noexcept { return g_stop_fd.load(); }

void throw_if_stopped() {
  if (int sig = stop_signal()) throw run_stopped{sig};
}

bool pause_unless_stopped(std::chrono::duration<double> d) {
  using namespace std::chrono;
  // Beyond a year is as good as forever, and keeps the clock arithmetic from overflowing.
  double seconds = std::isfinite(d.count()) ? std::min(d.count(), 365.0 * 24 * 3600) : 0.0;
  auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  for (;;) {
    if (stop_signal()) return false;
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return true;
    // poll() takes an int; long pauses are waited in pieces.
    pollfd p{stop_fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 3600 * 1000)));
  }
}

void write_console(std::ostream& out, std::string_view text) {
  // Reader threads share the console: write() leaves the stream's own state alone (operator<<
  // would reset its field width), so only the buffer is shared, and std::cout's is thread-safe.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) request_stop(SIGPIPE);
}

void wait_for_standard_output_reader() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  for (;;) {
    int unread = 0;
    if (::ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0 || unread == 0) return;
    // The write end of a pipe reports POLLERR once no reader is left; nothing tells of a read,
    // so the bytes left are looked at again every few milliseconds.
    struct pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {stop_fd(), POLLIN, 0}};
    int ready = ::poll(fds, stop_fd() >= 0 ? 2 : 1, 10);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      request_stop(SIGPIPE);
      return;
    }
    if (stop_signal() != 0) return;
  }
}

void end_if_stopped() {
  int sig = stop_signal();
  if (sig == 0) return;
  std::cout.flush();
  die_of(sig);
}

void die_of(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  ::raise(sig);
  // Only reached if the signal could not end the process.
  std::_Exit(128 + sig);
}

}  // namespace outside
