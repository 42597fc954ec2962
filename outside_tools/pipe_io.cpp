/*
 * Pushes a whole buffer into a descriptor, telling a vanished reader apart from other failures.
 */
#include "outside_tools/pipe_io.h"

#include <unistd.h>

#include <cerrno>

#include "outside_tools/sys_error.h"

namespace outside {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return false;
      throw sys_error(errno, "pipe");
    }
    // After a write takes 3 of 10 bytes, the other 7 go round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace outside
