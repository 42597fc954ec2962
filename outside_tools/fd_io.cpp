/*
 * Wraps pipe, read, write and poll so that interrupted reads, writes and waits are retried and
 * short writes are continued. The noexcept functions hand back errno values, which read_some()
 * negates to keep them apart from byte counts; the others throw sys_error.
 */
#include "outside_tools/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "outside_tools/sys_error.h"

namespace outside {

pipe_pair make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw sys_error(errno, "pipe");
  return {unique_fd(fds[0]), unique_fd(fds[1])};
}

ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int try_write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Nothing was written and no error was given, so looping on could spin forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Meant for a non-blocking fd: when it is full, this sleeps until there is room or stop_fd becomes
// readable. stop_fd is looked at only then, so data that fits at once is written even if a stop is
// pending. A negative stop_fd leaves only the wait for room.
int try_write_all_unless(int fd, std::string_view data, int stop_fd) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      int ready = ::poll(p, stop_fd >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno != EINTR) return errno;
      if (ready > 0 && stop_fd >= 0 && (p[1].revents & POLLIN)) return ECANCELED;
      continue;
    }
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool write_all(int fd, std::string_view data) {
  int err = try_write_all(fd, data);
  // A reader that has gone away is an ordinary outcome, told by false; it shows up as EPIPE only
  // where SIGPIPE does not end the process first.
  if (err == EPIPE) return false;
  if (err != 0) throw sys_error(err, "pipe");
  return true;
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
    ready[i] = (polled[k++].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

}  // namespace outside
