#include "outside_tools/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "outside_tools/fd_io.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/signals.h"
#include "outside_tools/unique_fd.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace outside {

output_error::output_error(int err, const std::string& path, std::string reason)
    : sys_error(err, path), path_(path), reason_(std::move(reason)) {}

std::string output_error::error_line() const {
  return "ERROR: cannot write '" + support::shown_text(path_) + "': " + reason_;
}

namespace {

// How long a FIFO may take to find its reader before the output is refused.
constexpr std::chrono::milliseconds reader_wait{1000};

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The process's umask, read without changing it: umask() would change it for every thread.
mode_t current_umask() {
  if (auto status = read_file("/proc/self/status")) {
    auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      auto value = support::trim(std::string_view(*status).substr(at + 7, 12), support::white_space);
      value = value.substr(0, value.find('\n'));
      char* end = nullptr;
      std::string digits(value);
      long mask = std::strtol(digits.c_str(), &end, 8);
      if (end != digits.c_str()) return static_cast<mode_t>(mask & 0777);
    }
  }
  return 022;
}

// Opens without blocking, so that a FIFO never holds the program in open(): one without a
// reader is tried again until a reader comes, the wait runs out or a stop is asked for.
unique_fd open_without_blocking(const std::string& path, int flags) {
  auto deadline = std::chrono::steady_clock::now() + reader_wait;
  for (;;) {
    unique_fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd) return fd;
    int err = errno;
    if (err == ELOOP && (flags & O_NOFOLLOW)) throw sys_error(ELOOP, path);
    if (err != ENXIO) throw output_error(err, path, errno_text(err));
    throw_if_stopped();
    if (std::chrono::steady_clock::now() >= deadline)
      throw output_error(ENXIO, path, "no reader opened it within a second");
    pause_unless_stopped(std::chrono::milliseconds(20));
    throw_if_stopped();
  }
}

bool is_special(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode); }

}  // namespace

struct output_file::state {
  std::string path;       // as named, for messages
  std::string target;     // what a whole output replaces
  std::string temporary;  // a whole output's temporary name until it is renamed or removed
  unique_fd fd;
  bool failed = false;
  bool ended = false;
  bool standard = false;  // standard output: a reader gone is the console's end, not an error
  std::mutex mutex;

  ~state() {
    fd.reset();
    if (!temporary.empty()) ::unlink(temporary.c_str());
  }

  [[noreturn]] void fail(int err) {
    failed = true;
    ended = true;
    fd.reset();
    if (!temporary.empty()) {
      ::unlink(temporary.c_str());
      temporary.clear();
    }
    throw output_error(err, path, errno_text(err));
  }
};

output_file::output_file(std::unique_ptr<state> s) : s_(std::move(s)) {}
output_file::output_file(output_file&&) noexcept = default;
output_file& output_file::operator=(output_file&&) noexcept = default;
output_file::~output_file() = default;

output_file output_file::open(const std::string& path, shape how, name kind) {
  auto s = std::make_unique<state>();
  s->path = path;
  s->target = path;
  int no_follow = kind != name::given ? O_NOFOLLOW : 0;

  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  bool dangling_link = false;
  if (exists && S_ISLNK(st.st_mode)) {
    if (no_follow) throw sys_error(ELOOP, path);
    // The user named a link: the file it points at is the output, and the link stays.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) {
      s->target = resolved;
      exists = ::stat(resolved, &st) == 0;
    } else {
      // Its file does not exist yet: created through the link, as a plain open would.
      exists = false;
      dangling_link = true;
    }
  }

  bool direct = how == shape::stream || dangling_link || (exists && !S_ISREG(st.st_mode));
  if (direct) {
    // Appending: a fabric tool writes its own rows into the same file between our pieces.
    s->fd = open_without_blocking(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | no_follow);
  } else {
    // A temporary name beside the target, so the rename stays within one file system.
    std::string pattern = directory_of(s->target) + "/." + base_of(s->target) + ".XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      throw output_error(err, path, errno_text(err));
    }
    s->fd.reset(fd);
    s->temporary = pattern;
    // The file that replaces the target keeps its mode and owner; a new one gets what
    // creating it by name would have given it.
    mode_t mode = kind == name::published ? 0644 : exists ? (st.st_mode & 0777) : (0666 & ~current_umask());
    if (::fchmod(fd, mode) != 0) s->fail(errno);
    if (exists && ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) s->fail(errno);
  }

  struct stat opened {};
  if (::fstat(s->fd.get(), &opened) != 0) s->fail(errno);
  // A directory opens for reading only, so open() refused it above; a regular file never
  // blocks, and the flag stays for the others, whose writes wait for room with the stop in view.
  if (!is_special(opened.st_mode)) {
    int flags = ::fcntl(s->fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(s->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return output_file(std::move(s));
}

output_file output_file::standard_output() {
  auto s = std::make_unique<state>();
  s->path = s->target = "standard output";
  s->standard = true;
  // A descriptor of our own, so that closing the output never closes standard output itself.
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    int err = errno;
    throw output_error(err, s->path, errno_text(err));
  }
  s->fd.reset(fd);
  return output_file(std::move(s));
}

output_file output_file::open_or_standard_output(const std::string& path, shape how) {
  return path == "-" ? standard_output() : open(path, how);
}

bool output_file::write(std::string_view text) {
  std::lock_guard<std::mutex> hold(s_->mutex);
  if (s_->ended) return false;
  int err = try_write_all_unless(s_->fd.get(), text, stop_fd());
  if (err == ECANCELED) {
    // The run is stopping: what was written stays, nothing more is.
    s_->ended = true;
    return false;
  }
  if (err == EPIPE && s_->standard) {
    // As on the console: the reader of standard output has gone, so the run stops as a
    // SIGPIPE would have stopped it.
    s_->ended = true;
    request_stop(SIGPIPE);
    return false;
  }
  if (err != 0) s_->fail(err);
  return true;
}

void output_file::commit() {
  std::lock_guard<std::mutex> hold(s_->mutex);
  if (s_->failed || !s_->fd) return;
  s_->ended = true;
  if (!s_->temporary.empty() && ::fsync(s_->fd.get()) != 0) s_->fail(errno);
  // A full disk or a network file system may report a lost write only at close.
  if (::close(s_->fd.release()) != 0) s_->fail(errno);
  if (s_->temporary.empty()) return;
  if (::rename(s_->temporary.c_str(), s_->target.c_str()) != 0) s_->fail(errno);
  s_->temporary.clear();
}

bool output_file::failed() const {
  std::lock_guard<std::mutex> hold(s_->mutex);
  return s_->failed;
}

const std::string& output_file::path() const { return s_->path; }

}  // namespace outside
