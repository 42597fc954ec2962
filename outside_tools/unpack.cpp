#include "outside_tools/unpack.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "outside_tools/child_process.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"
#include "outside_tools/unique_fd.h"

namespace outside {

namespace {

std::vector<std::string> unpack_command(const std::string& name) {
  if (name.ends_with(".zip")) return {"unzip", "-q", name};
  // Root's tar would give the files the owner recorded in the archive, who could then change
  // a program that root runs; unpacked files belong to us instead.
  return {"tar", "--no-same-owner", "-xzf", name};
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a working directory for the target `name` is called before the six characters that
// mkdtemp() fills in. The leading dot keeps it out of a plain listing of the tools.
std::string working_prefix(const std::string& name) { return "." + name + ".unpacking-"; }

// Only names of exactly our pattern are ever removed: the prefix and mkdtemp()'s six letters
// or digits.
bool is_working_name(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix) || entry.size() != prefix.size() + 6) return false;
  for (char c : entry.substr(prefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A link at the name is not followed: what we lock and remove is a directory itself.
unique_fd open_directory(const std::string& path) {
  return unique_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool take_lock(int fd, bool wait) {
  int rc;
  do rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Whether `path` still names the directory open at `fd`: the run that held its lock before us
// may have removed it meanwhile.
bool still_named(int fd, const std::string& path) {
  struct stat open_one, named;
  return ::fstat(fd, &open_one) == 0 && ::lstat(path.c_str(), &named) == 0 && open_one.st_dev == named.st_dev &&
         open_one.st_ino == named.st_ino;
}

// Nothing below is followed through a link, so a removal never leaves the working directory.
void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Removes the working directories for the target `name` in `parent` that no run or tool of a
// run holds any more: those of killed runs. One in use is waited for with `wait`, and left
// alone without it. Only directories of our own pattern that we own are looked at.
void remove_abandoned_work(const std::string& parent, const std::string& name, bool wait) {
  const std::string prefix = working_prefix(name);
  std::vector<std::string> found;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), &::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get()))
      if (is_working_name(entry->d_name, prefix)) found.emplace_back(entry->d_name);
  }
  for (const auto& entry : found) {
    const std::string path = parent + "/" + entry;
    unique_fd fd = open_directory(path);
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (take_lock(fd.get(), wait) && still_named(fd.get(), path)) remove_tree(path);
  }
}

// A fresh working directory beside the target, locked by us from its making to its removal.
// The destructor removes it with what is left in it, before the lock goes.
class working_directory {
 public:
  static std::optional<working_directory> make(const std::string& parent, const std::string& name) {
    // Between mkdtemp() and the lock, another run may take the new directory for a killed
    // run's and remove it; we then make another. Failing to make one at all ends the tries.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string path = parent + "/" + working_prefix(name) + "XXXXXX";
      if (!::mkdtemp(path.data())) return std::nullopt;
      unique_fd fd = open_directory(path);
      if (fd && take_lock(fd.get(), true) && still_named(fd.get(), path)) return working_directory(path, std::move(fd));
    }
    return std::nullopt;
  }

  working_directory(working_directory&&) noexcept = default;
  working_directory& operator=(working_directory&&) = delete;
  ~working_directory() {
    if (lock_) remove_tree(path_);
  }

  const std::string& path() const { return path_; }

  // Runs the tool holding the lock as well, so the directory stays in use while the tool
  // writes in it, even after a kill of ours. The descriptor is inheritable only while this
  // tool runs; the unpack comes before a run starts its other children, so none of them can
  // inherit it.
  // Whether the tool ran to a successful end: unzip's status 1 is a warning after a complete
  // unpack; an unknown status (a child reaped elsewhere) is taken as success.
  bool run_holding_lock(const std::vector<std::string>& argv, const spawn_options& o) const {
    ::fcntl(lock_.get(), F_SETFD, 0);
    std::optional<int> status = 127;
    try {
      status = run_and_wait(argv, o);
    } catch (const sys_error&) {
      // No tool: what is missing is reported where it is used.
    }
    ::fcntl(lock_.get(), F_SETFD, FD_CLOEXEC);
    return !status || *status == 0 || (*status == 1 && argv.front() == "unzip");
  }

 private:
  working_directory(std::string path, unique_fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  unique_fd lock_;
};

}  // namespace

bool unpack_once(const std::string& archive, const std::string& directory, unpack_input input) {
  const std::string parent = parent_of(directory);
  const std::string name = name_of(directory);
  // Every call clears away what killed runs left. With the target missing, an unpack in
  // progress may be about to put it in place: it is waited for rather than repeated beside it.
  const bool there = is_directory(directory);
  remove_abandoned_work(parent, name, !there);
  if (there || is_directory(directory)) return false;

  auto work = working_directory::make(parent, name);
  // No working directory (a directory we may not write to): nothing is unpacked, and the
  // missing tools are reported where they are used.
  if (!work) return true;
  spawn_options o;
  o.out = stream_mode::null;
  o.err = stream_mode::inherit;
  if (input == unpack_input::none) o.in = stream_mode::null;
  o.cwd = work->path();
  o.search_path = true;
  // A tool that failed or was killed may have left part of the tree: it is dropped with the
  // working directory, and the next run tries again.
  if (!work->run_holding_lock(unpack_command("../" + name_of(archive)), o)) return true;
  if (::rename((work->path() + "/" + name).c_str(), directory.c_str()) == 0) return true;
  // A directory at the name that is not empty: another run's rename came first, and ours is
  // dropped with the working directory.
  return !((errno == ENOTEMPTY || errno == EEXIST) && is_directory(directory));
}

}  // namespace outside
