#include "outside_tools/counter_record.h"

#include <simdjson.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace outside {

namespace {

// Whole numbers of this program are 64-bit; a double converts only inside that range (the
// bounds are powers of two, so exact as doubles).
bool fits_whole(double v) { return v >= -9223372036854775808.0 && v < 9223372036854775808.0; }

// A number given as JSON text reads as strtod reads it, the whole text consumed; a value
// beyond the range of a double is no number.
std::optional<double> number_in_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE || static_cast<size_t>(end - begin) != text.size()) return std::nullopt;
  return v;
}

std::optional<double> number_of(simdjson::dom::element e) {
  double d;
  if (e.get_double().get(d) == simdjson::SUCCESS) return d;
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return number_in_text(s);
  return std::nullopt;
}

// The text of a field: a string as it is, a whole number in decimal, another number with six
// decimals. False when it is a whole number beyond the range of a whole number.
bool text_of(simdjson::dom::element e, std::string& out) {
  out.clear();
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) {
    out.assign(s);
    return true;
  }
  double d;
  if (e.get_double().get(d) != simdjson::SUCCESS) return true;
  if (!fits_whole(d)) return false;
  auto w = static_cast<long long>(d);
  out = static_cast<double>(w) == d ? std::to_string(w) : std::to_string(d);
  return true;
}

// The number as JSON writes it, for the error line.
void note_out_of_range(counter_record& r, std::string_view key, simdjson::dom::element e) {
  if (!r.out_of_range.empty()) return;  // the first one names the record's trouble
  r.out_of_range.assign(key);
  r.out_of_range += ' ';
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS)
    r.out_of_range += s;
  else
    r.out_of_range += simdjson::minify(e);
}

void reset(counter_record& r) {
  r.counter_value.clear();
  r.event.clear();
  r.interval.reset();
  r.event_runtime.reset();
  r.pcnt_running.reset();
  r.aggregate_number.reset();
  r.label_kind.clear();
  r.label.clear();
  r.out_of_range.clear();
}

}  // namespace

struct counter_record_parser::impl {
  simdjson::dom::parser parser;
  std::string padded;  // the line, followed by the padding simdjson reads past its end
};

counter_record_parser::counter_record_parser() : impl_(std::make_unique<impl>()) {}
counter_record_parser::~counter_record_parser() = default;

bool counter_record_parser::parse(std::string_view line, counter_record& r) {
  size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos || line[first] != '{') return false;
  reset(r);
  // The line goes into a buffer that is kept and only grows, instead of a padded copy made
  // for each line.
  std::string& buf = impl_->padded;
  if (buf.size() < line.size() + simdjson::SIMDJSON_PADDING) buf.resize(line.size() + simdjson::SIMDJSON_PADDING);
  line.copy(buf.data(), line.size());
  simdjson::dom::element doc;
  if (impl_->parser.parse(buf.data(), line.size(), false).get(doc) != simdjson::SUCCESS) return false;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;

  for (auto field : obj) {
    std::string_view key = field.key;
    simdjson::dom::element v = field.value;
    if (key == "counter-value") {
      if (!text_of(v, r.counter_value)) note_out_of_range(r, key, v);
    } else if (key == "event") {
      if (!text_of(v, r.event)) note_out_of_range(r, key, v);
    } else if (key == "interval") {
      r.interval = number_of(v);
    } else if (key == "event-runtime") {
      r.event_runtime = number_of(v);
    } else if (key == "pcnt-running") {
      r.pcnt_running = number_of(v);
    } else if (key == "aggregate-number") {
      r.aggregate_number.reset();
      if (auto n = number_of(v)) {
        if (fits_whole(*n))
          r.aggregate_number = static_cast<long long>(*n);
        else
          note_out_of_range(r, key, v);
      }
    } else if (key == "cpu" || key == "cache" || key == "node" || key == "socket" || key == "die" ||
               key == "core") {
      r.label_kind.assign(key);
      if (!text_of(v, r.label)) note_out_of_range(r, key, v);
    }
  }
  return true;
}

std::optional<counter_record> parse_counter_record(std::string_view line) {
  thread_local counter_record_parser parser;
  counter_record r;
  if (!parser.parse(line, r)) return std::nullopt;
  return r;
}

}  // namespace outside
