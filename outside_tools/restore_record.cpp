#include "outside_tools/restore_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "outside_tools/fd_io.h"
#include "outside_tools/host_root.h"
#include "outside_tools/sys_error.h"
#include "outside_tools/unique_fd.h"
#include "support/number_format.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace outside {

namespace {

constexpr std::string_view header = "kavel restore record";
// A record is four short lines; anything much larger was not written by us, and is not read
// whole into memory to find that out.
constexpr size_t largest_record = 4096;

bool is_setting_value(std::string_view v) { return v == "0" || v == "1"; }

// The directory that holds `path`, for the sync that makes a rename or an unlink durable.
std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Without it a crash of the host right after the rename could find neither name; a failure
// here loses only that durability, never the record, so it is not reported.
void sync_directory(const std::string& path) {
  unique_fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

restore_record::finding refused(std::string reason) {
  restore_record::finding f;
  f.what = restore_record::finding::kind::refused;
  f.reason = std::move(reason);
  return f;
}

// "holds 'x'": a value from the file, shown so that it cannot act on the terminal.
std::string quoted(std::string_view text) { return "'" + support::shown_text(text) + "'"; }

}  // namespace

restore_record::restore_record(std::string record_path, std::string setting, std::string shown_name)
    : path_(std::move(record_path)), setting_(std::move(setting)), shown_name_(std::move(shown_name)) {}

void restore_record::write(std::string_view original) const {
  if (!is_setting_value(original))
    throw std::invalid_argument("a restore record holds 0 or 1, not " + quoted(original));
  const std::string file = host_path(path_);
  const std::string temporary = file + ".new";
  std::string text = std::string(header) + "\npid " + std::to_string(::getpid()) + "\nsetting " + setting_ +
                     "\nvalue " + std::string(original) + "\n";

  // A leftover of a run killed while writing is ours to replace; O_EXCL after the unlink
  // makes sure the name is not a link that was planted meanwhile.
  ::unlink(temporary.c_str());
  unique_fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw sys_error(errno, path_);
  auto fail = [&](int err) {
    ::unlink(temporary.c_str());
    throw sys_error(err, path_);
  };
  // The umask can only take bits away, but the record must not be readable by others whatever
  // the mode of a file it replaces was.
  if (::fchmod(fd.get(), 0600) != 0) fail(errno);
  if (int err = try_write_all(fd.get(), text)) fail(err);
  if (::fsync(fd.get()) != 0) fail(errno);
  if (::close(fd.release()) != 0) fail(errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) fail(errno);
  sync_directory(file);
}

restore_record::finding restore_record::read() const {
  const std::string file = host_path(path_);
  unique_fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return refused("is a symbolic link");
    return refused("cannot be read (" + errno_text(errno) + ")");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return refused("cannot be read (" + errno_text(errno) + ")");
  if (!S_ISREG(st.st_mode)) return refused("is not a regular file");
  if (st.st_uid != ::geteuid()) return refused("belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return refused("may be written by other users");
  if (st.st_size > static_cast<off_t>(largest_record)) return refused("is too large to be a record");

  std::string text(largest_record, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t n = read_some(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) return refused("cannot be read (" + errno_text(static_cast<int>(-n)) + ")");
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == text.size()) return refused("is too large to be a record");
  }
  text.resize(got);

  // Exactly the four lines write() makes, in its order; anything else is no record of ours.
  std::vector<std::string_view> lines = support::split(text, '\n');
  if (lines.size() != 5 || !lines[4].empty() || lines[0] != header) return refused("is not a restore record");
  auto item = [&](size_t i, std::string_view key) -> std::optional<std::string_view> {
    std::string_view line = lines[i];
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') return std::nullopt;
    return line.substr(key.size() + 1);
  };
  auto pid_text = item(1, "pid");
  auto setting = item(2, "setting");
  auto value = item(3, "value");
  if (!pid_text || !setting || !value) return refused("is not a restore record");
  auto pid = support::parse_whole(*pid_text);
  if (!pid || *pid <= 0 || *pid != static_cast<pid_t>(*pid)) return refused("names no process id");
  if (*setting != setting_) return refused("is a record of " + quoted(*setting) + ", not of " + setting_);
  if (!is_setting_value(*value)) return refused("holds the value " + quoted(*value) + ", not 0 or 1");

  finding f;
  f.what = finding::kind::record;
  f.pid = static_cast<pid_t>(*pid);
  f.value = std::string(*value);
  return f;
}

void restore_record::remove() const {
  const std::string file = host_path(path_);
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return;
    throw sys_error(errno, path_);
  }
  sync_directory(file);
}

std::optional<std::string> restore_record::recover(const std::function<void(const std::string&)>& write_back) const {
  finding f = read();
  switch (f.what) {
    case finding::kind::none:
      return std::nullopt;
    case finding::kind::refused:
      // Left in place it would be refused by every later run; the run now writes its own.
      try {
        remove();
      } catch (const sys_error&) {
        // A directory standing there, say: the record written later fails and says so.
      }
      return "WARNING: " + path_ + " " + f.reason + "; nothing was restored from it.";
    case finding::kind::record:
      break;
  }
  write_back(f.value);
  remove();
  return "NOTE: a previous run (pid " + std::to_string(f.pid) + ") ended without restoring " + shown_name_ +
         "; restored it to " + f.value + ".";
}

std::string restore_record::unkept_warning(const std::exception& failure) const {
  return "WARNING: cannot keep the record that restores " + shown_name_ + " after a crash (" +
         support::one_line(failure.what()) + "); the run goes on without it.";
}

}  // namespace outside
