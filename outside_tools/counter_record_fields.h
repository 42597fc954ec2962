// What each field of a counter record means to this program, written once for both readers of
// the record (the JSON parser and the one-pass reader of plain lines). A reader differs only in
// how it reads a value; what becomes of the value is decided here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "outside_tools/counter_record.h"

namespace outside::record_fields {

// Whole numbers of this program are 64-bit; a double converts only inside that range (the
// bounds are powers of two, so exact as doubles).
inline bool fits_whole(double v) { return v >= -9223372036854775808.0 && v < 9223372036854775808.0; }

// What a field of a record is to this program, by its key.
enum class field_kind { counter_value, event, interval, event_runtime, pcnt_running, aggregate_number, label, other };

inline field_kind kind_of(std::string_view key) {
  if (key == "counter-value") return field_kind::counter_value;
  if (key == "event") return field_kind::event;
  if (key == "interval") return field_kind::interval;
  if (key == "event-runtime") return field_kind::event_runtime;
  if (key == "pcnt-running") return field_kind::pcnt_running;
  if (key == "aggregate-number") return field_kind::aggregate_number;
  if (key == "cpu" || key == "cache" || key == "node" || key == "socket" || key == "die" || key == "core")
    return field_kind::label;
  return field_kind::other;
}

// Where the texts of numbers read as text fields are laid out, one per text field of a record.
struct number_texts {
  std::string counter_value, event, label;
};

// Takes the value of a field of kind `kind` (key `key`) into `r`. The reader's `Value` says how
// its value reads:
//   bool text(std::string_view& out, std::string& storage) const
//     the value as the text of a field (a string as it is; a number in `storage`, see
//     text_of_number); false when it is a whole number beyond the range of a whole number;
//   std::optional<double> number() const
//     the value as a number (a string holding one counts), none otherwise;
//   std::optional<double> decimal(std::string_view text) const
//     the counter value's text as a plain decimal (see plain_decimal), given that text.
// False when the field holds a number that cannot be a whole number of this program: the field
// is then left as if missing, and the reader notes the record's trouble or gives up the line.
template <typename Value>
[[gnu::always_inline]] inline bool take(counter_record& r, field_kind kind, std::string_view key, const Value& v,
                                        number_texts& texts) {
  switch (kind) {
    case field_kind::counter_value:
      if (!v.text(r.counter_value, texts.counter_value)) {
        r.counter_number.reset();
        return false;
      }
      r.counter_number = v.decimal(r.counter_value);
      return true;
    case field_kind::event:
      return v.text(r.event, texts.event);
    case field_kind::interval:
      r.interval = v.number();
      return true;
    case field_kind::event_runtime:
      r.event_runtime = v.number();
      return true;
    case field_kind::pcnt_running:
      r.pcnt_running = v.number();
      return true;
    case field_kind::aggregate_number:
      r.aggregate_number.reset();
      if (auto n = v.number()) {
        if (!fits_whole(*n)) return false;
        r.aggregate_number = static_cast<long long>(*n);
      }
      return true;
    case field_kind::label:
      r.label_kind = key;
      return v.text(r.label, texts.label);
    case field_kind::other:
      return true;
  }
  return true;
}

}  // namespace outside::record_fields
