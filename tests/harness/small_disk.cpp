/*
 * Gives the test process a disk of limited size by mounting a tmpfs, and can fill it or turn it
 * read-only. The first disk moves the process into its own mount namespace, and later ones mount
 * into that same namespace. Failing system calls are reported with their errno text, except in the
 * destructor and while filling.
 */
#include "harness/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace harness {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Leaves the host's mount namespace for one of this process's own, whose mounts never
// propagate back.
void own_mount_namespace() {
  static bool done = false;
  if (done) return;
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
  // A new namespace copies the propagation type of its mounts, so without this step a shared "/"
  // would still pass later mounts on to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  done = true;
}

}  // namespace

small_disk::small_disk(std::string dir, std::size_t bytes) : dir_(std::move(dir)) {
  own_mount_namespace();
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) fail("tmpfs over " + dir_);
}

// Detaching succeeds even while a file below the directory is still open.
small_disk::~small_disk() { ::umount2(dir_.c_str(), MNT_DETACH); }

void small_disk::read_only() const {
  if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) fail("read-only " + dir_);
}

void small_disk::fill(const std::string& name, std::size_t spare) const {
  struct statvfs vfs;
  if (::statvfs(dir_.c_str(), &vfs) != 0) fail("statvfs " + dir_);
  std::size_t room = static_cast<std::size_t>(vfs.f_bavail) * vfs.f_frsize;
  // With 65536 bytes free and 4096 to spare, 61440 are written; a spare above the free room leaves
  // an empty file.
  std::size_t size = room > spare ? room - spare : 0;
  std::string path = dir_ + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("create " + path);
  std::string block(4096, 'f');
  while (size > 0) {
    ssize_t n = ::write(fd, block.data(), std::min(size, block.size()));
    if (n <= 0) break;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace harness
