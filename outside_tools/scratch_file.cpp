#include "outside_tools/scratch_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "outside_tools/sys_error.h"

namespace outside {

scratch_file scratch_file::make(const std::string& label) {
  unique_fd fd(::memfd_create(label.c_str(), MFD_CLOEXEC));
  if (!fd) throw sys_error(errno, label);
  return scratch_file(std::move(fd), label);
}

std::string scratch_file::contents() const {
  std::string text;
  char chunk[65536];
  // pread from offset 0: the child's writes moved the shared file offset to the end.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd_.get(), chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_error(errno, label_);
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace outside
