// JSON text for machine readers, one value at a time: objects, arrays, numbers, texts, true,
// false and null, appended to a text the caller owns (one JSON line per report row).
//
// Whatever it is given, the result is valid JSON (RFC 8259) in valid UTF-8:
// - a number that is not finite (NaN, an infinity) is written as null, never as "nan";
//   whole numbers are written exactly, fractions in the shortest form that reads back as the
//   same double;
// - a text is repaired to valid UTF-8 first (support::lossy_utf8: U+FFFD for each broken
//   part, such as a name cut inside a character), then quoted with '"', '\' and the control
//   characters U+0000..U+001F escaped.
// Commas between members and items are placed by the writer; the caller says only where
// objects and arrays begin and end and, inside an object, the key before each value. A misuse
// (a value without its key inside an object, an end that does not match its begin) throws
// std::logic_error: a fault of the program, never of the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class json_writer {
 public:
  // Appends to `out`; the text must outlive the writer.
  explicit json_writer(std::string& out) : out_(out) {}

  json_writer& begin_object();
  json_writer& end_object();
  json_writer& begin_array();
  json_writer& end_array();
  // The key of the next value inside an object.
  json_writer& key(std::string_view name);

  json_writer& value(double v);
  json_writer& value(std::int64_t v);
  json_writer& value(std::uint64_t v);
  json_writer& value(int v) { return value(static_cast<std::int64_t>(v)); }
  json_writer& value(std::string_view text);
  json_writer& value(const char* text) { return value(std::string_view(text)); }
  json_writer& value(const std::string& text) { return value(std::string_view(text)); }
  json_writer& value(bool v);
  // An absent value.
  json_writer& null();
  // null for none.
  template <typename T>
  json_writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }

  // key(name) and value(v) in one call.
  template <typename T>
  json_writer& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  // Whether every object and array begun has ended.
  bool complete() const { return open_.empty() && wrote_value_; }

 private:
  // Before a value: the comma after an earlier item, and the check that an object's value
  // follows its key.
  void before_value();
  void quoted(std::string_view text);

  struct level {
    bool object;
    bool empty = true;
    bool key_pending = false;
  };
  std::string& out_;
  std::vector<level> open_;
  bool wrote_value_ = false;
};

// A JSON text for `text` alone, with its quotes: what json_writer::value(text) writes.
std::string json_quoted(std::string_view text);

}  // namespace support
