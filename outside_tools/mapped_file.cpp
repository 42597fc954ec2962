#include "outside_tools/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "outside_tools/sys_error.h"
#include "outside_tools/unique_fd.h"

namespace outside {

mapped_file mapped_file::open(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) throw sys_error(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw sys_error(errno, path);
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
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

mapped_file& mapped_file::operator=(mapped_file&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

mapped_file::~mapped_file() { unmap(); }

void mapped_file::unmap() {
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace outside
