/*
 * Checks the reader of one JSON line from a counting tool, mostly by comparison: the same lines go
 * through parse() and parse_json(), and the two records must agree. expect_same() drives that
 * comparison and fields() turns a record into text for it. The order of lines matters, because a
 * parser object is kept from one line to the next and parse() first tries the layout of the line
 * before. Other tests state the expected values outright, for the fields, for the counter value as
 * a number and for the scan that finds the end of a string.
 */
#include "outside_tools/counter_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "outside_tools/counter_record_plain.h"
#include "support/number_format.h"

namespace {

using outside::counter_record;
using outside::counter_record_parser;

// Puts the whole record into one string, so a single comparison covers it and a failure shows both
// records in full. An absent number is written as "-", which keeps it apart from a number that is
// 0.
std::string fields(const counter_record& r) {
  auto num = [](const std::optional<double>& d) {
    if (!d) return std::string("-");
    char b[64];
    // The hexadecimal form is exact, so doubles that differ only in their last bit give different
    // texts, and -0 differs from 0. Two NaNs give equal texts here, while == on the doubles would
    // call them different.
    std::snprintf(b, sizeof b, "%a", *d);
    return std::string(b);
  };
  return "counter-value=[" + std::string(r.counter_value) + "] counter-number=" + num(r.counter_number) + " event=[" +
         std::string(r.event) + "] interval=" + num(r.interval) + " runtime=" + num(r.event_runtime) +
         " running=" + num(r.pcnt_running) +
         " aggregate=" + (r.aggregate_number ? std::to_string(*r.aggregate_number) : "-") +
         " label=" + std::string(r.label_kind) + ":[" + std::string(r.label) + "] out_of_range=[" + r.out_of_range +
         "]";
}

// Every line reads the same through parse() as through the full JSON parser: accepted or not,
// and field by field. The records are reused across lines, as the report reuses its record.
void expect_same(const std::vector<std::string>& lines) {
  // One parser stays with each way of reading for all the lines. A new parser for each line would
  // have no earlier layout to start from, and that way through parse() would go untested.
  counter_record_parser quick, full;
  counter_record a, b;
  for (const auto& line : lines) {
    bool ok_a = quick.parse(line, a);
    bool ok_b = full.parse_json(line, b);
    // A difference in acceptance ends this function but not the calling test, so a caller that
    // loops over cases goes on with its next one.
    ASSERT_EQ(ok_a, ok_b) << line;
    // What a refused line leaves in the record is not compared.
    if (ok_a) {
      EXPECT_EQ(fields(a), fields(b)) << line;
    }
  }
}

TEST(CounterRecord, LinesOfTheCountingToolReadAsTheirFields) {
  counter_record_parser p;
  counter_record r;
  ASSERT_TRUE(p.parse(R"({"interval" : 0.050123456, "cpu" : "17", "counter-value" : "1234.000000", "unit" : "", )"
                      R"("event" : "cpu/event=0x76/", "event-runtime" : 50012345, "pcnt-running" : 100.00, )"
                      R"("metric-value" : 0.000000, "metric-unit" : ""})",
                      r));
  // The counter value stays text exactly as written, with its six decimals, while interval and the
  // run times come out as doubles.
  EXPECT_EQ(r.counter_value, "1234.000000");
  EXPECT_EQ(r.event, "cpu/event=0x76/");
  // Compared without a tolerance: the parser must give the very double the compiler makes of the
  // same digits.
  EXPECT_EQ(r.interval, 0.050123456);
  EXPECT_EQ(r.event_runtime, 50012345.0);
  EXPECT_EQ(r.pcnt_running, 100.0);
  EXPECT_FALSE(r.aggregate_number);
  EXPECT_EQ(r.label_kind, "cpu");
  EXPECT_EQ(r.label, "17");
  EXPECT_EQ(r.out_of_range, "");

  // Read into the same record on purpose: this line has no interval and no label key, so the
  // values 0.050123456 and "17" of the first line must be gone afterwards.
  ASSERT_TRUE(p.parse(R"({"counter-value" : "<not counted>", "unit" : "", "event" : "cycles", )"
                      R"("aggregate-number" : 8, "event-runtime" : 0, "pcnt-running" : 0.00})",
                      r));
  EXPECT_EQ(r.counter_value, "<not counted>");
  EXPECT_EQ(r.aggregate_number, 8);
  EXPECT_EQ(r.label_kind, "");
  // Tests that the number is absent, not that it is zero.
  EXPECT_FALSE(r.interval);
}

TEST(CounterRecord, PlainAndUnusualLinesReadAsTheJsonParserReadsThem) {
  // No results are written beside the lines, because parse_json() supplies them. A new line can be
  // added anywhere, but it is read after its neighbour above, and so against that line's layout.
  expect_same({
      R"({"interval" : 1.000512, "socket" : "S0", "aggregate-number" : 64, "counter-value" : "99.5", "event" : "e"})",
      R"({"counter-value":"1","event":"x"})",
      "  \t{ \"counter-value\" :\t\"1\" , \"event\" : \"x\" }\t \r",
      R"({})",
      R"({ })",
      // Numbers where text is expected, text where numbers are expected.
      R"({"counter-value" : 1234, "event" : 12.5, "cpu" : 3})",
      R"({"counter-value" : 0.000001, "event" : 0, "cache" : 1.25})",
      R"({"interval" : "0.25", "event-runtime" : "1e3", "pcnt-running" : "abc", "aggregate-number" : "12"})",
      R"({"interval" : "", "event-runtime" : " 5", "pcnt-running" : "5 ", "aggregate-number" : "1e300"})",
      R"({"aggregate-number" : "-3.7", "interval" : "inf", "event-runtime" : "nan", "pcnt-running" : "1e999"})",
      // Other JSON types.
      R"({"counter-value" : true, "event" : null, "interval" : false, "aggregate-number" : null, "node" : true})",
      R"({"counter-value" : [1, 2], "event" : {"a" : 1}, "interval" : [], "cpu" : {}})",
      // Blanks around the separators beyond the usual one.
      R"({"counter-value" :  "1", "event" : 	"x" ,  "cpu" :"2"})",
      // The same key twice, several label keys.
      R"({"counter-value" : "1", "counter-value" : "2", "cpu" : "1", "node" : "N0", "die" : 4, "core" : "C"})",
      R"({"aggregate-number" : 3, "aggregate-number" : "x"})",
      R"({"counter-value" : 8105, "counter-value" : 822453543369474510397.2})",
      // Numbers of all forms.
      R"({"interval" : -0, "event-runtime" : -1.5, "pcnt-running" : 1e2, "aggregate-number" : 2E+1})",
      R"({"interval" : 0.1e-2, "event-runtime" : 123456789012345678, "pcnt-running" : 1234567890123456789})",
      R"({"interval" : 12345678901234567890, "event-runtime" : 123456789012345678901234567890})",
      R"({"interval" : 0.12345678901234567890123, "aggregate-number" : 9223372036854775807})",
      R"({"aggregate-number" : 9223372036854775808, "counter-value" : 1e19})",
      R"({"aggregate-number" : -9223372036854775809, "cpu" : 18446744073709551616})",
      R"({"event" : 1e400, "interval" : 1e-400})",
      R"({"counter-value" : 9007199254740993, "interval" : 9007199254740993.0})",
      // Escapes, bytes beyond ASCII, control characters.
      R"({"counter-value" : "a\"b", "event" : "\u0063ycles", "\u0063pu" : "1"})",
      R"({"event" : "caf\u00e9", "cpu" : "\/1"})",
      "{\"event\" : \"caf\xc3\xa9\", \"cpu\" : \"1\"}",
      "{\"event\" : \"bad\xff\", \"cpu\" : \"1\"}",
      "{\"event\" : \"tab\there\"}",
      "{\"event\" : \"del\x7f\"}",
      // Not JSON, or not one object.
      R"({"counter-value" : "1",})",
      R"({"counter-value" : "1" "event" : "x"})",
      R"({"counter-value" : "1")",
      R"({"counter-value" : "1"}})",
      R"({"counter-value" : "1"} x)",
      R"({"counter-value" : "1"} {})",
      R"({"interval" : 01})",
      R"({"interval" : 1.})",
      R"({"interval" : .5})",
      R"({"interval" : +1})",
      R"({"interval" : 1.5.2})",
      R"({"interval" : 15x})",
      R"({"interval" : tru})",
      R"({"interval" : truex})",
      R"({"interval" : nul})",
      R"({"interval" : 1 2})",
      R"({"interval" 1})",
      R"({interval : 1})",
      R"({"interval" : "1})",
      R"({"interval" : NaN})",
      "{\"event\" : \"x\"}\n",
      std::string("{\"event\" : \"x\0y\"}", 16),
      std::string("{\"event\" : \"x\"}\0", 16),
      "{",
      "{}}",
      "Performance counter stats for 'system wide':",
      "",
  });
}

