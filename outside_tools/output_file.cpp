#include "outside_tools/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "outside_tools/fd_io.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/signals.h"
#include "outside_tools/unique_fd.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace outside {

output_error::output_error(int err, const std::string& path, std::string reason)
    : sys_error(err, path), path_(path), reason_(std::move(reason)) {}

output_error output_error::link_at(const std::string& path) {
  output_error e(ELOOP, path, "");
  e.link_ = true;
  return e;
}

std::string output_error::error_line() const {
  if (link_) return "ERROR: " + support::shown_text(path_) + " is a symbolic link; refusing to write through it.";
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
    if (err == ELOOP && (flags & O_NOFOLLOW)) throw output_error::link_at(path);
    if (err != ENXIO) throw output_error(err, path, errno_text(err));
    throw_if_stopped();
    if (std::chrono::steady_clock::now() >= deadline)
      throw output_error(ENXIO, path, "no reader opened it within a second");
    pause_unless_stopped(std::chrono::milliseconds(20));
    throw_if_stopped();
  }
}

// What a whole output's temporary file is called beside `base`: a marker of our own before the
// random part, so that a leftover of a killed run is told apart from any file of the user's.
constexpr std::string_view temporary_marker = ".kavel-";
constexpr size_t random_length = 6;  // the X's of mkostemp

std::string temporary_prefix(const std::string& base) { return "." + base + std::string(temporary_marker); }

bool is_random_part(std::string_view s) {
  return s.size() == random_length && std::ranges::all_of(s, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Removes the temporary files that runs killed before their rename left beside `target`: only
// names of exactly our pattern for that target, plain files of our own with no other name,
// whose writer has gone (a live writer holds its file's lock, so a run writing the same
// target meanwhile keeps its file). Best effort: what cannot be checked stays.
void remove_leftovers(const std::string& dir, const std::string& base) {
  const std::string prefix = temporary_prefix(base);
  unique_fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return;
  int scan_fd = ::dup(dfd.get());
  if (scan_fd < 0) return;
  DIR* listing = ::fdopendir(scan_fd);
  if (listing == nullptr) {
    ::close(scan_fd);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view n(e->d_name);
    if (n.size() == prefix.size() + random_length && n.starts_with(prefix) && is_random_part(n.substr(prefix.size())))
      found.emplace_back(n);
  }
  ::closedir(listing);
  for (const auto& n : found) {
    unique_fd fd(::openat(dfd.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file checked: the name was not swapped for another meanwhile.
    struct stat named {};
    if (::fstatat(dfd.get(), n.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
      continue;
    ::unlinkat(dfd.get(), n.c_str(), 0);
  }
}

// Once per target and process: an output rewritten every interval looks only the first time.
void remove_leftovers_once(const std::string& dir, const std::string& base) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (!swept.insert(dir + "/" + base).second) return;
  }
  remove_leftovers(dir, base);
}

// A temporary file beside the target, locked for as long as it lives so that no other run
// takes it for a leftover. One that such a run removed between its creation and the lock is
// made again.
unique_fd make_temporary(const std::string& dir, const std::string& base, std::string& name, const std::string& path) {
  for (;;) {
    std::string pattern = dir + "/" + temporary_prefix(base) + std::string(random_length, 'X');
    unique_fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) {
      int err = errno;
      throw output_error(err, path, errno_text(err));
    }
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &st) == 0 && st.st_nlink == 0) continue;
    name = pattern;
    return fd;
  }
}

// A regular file another user owns in a directory where others may not replace what is not
// theirs (the sticky bit): the kind of file a user plants for root to write into.
bool foreign_in_sticky_directory(const struct stat& file, const std::string& dir) {
  if (!S_ISREG(file.st_mode) || file.st_uid == ::geteuid()) return false;
  struct stat d {};
  if (::stat(dir.c_str(), &d) != 0) return false;
  return (d.st_mode & S_ISVTX) != 0 && file.st_uid != d.st_uid;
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
  const std::string dir = directory_of(path);

  // The name itself, never what it points at: a link there is refused by a stream and by our
  // own names, and replaced by a whole output of a name the user gave; no name is resolved
  // before it is opened.
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  bool link = exists && S_ISLNK(st.st_mode);
  if (link && (how == shape::stream || kind != name::given)) throw output_error::link_at(path);
  if (exists && S_ISDIR(st.st_mode)) throw output_error(EISDIR, path, errno_text(EISDIR));

  bool direct = how == shape::stream || (exists && !link && is_special(st.st_mode));
  if (direct) {
    // Appending: a fabric tool writes its own rows into the same file between our pieces.
    // Emptied only once the file is known to be one we may write, so a refused one is untouched.
    s->fd = open_without_blocking(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
    struct stat opened {};
    if (::fstat(s->fd.get(), &opened) != 0) s->fail(errno);
    if (foreign_in_sticky_directory(opened, dir))
      throw output_error(EPERM, path, "it belongs to another user of a shared directory; refusing to write it");
    if (S_ISREG(opened.st_mode) && ::ftruncate(s->fd.get(), 0) != 0) s->fail(errno);
  } else {
    // A temporary name beside the target, so the rename stays within one file system; it
    // replaces the name, so the file is ours whoever owned what stood there.
    const std::string base = base_of(path);
    remove_leftovers_once(dir, base);
    s->fd = make_temporary(dir, base, s->temporary, path);
    // An earlier file of ours keeps its permissions (never its set-id bits); a new one, or
    // one replacing another user's file or a link, gets what creating it by name would give.
    bool ours = exists && !link && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    mode_t mode = kind == name::published ? 0644 : ours ? (st.st_mode & 0777) : (0666 & ~current_umask());
    if (::fchmod(s->fd.get(), mode) != 0) s->fail(errno);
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

void output_file::check_whole(const std::string& path, name kind) {
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode) && kind != name::given) throw output_error::link_at(path);
  if (exists && S_ISDIR(st.st_mode)) throw output_error(EISDIR, path, errno_text(EISDIR));
  // A FIFO or a device is written directly, and a FIFO is not opened before its reader comes.
  if (exists && is_special(st.st_mode)) return;
  if (::access(directory_of(path).c_str(), W_OK | X_OK) != 0) {
    int err = errno;
    throw output_error(err, path, errno_text(err));
  }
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
