#include "outside_tools/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "outside_tools/sys_error.h"

namespace outside {

std::optional<run_lock> run_lock::try_take(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw sys_error(errno, path);
  // The file is truncated and written below: it must be our own and have no other name, or a
  // link planted in a shared directory would let us overwrite whatever it points to.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw sys_error(errno, path);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) throw sys_error(EPERM, path);

  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) throw sys_error(errno, path);
  }
  // The holder's id, for the message of a run that is refused. Written only once we hold the
  // lock, so it never names a run that lost the race.
  std::string id = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0) throw sys_error(errno, path);
  if (::pwrite(fd.get(), id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) throw sys_error(errno, path);
  return run_lock(std::move(fd));
}

std::optional<pid_t> run_lock::holder(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  char buffer[32];
  ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  const char* end = buffer + n;
  pid_t pid = 0;
  auto [stop, ec] = std::from_chars(buffer, end, pid);
  // The holder may be between truncating and writing: a part of a line is no id.
  if (ec != std::errc() || stop == end || *stop != '\n' || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace outside
