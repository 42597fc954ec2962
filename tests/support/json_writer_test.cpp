/*
 * Checks the JSON that a writer appends to a string through chained calls. Texts and numbers are
 * written, then read back with simdjson, so the output is judged by an independent parser as well
 * as by its spelling. Bad data is tolerated, with broken UTF-8 repaired and non-finite numbers
 * turned into null, whereas a wrong order of calls throws std::logic_error.
 */
#include "support/json_writer.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "support/utf8.h"

namespace {

// The one value of a JSON text read back by a strict parser; fails the test when it does not
// parse.
simdjson::dom::element parsed(simdjson::dom::parser& parser, const std::string& text, const char* name) {
  simdjson::dom::element e;
  // The element refers to memory owned by the parser, so the parser has to outlive it, and the
  // next parse invalidates it. That is why the callers own the parser and finish with one element
  // before parsing again.
  auto error = parser.parse(text).get(e);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // must return an element.
  EXPECT_EQ(error, simdjson::SUCCESS) << name << ": " << text;
  return e;
}

// Each byte that cannot be decoded becomes one U+FFFD: the three bytes of the surrogate half ED A0
// 80 give three of them, followed by the untouched x.
TEST(json_writer, texts_read_back_as_valid_utf8_with_every_character_kept_or_repaired) {
  struct Case {
    const char* name;
    // A std::string so that a text can hold a NUL; that case passes the length 3, since building
    // from the pointer alone would stop after "a".
    std::string text;
    std::string read_back;
  } cases[] = {
      {"plain", "kworker/0:1", "kworker/0:1"},
      {"quote and backslash", "a\"b\\c", "a\"b\\c"},
      {"line ends and tab", "l1\nl2\r\t", "l1\nl2\r\t"},
      {"escape and bell", "\x1b[31m\x07", "\x1b[31m\x07"},
      {"NUL inside", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"DEL and C1 stay as they are", "\x7f\xc2\x9b", "\x7f\xc2\x9b"},
      {"name cut inside a character", "gr\xc3", "gr\xef\xbf\xbd"},
      {"stray bytes", "\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate half", "\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"empty", "", ""},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    std::string out;
    support::json_writer w(out);
    // The same text serves as key and as value, so both ways of writing a string are covered by
    // one case.
    w.begin_object().member(c.text, c.text).end_object();
    EXPECT_TRUE(support::valid_utf8(out)) << c.name;
    auto e = parsed(parser, out, c.name);
    simdjson::dom::object o;
    ASSERT_EQ(e.get_object().get(o), simdjson::SUCCESS) << c.name;
    for (auto [key, value] : o) {
      EXPECT_EQ(std::string(key), c.read_back) << c.name;
      std::string_view v;
      ASSERT_EQ(value.get_string().get(v), simdjson::SUCCESS) << c.name;
      EXPECT_EQ(std::string(v), c.read_back) << c.name;
    }
  }
}

TEST(json_writer, numbers_are_numbers_and_what_is_no_number_is_null) {
  struct Case {
    const char* name;
    double value;
    const char* text;  // as written
  } cases[] = {
      {"whole", 3.0, "3"},
      {"fraction", 0.1, "0.1"},
      {"negative", -2.5, "-2.5"},
      {"large", 6e9, "6000000000"},
      {"huge", 1e300, "1e+300"},
      {"tiny", 5e-324, "5e-324"},
      {"NaN", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "null"},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    std::string out;
    support::json_writer(out).begin_array().value(c.value).end_array();
    EXPECT_EQ(out, "[" + std::string(c.text) + "]") << c.name;
    auto e = parsed(parser, out, c.name);
    if (std::isfinite(c.value)) {
      double back = 0;
      // "3" is an integer to the parser, but get_double converts it, so whole numbers can take the
      // same path as fractions.
      ASSERT_EQ(e.at(0).get_double().get(back), simdjson::SUCCESS) << c.name;
      // Exact equality is intended: 5e-324 is the smallest positive double, and a text with too
      // little precision would not bring such values back.
      EXPECT_EQ(back, c.value) << c.name << ": reads back exactly";
    } else {
      EXPECT_TRUE(e.at(0).is_null()) << c.name;
    }
  }
  // The 64-bit extremes show that integers do not pass through double, which would round
  // 18446744073709551615 up to 18446744073709551616. An empty optional becomes null.
  std::string wholes;
  support::json_writer(wholes)
      .begin_array()
      .value(std::numeric_limits<std::int64_t>::min())
      .value(std::numeric_limits<std::uint64_t>::max())
      .value(std::optional<double>())
      .value(std::optional<double>(1.5))
      .value(true)
      .end_array();
  EXPECT_EQ(wholes, "[-9223372036854775808,18446744073709551615,null,1.5,true]");
}

TEST(json_writer, nesting_places_commas_and_a_misuse_throws) {
  std::string out;
  support::json_writer w(out);
  w.begin_object().member("a", 1).key("b").begin_array();
  // Commas are tracked per level: after the inner array closes, the outer one still knows it holds
  // an item and puts a comma before the empty object.
  w.begin_array().value(1).value(2).end_array().begin_object().end_object().end_array();
  w.member("c", "x").end_object();
  EXPECT_EQ(out, R"({"a":1,"b":[[1,2],{}],"c":"x"})");
  EXPECT_TRUE(w.complete());

  struct Case {
    const char* name;
    void (*misuse)(support::json_writer&);
  } cases[] = {
      {"value without key", [](support::json_writer& j) { j.begin_object().value(1); }},
      {"key in an array", [](support::json_writer& j) { j.begin_array().key("k"); }},
      {"end_array of an object", [](support::json_writer& j) { j.begin_object().end_array(); }},
      {"end_object after a key", [](support::json_writer& j) { j.begin_object().key("k").end_object(); }},
      {"two values at the top", [](support::json_writer& j) { j.value(1).value(2); }},
      {"end without begin", [](support::json_writer& j) { j.end_object(); }},
  };
  for (const auto& c : cases) {
    // A new writer for each case, so the state left by one misuse cannot cause the throw expected
    // of the next.
    std::string text;
    support::json_writer j(text);
    EXPECT_THROW(c.misuse(j), std::logic_error) << c.name;
  }
}

}  // namespace
