#include "kavel_pmustat/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "outside_tools/sys_error.h"

namespace pmustat {

report_file::report_file(std::string path) : path_(std::move(path)) {}

void report_file::append(std::string_view text) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!fd_) {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_) throw outside::sys_error(errno, path_);
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw outside::sys_error(errno, path_);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace pmustat
