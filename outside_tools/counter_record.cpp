#include "outside_tools/counter_record.h"

#include <simdjson.h>

#include <string>

#include "outside_tools/counter_record_fields.h"
#include "outside_tools/counter_record_plain.h"

namespace outside {

namespace {

using plain_record::number_in_text;
using plain_record::text_of_number;

// A value as the JSON parser reads it, taken by record_fields::take.
struct json_value {
  simdjson::dom::element e;

  bool text(std::string_view& out, std::string& storage) const {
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
  std::optional<double> number() const {
    double d;
    if (e.get_double().get(d) == simdjson::SUCCESS) return d;
    std::string_view s;
    if (e.get_string().get(s) == simdjson::SUCCESS) return number_in_text(s);
    return std::nullopt;
  }
  std::optional<double> decimal(std::string_view text) const { return plain_record::plain_decimal(text); }
};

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
  record_fields::number_texts texts;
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
    const json_value v{field.value};
    if (!record_fields::take(r, record_fields::kind_of(field.key), field.key, v, impl_->texts))
      note_out_of_range(r, field.key, field.value);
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
