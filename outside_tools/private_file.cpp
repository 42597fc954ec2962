#include "outside_tools/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "outside_tools/sys_error.h"
#include "outside_tools/unique_fd.h"

namespace outside {

namespace {

// The file made, as the descriptor that made it sees it: no later change of the name can
// give us another file's identity.
struct made_file {
  unique_fd fd;
  struct stat st;
};

made_file make_private_file(const std::string& path) {
  remove_name(path);
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // O_EXCL fails when someone planted a new name between the unlink and the open: we report
  // it rather than write through it.
  if (!fd) throw sys_error(errno, path);
  // The umask may have narrowed the mode; it can only have removed bits, but make it exact.
  if (::fchmod(fd.get(), 0600) != 0) throw sys_error(errno, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw sys_error(errno, path);
  return {std::move(fd), st};
}

}  // namespace

void replace_with_private_file(const std::string& path) { make_private_file(path); }

void remove_name(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw sys_error(errno, path);
}

private_file private_file::create(const std::string& path) {
  made_file made = make_private_file(path);
  return private_file(path, std::move(made.fd), made.st.st_dev, made.st.st_ino);
}

private_file::private_file(private_file&& o) noexcept
    : path_(std::exchange(o.path_, std::string())), fd_(std::move(o.fd_)), dev_(o.dev_), ino_(o.ino_) {}

private_file& private_file::operator=(private_file&& o) noexcept {
  if (this != &o) {
    try {
      remove();
    } catch (...) {
      // The name stays behind; the file taken over matters more.
    }
    path_ = std::exchange(o.path_, std::string());
    fd_ = std::move(o.fd_);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

private_file::~private_file() {
  try {
    remove();
  } catch (...) {
    // Already leaving, possibly on a failure that will be reported: a name left behind is the
    // lesser harm, and the next run replaces it.
  }
}

private_file::look private_file::now() const {
  struct stat st;
  if (path_.empty() || ::lstat(path_.c_str(), &st) != 0) return {kind::missing, 0};
  // A regular file with our identity: a tool that wrote through the name kept our inode; one
  // that wrote a new file and renamed it over ours did not, and that file is not ours to judge.
  if (S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    return {kind::ours, static_cast<std::uint64_t>(st.st_size)};
  return {kind::other, 0};
}

void private_file::remove() {
  if (path_.empty()) return;
  if (now().what == kind::ours) remove_name(path_);
  path_.clear();
  fd_.reset();
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace outside
