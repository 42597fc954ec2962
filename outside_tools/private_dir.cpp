#include "outside_tools/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "outside_tools/environment.h"
#include "outside_tools/fd_io.h"
#include "outside_tools/host_root.h"
#include "outside_tools/sys_error.h"
#include "outside_tools/unique_fd.h"

namespace outside {

namespace {

// A note holds one path; anything much longer was not written by us.
constexpr size_t longest_note = 4096;
constexpr size_t mkdtemp_letters = 6;

// Whether `path` reads as a directory mkdtemp() made from "<parent>/<prefix>.XXXXXX".
bool has_our_name(const std::string& path, const std::string& prefix) {
  if (path.empty() || path.front() != '/') return false;
  std::string base = path.substr(path.rfind('/') + 1);
  if (base.size() != prefix.size() + 1 + mkdtemp_letters || base.compare(0, prefix.size(), prefix) != 0 ||
      base[prefix.size()] != '.')
    return false;
  for (size_t i = prefix.size() + 1; i < base.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    if (!std::isalnum(c)) return false;
  }
  return true;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  // remove_all removes a link, never what it points to.
  std::filesystem::remove_all(path, ec);
  if (ec) throw sys_error(ec.value(), path);
}

// The note, written whole under a temporary name and renamed, so a reader finds either no
// note or a complete one.
void write_note(const std::string& note, const std::string& text) {
  const std::string file = host_path(note);
  const std::string temporary = file + ".new";
  ::unlink(temporary.c_str());
  unique_fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw sys_error(errno, note);
  int err = try_write_all(fd.get(), text);
  if (err == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    throw sys_error(err, note);
  }
}

std::optional<std::string> read_note(const std::string& note) {
  unique_fd fd(::open(host_path(note).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::string text(longest_note, '\0');
  ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
  if (n <= 0 || static_cast<size_t>(n) == text.size()) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  if (text.back() != '\n') return std::nullopt;
  text.pop_back();
  return text;
}

void remove_note(const std::string& note) {
  if (note.empty()) return;
  if (::unlink(host_path(note).c_str()) != 0 && errno != ENOENT) throw sys_error(errno, note);
}

}  // namespace

std::string private_dir::temp_parent() {
  std::string dir = get_env("TMPDIR").value_or("");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir.front() != '/') return "/tmp";
  return dir;
}

private_dir private_dir::make(const std::string& prefix, const std::string& note) {
  std::string name = temp_parent() + "/" + prefix + "." + std::string(mkdtemp_letters, 'X');
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkdtemp makes the directory with mode 0700 whatever the umask, and never through a link.
  if (::mkdtemp(buffer.data()) == nullptr) throw sys_error(errno, name);
  private_dir dir(buffer.data(), std::string());
  if (!note.empty()) write_note(note, dir.path_ + "\n");
  dir.note_ = note;
  return dir;
}

std::optional<std::string> private_dir::remove_left_by_lost_run(const std::string& note, const std::string& prefix) {
  auto named = read_note(note);
  std::optional<std::string> removed;
  if (named && has_our_name(*named, prefix)) {
    struct stat st;
    // In a sticky directory nobody else can rename or remove a directory of ours, so the one
    // looked at here is the one removed.
    if (::lstat(named->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) == 0700) {
      remove_tree(*named);
      removed = *named;
    }
  }
  remove_note(note);
  return removed;
}

private_dir::private_dir(private_dir&& o) noexcept
    : path_(std::exchange(o.path_, std::string())), note_(std::exchange(o.note_, std::string())) {}

private_dir& private_dir::operator=(private_dir&& o) noexcept {
  if (this != &o) {
    try {
      remove();
    } catch (...) {
      // The directory stays behind, named in its note for the next run.
    }
    path_ = std::exchange(o.path_, std::string());
    note_ = std::exchange(o.note_, std::string());
  }
  return *this;
}

private_dir::~private_dir() {
  try {
    remove();
  } catch (...) {
    // Already leaving, possibly on a failure that will be reported: the note names what is
    // left, and the next run removes it.
  }
}

std::optional<std::uint64_t> private_dir::room() const {
  struct statvfs fs;
  if (path_.empty() || ::statvfs(path_.c_str(), &fs) != 0) return std::nullopt;
  std::uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  return blocks * fs.f_frsize;
}

void private_dir::remove() {
  if (path_.empty()) return;
  remove_tree(path_);
  path_.clear();
  remove_note(std::exchange(note_, std::string()));
}

}  // namespace outside
