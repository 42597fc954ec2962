/*
 * Moves whole files between disk and strings, and tests or lists what stands at a path. Calls that
 * take a kernel path pass it through host_path first, and most then reuse the plain calls. The
 * optional and throwing readers, except read_regular_file, meet in read_with_errno, which hands
 * the errno back so that each caller can drop it or throw it under the name it prefers. No state
 * is kept between calls.
 */
#include "outside_tools/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "outside_tools/fd_io.h"
#include "outside_tools/host_root.h"
#include "outside_tools/output_file.h"
#include "outside_tools/sys_error.h"
#include "outside_tools/unique_fd.h"

namespace outside {

namespace {

// On failure err holds the errno and whatever was read so far is dropped; on success err is left
// untouched, so callers must test the optional, not err.
std::optional<std::string> read_with_errno(const std::string& path, int& err) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    // Reading goes on until 0 bytes come back instead of trusting a size from fstat, because many
    // files under /proc report a size of 0.
    ssize_t n = read_some(fd.get(), buf, sizeof buf);
    if (n < 0) {
      err = static_cast<int>(-n);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  int err = 0;
  return read_with_errno(path, err);
}

std::string read_file_or_throw(const std::string& path) {
  int err = 0;
  auto content = read_with_errno(path, err);
  if (!content) throw sys_error(err, path);
  return *content;
}

void write_file_or_throw(const std::string& path, std::string_view content) {
  auto out = output_file::open(path, output_file::shape::whole);
  out.write(content);
  out.commit();
}

regular_file read_regular_file(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw sys_error(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw sys_error(errno, path);
  regular_file file;
  if (S_ISREG(st.st_mode)) {
    char buf[65536];
    for (;;) {
      ssize_t n = read_some(fd.get(), buf, sizeof buf);
      if (n < 0) throw sys_error(static_cast<int>(-n), path);
      if (n == 0) break;
      file.content.append(buf, static_cast<size_t>(n));
    }
  } else if (S_ISDIR(st.st_mode)) {
    // For everything but a regular file content stays empty, so other_kind is what tells a
    // directory from an empty file.
    file.other_kind = "a directory";
  } else if (S_ISFIFO(st.st_mode)) {
    file.other_kind = "a FIFO";
  } else if (S_ISSOCK(st.st_mode)) {
    file.other_kind = "a socket";
  } else {
    file.other_kind = "a device";
  }
  return file;
}

std::string chomp(std::string text) {
  // Takes off one line end at most: "a\n\n" becomes "a\n".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void append_file(const std::string& path, std::string_view text) {
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) throw sys_error(errno, path);
  if (int err = try_write_all(fd.get(), text)) throw sys_error(err, path);
  // A delayed write error (full disk on a network file system) shows only at close.
  if (::close(fd.release()) != 0) throw sys_error(errno, path);
}

void empty_file(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) throw sys_error(errno, path);
  // release() gives up ownership before the close, so the destructor cannot close the same number
  // again, and the result of close can still be checked.
  if (::close(fd.release()) != 0) throw sys_error(errno, path);
}

unique_fd open_output_file(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw sys_error(errno, path);
  return fd;
}

unique_fd open_output_file_no_follow(const std::string& path, bool truncate) {
  // Without O_TRUNC writing still starts at offset 0, so shorter new content leaves the tail of
  // the old behind.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  unique_fd fd(::open(path.c_str(), flags, 0666));
  if (!fd) throw sys_error(errno, path);
  return fd;
}

void write_setting(const std::string& path, const std::string& text) {
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) throw sys_error(errno, path);
  // The kernel reports a value it refuses as a failed write, for instance with EINVAL, so this is
  // where a bad setting surfaces.
  if (int err = try_write_all(fd.get(), text)) throw sys_error(err, path);
  if (::close(fd.release()) != 0) throw sys_error(errno, path);
}

bool path_exists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as missing, as does a path that may not be
  // searched.
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_kernel_file(std::string_view kernel_path) { return read_file(host_path(kernel_path)); }

std::string read_kernel_file_or_throw(std::string_view kernel_path) {
  int err = 0;
  // Not built on read_file_or_throw, whose error would name the path under the host root.
  auto content = read_with_errno(host_path(kernel_path), err);
  if (!content) throw sys_error(err, std::string(kernel_path));
  return *content;
}

void write_kernel_setting(std::string_view kernel_path, const std::string& text) {
  try {
    write_setting(host_path(kernel_path), text);
  } catch (const sys_error& e) {
    // The same failure, told in the host's own terms.
    throw sys_error(e.code(), std::string(kernel_path));
  }
}

bool kernel_path_exists(std::string_view kernel_path) { return path_exists(host_path(kernel_path)); }

std::vector<std::string> list_kernel_directory(std::string_view kernel_path) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(host_path(kernel_path).c_str()), &::closedir);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    // The name is copied into the vector because a later readdir may overwrite the entry.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace outside
