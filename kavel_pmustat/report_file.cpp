/*
 * Appends text through one descriptor, opened by the first append and reused by later ones.
 */
#include "kavel_pmustat/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "outside_tools/fd_io.h"
#include "outside_tools/sys_error.h"

namespace pmustat {

report_file::report_file(std::string path) : path_(std::move(path)) {}

void report_file::append(std::string_view text) const {
  // Taken before the descriptor is tested, so two first appends cannot both open the file.
  std::lock_guard<std::mutex> hold(mutex_);
  if (!fd_) {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_) throw outside::sys_error(errno, path_);
  }
  if (int err = outside::try_write_all(fd_.get(), text)) throw outside::sys_error(err, path_);
}

}  // namespace pmustat
