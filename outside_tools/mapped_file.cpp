#include "outside_tools/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "outside_tools/sys_error.h"
#include "outside_tools/unique_fd.h"

namespace outside {

mapped_file mapped_file::open(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before it could be refused.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw sys_error(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw sys_error(errno, path);
  if (S_ISDIR(st.st_mode)) throw sys_error(EISDIR, path);
  // A FIFO or device has no size to map, and reading one could wait for ever.
  if (!S_ISREG(st.st_mode)) throw sys_error(EINVAL, path);
  if (st.st_size == 0) return mapped_file(nullptr, 0);
  auto size = static_cast<size_t>(st.st_size);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (at == MAP_FAILED) throw sys_error(errno, path);
  // Read front to back once: the kernel may read ahead further than by default.
  ::madvise(at, size, MADV_SEQUENTIAL);
  return mapped_file(static_cast<const unsigned char*>(at), size);
}

mapped_file::mapped_file(mapped_file&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      given_back_(std::exchange(other.given_back_, 0)) {}

mapped_file& mapped_file::operator=(mapped_file&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    given_back_ = std::exchange(other.given_back_, 0);
  }
  return *this;
}

mapped_file::~mapped_file() { unmap(); }

void mapped_file::done_before(size_t offset) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // In steps of some megabytes: each call costs a system call and a walk of the page tables.
  constexpr size_t step = 16 << 20;
  offset = std::min(offset, size_) / page * page;
  if (!data_ || offset < given_back_ + step) return;
  // A file mapping's clean pages are dropped and read again if touched; nothing is lost if
  // the kernel declines.
  ::madvise(const_cast<unsigned char*>(data_) + given_back_, offset - given_back_, MADV_DONTNEED);
  given_back_ = offset;
}

void mapped_file::unmap() {
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace outside
