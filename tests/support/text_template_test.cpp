// The "{}" template matcher: shortest earlier values, whole text covered.
#include <gtest/gtest.h>

#include <array>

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

}  // namespace
