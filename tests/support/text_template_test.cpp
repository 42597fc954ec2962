// The "{}" template matcher: shortest earlier values ("{*}": longest), whole text covered.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "harness/template_reference.h"
#include "support/text_template.h"

namespace {

TEST(TextTemplate, MatchesAndCaptures) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string text;
    bool matches;
    std::vector<std::string> values;
  } cases[] = {
      {"plain fields", "{}: a={} b={}", "ev: a=1 b=2", true, {"ev", "1", "2"}},
      {"values with blanks", "{}: a={} b={}", "ev: a=x y b=z w", true, {"ev", "x y", "z w"}},
      {"an unnamed field joins the earlier value", "{}: a={} b={}", "ev: a=1 x=2 b=3", true, {"ev", "1 x=2", "3"}},
      {"earlier values are shortest when a literal recurs", "{} b={} c={}", "a b=1 b=2 c=3", true, {"a", "1 b=2", "3"}},
      {"backtracks when the shortest choice leaves no match", "{}=x {}=y", "a=x b=x c=y", true, {"a", "b=x c"}},
      {"trailing literal must close the text", "{} [ns]", "5 [ns] more", false, {}},
      {"trailing literal closes the text", "{} [ns]", "5 [ns] 6 [ns]", true, {"5 [ns] 6"}},
      {"a value needs at least one character", "{}: a={} b={}", "ev: a= b=2", false, {}},
      {"a value needs at least one character at the end", "{}: a={}", "ev: a=", false, {}},
      {"leading literal must open the text", "x{}", "yx1", false, {}},
      {"missing literal", "{}: a={} b={}", "ev: a=1", false, {}},
      {"two placeholders side by side", "{}{}", "abc", true, {"a", "bc"}},
      {"no placeholder", "abc", "abc", true, {}},
      {"a longest value takes the literal that follows it", "a={*} b={}", "a=x b=1 b=2", true, {"x b=1", "2"}},
      {"a longest value leaves what the rest needs", "a={*} b={} c={}", "a=x b=1 b=2 c=3", true, {"x b=1", "2", "3"}},
      {"a longest value backs off when the rest fails",
       "a={*} b={} c={}",
       "a=x b=1 c=2 b=3",
       true,
       {"x", "1", "2 b=3"}},
      {"two longest values, as a switch's two names",
       "{}: p={*} pp={} {} n={*} np={} {}",
       "sw: p=a pp=1 b pp=2 x ==> n=c np=3 d np=4 y",
       true,
       {"sw", "a pp=1 b", "2", "x ==>", "c np=3 d", "4", "y"}},
  };
  for (const auto& c : cases) {
    support::text_template t(c.pattern);
    std::array<std::string_view, 8> out;
    bool m = t.match(c.text, out);
    ASSERT_EQ(m, c.matches) << c.name;
    if (!m) continue;
    std::vector<std::string> got(out.begin(), out.begin() + t.placeholders());
    EXPECT_EQ(got, c.values) << c.name;
  }
}

TEST(TextTemplate, TextsFullOfRecurringLiteralsAreDecidedInLinearTime) {
  // A task name is free text: a user can fill a trace line with the template's own literals.
  // Each case would take years if every extent of every value were tried in turn.
  support::text_template sw("{}: prev_comm={} prev_pid={} {} next_comm={} next_pid={} {}");
  std::string filler;
  for (int i = 0; i < 20000; ++i) filler += " prev_pid=1 x next_comm=";
  struct Case {
    const char* name;
    std::string text;
    bool matches;
    std::string last;  // the last value when it matches
  } cases[] = {
      {"no closing field", "sched_switch: prev_comm=" + filler, false, ""},
      {"closing field at the very end", "sched_switch: prev_comm=" + filler + "a next_pid=2 3", true, "3"},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    std::array<std::string_view, 8> out;
    ASSERT_EQ(sw.match(c.text, out), c.matches) << c.name;
    if (c.matches) {
      EXPECT_EQ(out[0], "sched_switch") << c.name;
      EXPECT_EQ(out[6], c.last) << c.name;
      // Shortest earlier values: a value holds a character, so the second " prev_pid="
      // closes the name, and the next fields take one character each.
      EXPECT_EQ(out[1], " prev_pid=1 x next_comm=") << c.name;
      EXPECT_EQ(out[2], "1") << c.name;
      EXPECT_EQ(out[3], "x") << c.name;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TextTemplate, AgreesWithTheBacktrackingReference) {
  // Short texts where a literal recurs, overlaps itself or is missing: every split of the text is
  // tried by the reference, so its answer is the meaning of a match.
  const std::pair<const char*, const char*> cases[] = {
      {"{}a{}", "aaa"},
      {"{}a{}", "aa"},
      {"{}aa{}", "aaaaa"},
      {"{}a{}a{}", "aaaaaa"},
      {"{}ab{}", "abab"},
      {"{}ab{}", "aabab"},
      {"{}aba{}", "abababa"},
      {"{}{}{}", "ab"},
      {"{}{}{}", "abc"},
      {"x{}y", "xy"},
      {"x{}y", "xyy"},
      {"x{}y", "xyxy"},
      {"{} {}", "a b c"},
      {"{} {} ", "a b c "},
      {"{}: {}={}", "a: b=c=d"},
      {"{}=x {}=y", "a=x=y b=y"},
      {"{}", ""},
      {"{}", "x"},
      {"", ""},
      {"", "x"},
      {"a{}", "a"},
      {"{}b", "bb"},
      {"{}bb{}", "bbb"},
      {"{}bb{}", "bbbb"},
      {"[{}] {} [{}]", "[1] [2] [3] [4]"},
      {"{*}a{}", "aaa"},
      {"{*}a{}a{}", "aaaaaa"},
      {"{}a{*}a{}", "aaaaaa"},
      {"{*}ab{}", "ababab"},
      {"x{*}y{}", "xyxyxy"},
      {"{*} {} {*} {}", "a b c d e f"},
      {"{}: {*}={}", "a: b=c=d"},
      {"{*}bb{}", "bbbbb"},
      {"{*}{}", "abc"},
      {"{}{*}{}", "abcd"},
  };
  for (const auto& [pattern, text] : cases) {
    support::text_template t(pattern);
    std::array<std::string_view, 8> out;
    const bool matched = t.match(text, out);
    const auto want = template_reference::match(pattern, text);
    ASSERT_EQ(matched, want.has_value()) << "'" << pattern << "' against '" << text << "'";
    if (!matched) continue;
    std::vector<std::string_view> got(out.begin(), out.begin() + t.placeholders());
    EXPECT_EQ(got, *want) << "'" << pattern << "' against '" << text << "'";
  }
}

}  // namespace
