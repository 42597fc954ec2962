#include "outside_tools/counter_record.h"

#include <simdjson.h>

#include <string>

#include "outside_tools/counter_record_plain.h"

namespace outside {

namespace {

using plain_record::fits_whole;
using plain_record::number_in_text;
using plain_record::text_of_number;

std::optional<double> number_of(simdjson::dom::element e) {
  double d;
  if (e.get_double().get(d) == simdjson::SUCCESS) return d;
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return number_in_text(s);
  return std::nullopt;
}

// The text of a field: a string as it is, a whole number in decimal, another number with six
// decimals, laid out in `storage`. False when it is a whole number beyond the range of a whole
// number.
bool text_of(simdjson::dom::element e, std::string_view& out, std::string& storage) {
  out = {};
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) {
    out = s;  // in the parser's strings, kept until its next document
    return true;
  }
  double d;
  if (e.get_double().get(d) != simdjson::SUCCESS) return true;
  if (!text_of_number(d, storage)) return false;
  out = storage;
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

}  // namespace

struct counter_record_parser::impl {
  simdjson::dom::parser parser;
  std::string padded;  // the line, followed by the padding simdjson reads past its end
  plain_record::number_texts texts;
  plain_record::record_layout layout;
};

counter_record_parser::counter_record_parser() : impl_(std::make_unique<impl>()) {}
counter_record_parser::~counter_record_parser() = default;

bool counter_record_parser::parse(std::string_view line, counter_record& r) {
  size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos || line[first] != '{') return false;
  line.remove_prefix(first);
  if (plain_record::read(line, r, impl_->texts, impl_->layout)) return true;
  return parse_json(line, r);
}

bool counter_record_parser::parse_json(std::string_view line, counter_record& r) {
  size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos || line[first] != '{') return false;
  plain_record::reset(r);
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
    switch (plain_record::kind_of(key)) {
      case plain_record::field_kind::counter_value:
        if (text_of(v, r.counter_value, impl_->texts.counter_value)) {
          r.counter_number = plain_record::plain_decimal(r.counter_value);
        } else {
          r.counter_number.reset();
          note_out_of_range(r, key, v);
        }
        break;
      case plain_record::field_kind::event:
        if (!text_of(v, r.event, impl_->texts.event)) note_out_of_range(r, key, v);
        break;
      case plain_record::field_kind::interval:
        r.interval = number_of(v);
        break;
      case plain_record::field_kind::event_runtime:
        r.event_runtime = number_of(v);
        break;
      case plain_record::field_kind::pcnt_running:
        r.pcnt_running = number_of(v);
        break;
      case plain_record::field_kind::aggregate_number:
        r.aggregate_number.reset();
        if (auto n = number_of(v)) {
          if (fits_whole(*n))
            r.aggregate_number = static_cast<long long>(*n);
          else
            note_out_of_range(r, key, v);
        }
        break;
      case plain_record::field_kind::label:
        r.label_kind = key;
        if (!text_of(v, r.label, impl_->texts.label)) note_out_of_range(r, key, v);
        break;
      case plain_record::field_kind::other:
        break;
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