// A line is first read in the layout of the line before it; whatever it differs in besides its
// values must still read as the JSON parser reads it.
TEST(CounterRecord, ALineReadInTheLayoutOfTheLineBeforeReadsAsTheJsonParserReadsIt) {
  // The pieces join into one line of nine fields, the layout that most of the cases below start
  // from.
  const std::string tool =
      R"({"interval" : 0.050123456, "cpu" : "17", "counter-value" : "1234.000000", "unit" : "", "event" : "cycles", )"
      R"("event-runtime" : 50012345, "pcnt-running" : 100.00, "metric-value" : 0.000000, "metric-unit" : ""})";
  // `before` sets the layout and `line` departs from it. Some departures keep the length, such as
  // "die" for "cpu" or a blank for the colon, so only comparing the bytes can reveal them.
  // Dropping the last character of `tool` removes the closing brace, which lets a field be
  // appended. The first 60 characters end just after the opening quote of the counter value.
  struct Case {
    const char* name;
    std::string before, line;
  } cases[] = {
      {"other values", tool,
       R"({"interval" : 1.5, "cpu" : "255", "counter-value" : "<not counted>", "unit" : "x", "event" : "e2", )"
       R"("event-runtime" : 0, "pcnt-running" : 0.00, "metric-value" : 12, "metric-unit" : "GHz"})"},
      {"other types of value", tool,
       R"({"interval" : "1.5", "cpu" : 3, "counter-value" : 12.5, "unit" : null, "event" : true, )"
       R"("event-runtime" : "5", "pcnt-running" : false, "metric-value" : "", "metric-unit" : 1})"},
      {"values that are not plain", tool,
       R"({"interval" : 1e2, "cpu" : "1", "counter-value" : "1", "unit" : "", "event" : "café", )"
       R"("event-runtime" : -5, "pcnt-running" : 100.00, "metric-value" : 0.000000, "metric-unit" : ""})"},
      {"a value that is no JSON", tool,
       R"({"interval" : 1.5.1, "cpu" : "17", "counter-value" : "1", "unit" : "", "event" : "cycles", )"
       R"("event-runtime" : 5, "pcnt-running" : 100.00, "metric-value" : 0.000000, "metric-unit" : ""})"},
      {"a nested value", tool,
       R"({"interval" : {"a" : 1}, "cpu" : "17", "counter-value" : "1", "unit" : "", "event" : "cycles", )"
       R"("event-runtime" : 5, "pcnt-running" : 100.00, "metric-value" : 0.000000, "metric-unit" : ""})"},
      {"one field more", tool, tool.substr(0, tool.size() - 1) + R"(, "node" : "N1"})"},
      {"the same key once more", tool, tool.substr(0, tool.size() - 1) + R"(, "cpu" : "3"})"},
      {"the last field missing", tool,
       R"({"interval" : 0.05, "cpu" : "1", "counter-value" : "1", "unit" : "", "event" : "cycles", )"
       R"("event-runtime" : 50012345, "pcnt-running" : 100.00, "metric-value" : 0.000000})"},
      {"fields in another order", tool,
       R"({"cpu" : "1", "interval" : 0.05, "counter-value" : "1", "unit" : "", "event" : "cycles", )"
       R"("event-runtime" : 50012345, "pcnt-running" : 100.00, "metric-value" : 0.000000, "metric-unit" : ""})"},
      {"another label of the same length", tool,
       R"({"interval" : 0.05, "die" : "1", "counter-value" : "1", "unit" : "", "event" : "cycles", )"
       R"("event-runtime" : 50012345, "pcnt-running" : 100.00, "metric-value" : 0.000000, "metric-unit" : ""})"},
      {"a colon missing at the end of the text before a value", tool,
       R"({"interval" : 0.05, "cpu"   "1", "counter-value" : "1", "unit" : "", "event" : "cycles", )"
       R"("event-runtime" : 50012345, "pcnt-running" : 100.00, "metric-value" : 0.000000, "metric-unit" : ""})"},
      {"other blanks", tool,
       R"({"interval" : 0.05, "cpu" :  "1", "counter-value" : "1", "unit" : "", "event" : "cycles", )"
       R"("event-runtime" : 50012345, "pcnt-running" : 100.00, "metric-value" : 0.000000, "metric-unit" : ""})"},
      {"blanks after the end", tool, tool + " \t"},
      {"text after the end", tool, tool + " x"},
      {"a second object", tool, tool + tool},
      {"cut short", tool, tool.substr(0, tool.size() - 1)},
      {"cut inside a value", tool, tool.substr(0, 60)},
      {"an empty object after a record", tool, "{}"},
      {"a record after an empty object", "{}", tool},
      {"a record after one with blanks of its own", "{ \"event\" :\t\"x\" }", "{ \"event\" :\t\"y\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first line is read again at the end, to show that the odd line, accepted or refused, did
    // not spoil what the parser keeps. Each call makes new parsers, so no case affects the next.
    expect_same({c.before, c.line, c.before});
  }
}

// The numbers the counting tool prints with a fixed number of decimals, and integers, over
// their whole range: each must come out as the same double through both readers.
TEST(CounterRecord, NumbersReadAsTheJsonParserReadsThem) {
  // A fixed seed gives the same lines on each run with the same standard library, so a failure can
  // be repeated.
  std::mt19937_64 gen(20261215);
  std::vector<std::string> lines;
  char buf[512];
  for (int i = 0; i < 20000; ++i) {
    int decimals = static_cast<int>(gen() % 12);
    // The exponent runs from -10 to 59. Drawing the exponent first gives small numbers as much
    // weight as large ones; a single even draw up to 2^59 would almost never give a value below 1.
    double magnitude = std::ldexp(1.0, static_cast<int>(gen() % 70) - 10);
    double v = std::uniform_real_distribution<double>(0, magnitude)(gen);
    // A shift of 0 to 63 yields integers of widely varying length: 63 leaves 0 or 1, and 0 keeps
    // all 64 bits. The remainder also keeps the shift below 64, where it would be undefined.
    unsigned long long whole = gen() >> (gen() % 64);
    // The same value appears both bare and in quotes, so numbers and text are tried in numeric
    // fields and in text fields. Each "%.*f" takes `decimals` and then `v`, so the arguments must
    // follow the order of the format.
    std::snprintf(buf, sizeof buf,
                  R"({"interval" : %.*f, "cpu" : %.*f, "counter-value" : "%.6f", "event" : %llu, )"
                  R"("event-runtime" : %llu, "pcnt-running" : "%.*f", "aggregate-number" : %.*f})",
                  decimals, v, decimals, v, v, whole, whole, decimals, v, decimals, v);
    lines.emplace_back(buf);
  }
  // All the lines go through one pair of parsers and share their keys and blanks, so from the
  // second line on the layout of the line before fits.
  expect_same(lines);
}

// The counter value as a number, read while parsing, is what a full number parser reads of the
// same text; texts of any other form are left to that parser.
TEST(CounterRecord, CounterNumberIsWhatANumberParserReads) {
  struct text_case {
    const char* text;
    bool read;
  };
  // The table draws the limit at 15 digits, counted on both sides of the point and with leading
  // zeros: 12345678.1234567 has 8 + 7 = 15 and is read, while 0.123456789012345 has 16 and is not.
  // Any integer of 15 digits is below 2^53 and so exact in a double; 9007199254740993 is 2^53 + 1,
  // which a double cannot hold. A sign, an exponent, a blank or a point without digits on both
  // sides also leaves the number unset.
  const text_case cases[] = {
      {"1234.000000", true},
      {"0.000001", true},
      {"99.5", true},
      {"0", true},
      {"007", true},
      {"123456789012345", true},
      {"12345678.1234567", true},
      {"999999999999999", true},
      {"0.123456789012345", false},
      {"1234567890123456", false},
      {"12345678.12345678", false},
      {"9007199254740993", false},
      {"1.", false},
      {".5", false},
      {"1e3", false},
      {"-1", false},
      {"+1", false},
      {" 1", false},
      {"1 ", false},
      {"", false},
      {"<not counted>", false},
      {"<not supported>", false},
      {"1.2.3", false},
      {"0x10", false},
      {"12345678x", false},
      {"1234567.x", false},
      {"inf", false},
  };
  counter_record_parser p;
  counter_record r;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("counter value \"") + c.text + "\"");
    // The line is valid JSON whatever the text, so it must be accepted even where no number is
    // read. The record is shared by the cases, so a number left over from an earlier case would
    // show up in a later one.
    ASSERT_TRUE(p.parse(std::string(R"({"counter-value" : ")") + c.text + R"(", "event" : "e"})", r));
    EXPECT_EQ(r.counter_number.has_value(), c.read);
    if (r.counter_number) {
      EXPECT_EQ(r.counter_number, support::parse_number(c.text));
    }
  }

  // A value out of range leaves no number behind, even after an earlier readable one.
  ASSERT_TRUE(p.parse(R"({"counter-value" : 8105, "counter-value" : 822453543369474510397.2})", r));
  // The second of the two equal keys decides, and it empties the text as well as the number. At
  // about 8.2e20 it lies beyond the 64-bit integer range, which ends near 1.8e19.
  EXPECT_EQ(r.counter_value, "");
  EXPECT_FALSE(r.counter_number);

  // Fixed decimals over the range of up to 15 digits, as the counting tool prints them.
  std::mt19937_64 gen(20261216);
  char text[64];
  for (int i = 0; i < 20000; ++i) {
    int decimals = static_cast<int>(gen() % 10);
    // Subtracting the decimals keeps the total near 15 digits: with 6 decimals and a drawn 15 the
    // bound is 10^9, so 9 digits stand before the point and 6 after it.
    double v = std::uniform_real_distribution<double>(0, std::pow(10.0, static_cast<int>(gen() % 16) - decimals))(gen);
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    SCOPED_TRACE(text);
    ASSERT_TRUE(p.parse(std::string(R"({"counter-value" : ")") + text + "\"}", r));
    if (r.counter_number) {
      EXPECT_EQ(r.counter_number, support::parse_number(text));
    } else {
      // A number may be missing only when the text has more than 15 digits, with one character
      // more allowed for the point. Rounding can cause that: 999999999.9999996 printed with 6
      // decimals becomes 1000000000.000000, which has 16 digits and 17 characters.
      EXPECT_GT(std::string(text).size(), 15u + (decimals > 0 ? 1 : 0));
    }
  }
}

