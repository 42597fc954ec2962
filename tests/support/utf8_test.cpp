#include "support/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(ValidUtf8, AcceptsWellFormedAndRefusesMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii with controls", "Time\tUID\n\x1b", true},
      {"two-byte", "gr\xc3\xbc\xc3\x9f", true},
      {"three-byte", "\xe2\x82\xac", true},
      {"four-byte, last code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation byte", "a\x80", false},
      {"0xff", "\xff", false},
      {"truncated two-byte at end", "ab\xc3", false},
      {"truncated three-byte", "\xe2\x82", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"bad continuation in the middle", "\xe2\x28\xa1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(support::valid_utf8(c.text), c.valid) << c.name;
}

}  // namespace
