#include "outside_tools/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "outside_tools/sys_error.h"
#include "outside_tools/unique_fd.h"

namespace outside {

void replace_with_private_file(const std::string& path) {
  remove_name(path);
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // O_EXCL fails when someone planted a new name between the unlink and the open: we report
  // it rather than write through it.
  if (!fd) throw sys_error(errno, path);
  // The umask may have narrowed the mode; it can only have removed bits, but make it exact.
  if (::fchmod(fd.get(), 0600) != 0) throw sys_error(errno, path);
}

void remove_name(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw sys_error(errno, path);
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace outside