TEST(CounterRecord, FreeFunctionReadsOneLine) {
  auto r = outside::parse_counter_record(R"({"counter-value" : "5", "event" : "cycles", "cpu" : "2"})");
  // Must stop the test on failure, because the result is dereferenced next.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->label, "2");
  EXPECT_FALSE(outside::parse_counter_record("not a record"));
  // A complete first field does not save a line whose object is never closed: the result is empty,
  // not a partial record.
  EXPECT_FALSE(outside::parse_counter_record(R"({"counter-value" : "5",)"));
}

TEST(CounterRecord, PlainStringScanAgreesWithTheVectorScan) {
  // The text after an opening quote; `end` is the offset of the closing quote, or -1 when the
  // string is left to the JSON parser. Lengths around 16 and 32 put the stop at the start, the
  // end and just past a vector load.
  const std::string a15(15, 'a'), a16(16, 'a'), a17(17, 'a'), a31(31, 'a'), a32(32, 'a');
  struct Case {
    const char* name;
    std::string text;
    long end;
  } cases[] = {
      {"empty string", "\"", 0},
      {"short string", "cpu-clock\", ", 9},
      {"no closing quote", "cpu-clock", -1},
      {"nothing at all", "", -1},
      {"escaped quote", "a\\\"b\"", -1},
      {"escape at 16", a16 + "\\n\"", -1},
      {"control character", "a\tb\"", -1},
      {"delete is plain ASCII", "a\x7f\"", 2},
      {"byte 0x80", "a\x80\"", -1},
      {"byte 0xff at 15", a15 + "\xff\"", -1},
      {"two-byte UTF-8 at 17", a17 + "\xc3\xa9\"", -1},
      {"quote at 15", a15 + "\"" + a16, 15},
      {"quote at 16", a16 + "\"", 16},
      {"quote at 17", a17 + "\"", 17},
      {"quote at 31", a31 + "\"x", 31},
      {"quote at 32", a32 + "\"", 32},
      {"32 plain bytes, no quote", a32, -1},
      {"control character after the quote does not count", a17 + "\"\n", 17},
      {"backslash after the quote does not count", a31 + "\"\\", 31},
  };
  for (const auto& c : cases) {
    // Turns the table's -1 into an empty optional, the answer both scans give for a string they
    // leave to the JSON parser.
    const std::optional<size_t> want = c.end < 0 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(c.end));
    EXPECT_EQ(outside::plain_record::string_end(c.text), want) << c.name;
    EXPECT_EQ(outside::plain_record::string_end_portable(c.text), want) << c.name;
  }
  // Every single byte in each place of a 40-byte string: both scans give the same answer.
  for (int b = 0; b < 256; ++b) {
    // With the closing quote the text has 41 bytes: two loads of 16 and a rest of 9, so the
    // changed byte visits both loads and the rest. If it is itself a quote, the string ends there
    // and not at 40.
    for (size_t at = 0; at < 40; ++at) {
      std::string text(40, 'x');
      // Values from 128 up turn negative where char is signed, so a scan that compares signed
      // bytes has to treat them rightly too.
      text[at] = static_cast<char>(b);
      text += '"';
      // Only agreement is checked here; the table above fixes what the right answers are.
      ASSERT_EQ(outside::plain_record::string_end(text), outside::plain_record::string_end_portable(text))
          << "byte " << b << " at " << at;
    }
  }
}

}  // namespace
