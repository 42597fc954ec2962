/*
 * Writes JSON piece by piece while a stack of open levels tracks what may come next. Each value,
 * and each object or array begun, passes before_value() before its text is appended; inside an
 * object, key() has to come first and leaves a pending mark that before_value() clears. Once a
 * value ends with no level open, wrote_value_ is set and another top-level value is refused.
 */
#include "support/json_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "support/utf8.h"

namespace support {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void escaped_into(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Plain char may be signed; without the cast the bytes of a multi-byte character could be
    // negative and be caught by the test for control characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex_digits[c >> 4];
          out += hex_digits[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void repaired_into(std::string& out, std::string_view text) {
  // Repairing copies the text; most names need none of it.
  if (valid_utf8(text))
    escaped_into(out, text);
  else
    escaped_into(out, lossy_utf8(text));
}

}  // namespace

void json_writer::before_value() {
  if (open_.empty()) {
    // One value per writer: a second one would make the text two JSON texts.
    if (wrote_value_) throw std::logic_error("json_writer: a second value at the top");
    return;
  }
  level& l = open_.back();
  if (l.object) {
    if (!l.key_pending) throw std::logic_error("json_writer: a value in an object without its key");
    // No comma here, as key() wrote it. Clearing the mark now, before a nested object or array
    // opens, leaves this level ready for its next key when the nested one ends.
    l.key_pending = false;
    return;
  }
  if (!l.empty) out_ += ',';
  l.empty = false;
}

json_writer& json_writer::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back({true});
  return *this;
}

json_writer& json_writer::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back({false});
  return *this;
}

json_writer& json_writer::end_object() {
  // A pending key also refuses the end, since the text would otherwise hold a name and colon with
  // no value.
  if (open_.empty() || !open_.back().object || open_.back().key_pending)
    throw std::logic_error("json_writer: end_object without its object");
  open_.pop_back();
  out_ += '}';
  if (open_.empty()) wrote_value_ = true;
  return *this;
}

json_writer& json_writer::end_array() {
  if (open_.empty() || open_.back().object) throw std::logic_error("json_writer: end_array without its array");
  open_.pop_back();
  out_ += ']';
  if (open_.empty()) wrote_value_ = true;
  return *this;
}

json_writer& json_writer::key(std::string_view name) {
  if (open_.empty() || !open_.back().object || open_.back().key_pending)
    throw std::logic_error("json_writer: a key outside an object");
  level& l = open_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  l.key_pending = true;
  repaired_into(out_, name);
  out_ += ':';
  return *this;
}

json_writer& json_writer::value(double v) {
  // null() calls before_value() itself; calling it here first would use up the pending key and
  // make null() throw inside an object, or add an extra comma in an array.
  if (!std::isfinite(v)) return null();
  before_value();
  // The shortest text that reads back as v; never "inf" or "nan", which were handled above.
  fmt::format_to(std::back_inserter(out_), "{}", v);
  if (open_.empty()) wrote_value_ = true;
  return *this;
}

json_writer& json_writer::value(std::int64_t v) {
  before_value();
  // Formatted as an integer, so values above 2^53 keep all their digits, which a double could not
  // promise.
  fmt::format_to(std::back_inserter(out_), "{}", v);
  if (open_.empty()) wrote_value_ = true;
  return *this;
}

json_writer& json_writer::value(std::uint64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  if (open_.empty()) wrote_value_ = true;
  return *this;
}

json_writer& json_writer::value(std::string_view text) {
  before_value();
  repaired_into(out_, text);
  if (open_.empty()) wrote_value_ = true;
  return *this;
}

json_writer& json_writer::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  if (open_.empty()) wrote_value_ = true;
  return *this;
}

json_writer& json_writer::null() {
  before_value();
  out_ += "null";
  if (open_.empty()) wrote_value_ = true;
  return *this;
}

std::string json_quoted(std::string_view text) {
  std::string out;
  repaired_into(out, text);
  return out;
}

}  // namespace support
