// A full disk for a test: a small tmpfs mounted over a directory in the test process's own
// mount namespace, which the test leaves the host's namespace for (once, at the first disk).
// Programs the test runs afterwards, on a fake host or not, inherit the mount and see the same
// files; the host never sees it, and it goes away with the test process at the latest.
#pragma once

#include <cstddef>
#include <string>

namespace harness {

class small_disk {
 public:
  // Mounts a tmpfs of `bytes` (whole pages) over the existing directory `dir`. Throws
  // std::runtime_error naming what failed.
  small_disk(std::string dir, std::size_t bytes);
  ~small_disk();
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;

  const std::string& dir() const { return dir_; }
  // Writes a file that takes all the room left but `spare` bytes.
  void fill(const std::string& name, std::size_t spare = 0) const;
  // Makes the disk read-only: every change below it fails with EROFS, even root's.
  void read_only() const;

 private:
  std::string dir_;
};

}  // namespace harness
