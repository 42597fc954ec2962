// A file mapped read-only into memory, for readers that walk a large file without copying it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace outside {

class mapped_file {
 public:
  // Maps the whole file read-only and privately; an empty file gives an empty view. Throws
  // sys_error naming the path when it cannot be opened, is no regular file (EISDIR for a
  // directory, EINVAL for anything else, a FIFO refused without waiting), or cannot be mapped.
  static mapped_file open(const std::string& path);

  mapped_file(mapped_file&& other) noexcept;
  mapped_file& operator=(mapped_file&& other) noexcept;
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  ~mapped_file();

  // The file's bytes as they were when mapped; valid as long as this object.
  std::span<const unsigned char> bytes() const { return {data_, size_}; }

  // Gives back the memory of the bytes before `offset` (whole pages of them), which the
  // reader has done with: a file read front to back then keeps only a window resident,
  // however long it is. The bytes stay readable (read again from the file if touched).
  void done_before(size_t offset);

 private:
  mapped_file(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  void unmap();
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t given_back_ = 0;  // bytes from the start already given back
};

}  // namespace outside
