// Reads numbers and pieces out of a span of bytes in the machine's byte order, checking
// before every read that the span holds it: a read past the end throws past_end instead.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace outside {

class byte_cursor {
 public:
  // what() names the piece that did not fit.
  struct past_end : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  explicit byte_cursor(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  size_t left() const { return bytes_.size() - at_; }
  size_t position() const { return at_; }

  template <typename T>
  T number(const char* what) {
    T value;
    std::memcpy(&value, take(sizeof(T), what).data(), sizeof(T));
    return value;
  }
  // The next n bytes.
  std::span<const unsigned char> take(std::uint64_t n, const char* what) {
    if (n > left()) throw past_end(std::string(what) + " runs past the end");
    if (n == 0) return {};
    auto piece = bytes_.subspan(at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return piece;
  }
  // Text up to a NUL, which is passed over and not part of it.
  std::string_view text(const char* what) {
    auto rest = bytes_.subspan(at_);
    if (rest.empty()) throw past_end(std::string(what) + " has no end");
    const void* nul = std::memchr(rest.data(), 0, rest.size());
    if (!nul) throw past_end(std::string(what) + " has no end");
    size_t n = static_cast<const unsigned char*>(nul) - rest.data();
    at_ += n + 1;
    return {reinterpret_cast<const char*>(rest.data()), n};
  }
  void skip(std::uint64_t n, const char* what) { take(n, what); }

 private:
  std::span<const unsigned char> bytes_;
  size_t at_ = 0;
};

}  // namespace outside
