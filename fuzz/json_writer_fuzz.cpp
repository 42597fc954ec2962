// The JSON writer: whatever names and numbers it is given, each line it writes parses with a
// strict parser, holds valid UTF-8, and reads back as the repaired texts and the same numbers.
#include <simdjson.h>

#include <cmath>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "support/json_writer.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz_input::text(data, size);
  // Pieces cut at a NUL: the odd names; the same bytes eight at a time: the numbers, as the
  // bit patterns of doubles (NaN, infinities, subnormals) and as whole numbers.
  auto names = fuzz_input::pieces(in, '\0');
  std::vector<double> fractions;
  std::vector<std::int64_t> wholes;
  for (size_t at = 0; at + 8 <= size; at += 8) {
    double d;
    std::int64_t w;
    std::memcpy(&d, data + at, 8);
    std::memcpy(&w, data + at, 8);
    fractions.push_back(d);
    wholes.push_back(w);
  }

  std::string line;
  support::json_writer w(line);
  w.begin_object();
  for (size_t i = 0; i < names.size(); ++i) w.member("n" + std::to_string(i), names[i]);
  w.key("fractions").begin_array();
  for (double d : fractions) w.value(d);
  w.end_array().key("wholes").begin_array();
  for (auto v : wholes) w.value(v);
  w.end_array();
  // The names as keys too: a key is a text like any other.
  w.key("keys").begin_object();
  for (const auto& n : names) w.member(n, true);
  w.end_object().end_object();
  FUZZ_CHECK(w.complete());
  FUZZ_CHECK(support::valid_utf8(line));
  FUZZ_CHECK(line.find('\n') == std::string::npos);

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  FUZZ_CHECK(parser.parse(line).get(doc) == simdjson::SUCCESS);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view got;
    FUZZ_CHECK(doc["n" + std::to_string(i)].get_string().get(got) == simdjson::SUCCESS);
    FUZZ_CHECK(got == support::lossy_utf8(names[i]));
  }
  simdjson::dom::array list;
  FUZZ_CHECK(doc["fractions"].get_array().get(list) == simdjson::SUCCESS);
  size_t i = 0;
  for (auto e : list) {
    double d = fractions.at(i++);
    if (!std::isfinite(d)) {
      FUZZ_CHECK(e.is_null());
      continue;
    }
    double back = 0;
    FUZZ_CHECK(e.get_double().get(back) == simdjson::SUCCESS);
    FUZZ_CHECK(back == d);
  }
  FUZZ_CHECK(i == fractions.size());
  FUZZ_CHECK(doc["wholes"].get_array().get(list) == simdjson::SUCCESS);
  i = 0;
  for (auto e : list) {
    std::int64_t back = 0;
    FUZZ_CHECK(e.get_int64().get(back) == simdjson::SUCCESS);
    FUZZ_CHECK(back == wholes.at(i++));
  }
  FUZZ_CHECK(i == wholes.size());
  return 0;
}
