#include "outside_tools/counter_record.h"

#include <simdjson.h>

#include <string>

namespace outside {

namespace {

std::optional<double> number_of(simdjson::dom::element e) {
  double d;
  if (e.get_double().get(d) == simdjson::SUCCESS) return d;
  int64_t i;
  if (e.get_int64().get(i) == simdjson::SUCCESS) return static_cast<double>(i);
  uint64_t u;
  if (e.get_uint64().get(u) == simdjson::SUCCESS) return static_cast<double>(u);
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) {
    try {
      size_t used = 0;
      std::string text(s);
      double v = std::stod(text, &used);
      if (used == text.size()) return v;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::string text_of(simdjson::dom::element e) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
  if (auto n = number_of(e)) {
    double v = *n;
    if (v == static_cast<double>(static_cast<long long>(v))) return std::to_string(static_cast<long long>(v));
    return std::to_string(v);
  }
  return {};
}

}  // namespace

std::optional<counter_record> parse_counter_record(std::string_view line) {
  size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos || line[first] != '{') return std::nullopt;
  // One parser per thread: each reader thread parses its own child's lines.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(line)).get(doc) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;

  counter_record r;
  for (auto field : obj) {
    std::string_view key = field.key;
    simdjson::dom::element v = field.value;
    if (key == "counter-value") r.counter_value = text_of(v);
    else if (key == "event") r.event = text_of(v);
    else if (key == "interval") r.interval = number_of(v);
    else if (key == "event-runtime") r.event_runtime = number_of(v);
    else if (key == "pcnt-running") r.pcnt_running = number_of(v);
    else if (key == "aggregate-number") {
      if (auto n = number_of(v)) r.aggregate_number = static_cast<long long>(*n);
    } else if (key == "cpu" || key == "cache" || key == "node" || key == "socket" || key == "die" ||
               key == "core") {
      r.label_kind = std::string(key);
      r.label = text_of(v);
    }
  }
  return r;
}

}  // namespace outside
