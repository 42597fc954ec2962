// Files with fixed names in shared directories such as /tmp, made safe for a root program.
//
// A fixed name in a world-writable directory can be planted in advance: a symbolic or hard
// link there would make a tool that opens the name with O_CREAT|O_TRUNC (following links)
// overwrite any file of the system. replace_with_private_file() removes whatever stands at the
// name (unlink never follows a link) and creates an empty file of our own, exclusively,
// without following links, mode 0600. In a sticky directory nobody else can then remove or
// replace it, so a tool that opens the name afterwards writes into our file.
//
// private_file keeps such a file for the length of a run: it remembers the file it made by
// its identity (device and inode), tells it apart from whatever may stand at the name later,
// and removes the name on every way out of its scope, but only while the name is still ours.
// It holds the file open meanwhile: an inode in use is never handed to a new file, so a file
// that someone else made at the name after removing ours cannot take our identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "outside_tools/unique_fd.h"

namespace outside {

class private_file {
 public:
  // What stands at the name now.
  enum class kind { ours, missing, other };
  struct look {
    kind what = kind::missing;
    std::uint64_t size = 0;  // with kind::ours
  };

  // replace_with_private_file(path), remembering the file it made. Throws as that does.
  static private_file create(const std::string& path);

  private_file(private_file&& o) noexcept;
  private_file& operator=(private_file&& o) noexcept;
  private_file(const private_file&) = delete;
  private_file& operator=(const private_file&) = delete;
  // remove(), with its failures swallowed: it may run while a failure unwinds.
  ~private_file();

  const std::string& path() const { return path_; }
  // Our file (and its size), nothing, or something else: another file, a link, a directory.
  look now() const;
  // Removes the name when it still names our file; anything else there is left alone. Once
  // done, neither this nor the destructor touches the name again. Throws sys_error when the
  // name cannot be removed.
  void remove();

 private:
  private_file(std::string path, unique_fd fd, dev_t dev, ino_t ino)
      : path_(std::move(path)), fd_(std::move(fd)), dev_(dev), ino_(ino) {}
  std::string path_;  // empty once removed or moved from
  unique_fd fd_;      // our file, held open until its name is removed or let go
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Throws sys_error naming the path when the name cannot be cleared or the file not created
// (for example when a directory stands there).
void replace_with_private_file(const std::string& path);

// Removes the name (a link itself, never its target). A missing name is not a failure;
// any other failure throws sys_error.
void remove_name(const std::string& path);

// The size of the regular file at path, not following a link; nullopt when no regular file
// stands there.
std::optional<std::uint64_t> regular_file_size(const std::string& path);

}  // namespace outside
