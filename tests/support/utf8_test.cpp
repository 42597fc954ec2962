/*
 * Table-driven tests of the UTF-8 helpers, running from strict checking through locating a fault
 * and repairing it to text fit for display. Each test walks a local array of cases and passes the
 * row's name to the assertion, so a failure says which row broke while the remaining rows still
 * run. The later tests build on the first helper: what the repairing, escaping and cutting
 * functions return is fed back to valid_utf8, because their output must be well-formed whatever
 * came in.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

namespace {

// The rows sit in pairs on both sides of a limit. F4 8F BF BF is U+10FFFF and passes, while F4 90
// 80 80 would be U+110000 and fails; ED 9F BF (U+D7FF) and EE 80 80 (U+E000) pass, while ED A0 80
// between them is a surrogate. In the long rows, 62 letters put a four-byte character at offsets
// 62 to 65, across the edge at 64, and 130 letters put the fault beyond offset 128.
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
      {"overlong lead 0xc1", "\xc1\xbf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"lead 0xf5", "\xf5\x80\x80\x80", false},
      {"five-byte form", "\xf8\x88\x80\x80\x80", false},
      {"truncated four-byte", "\xf0\x9f\x98", false},
      {"last code point before the surrogates", "\xed\x9f\xbf", true},
      {"first code point after the surrogates", "\xee\x80\x80", true},
      // Long text is checked in blocks: a character across a block's edge, a fault far in.
      {"four-byte across the 64th byte", std::string(62, 'a') + "\xf0\x9f\x98\x80" + std::string(70, 'b'), true},
      {"fault after two blocks of text", std::string(130, 'a') + "\xed\xa0\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(support::valid_utf8(c.text), c.valid) << c.name;
}

TEST(Utf8Fault, NamesTheLeadByteOfTheFirstBrokenSequence) {
  struct Case {
    const char* name;
    std::string text;
    // Zero-based byte offset, not a character count; nullopt means no fault. In "ab\xe2\x28\xa1"
    // the byte that breaks the sequence is at 3, but the expected answer is 2, where the sequence
    // starts.
    std::optional<size_t> at;
  } cases[] = {
      {"well-formed", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", std::nullopt},
      {"empty", "", std::nullopt},
      {"stray byte after text", "ok\x80", 2},
      {"truncated at the end: its lead byte", "\xc3\xbc\xe2\x82", 2},
      {"broken in the middle: its lead byte", "ab\xe2\x28\xa1", 2},
      {"overlong after a character", "\xc3\xbc\xc0\xaf", 2},
      {"surrogate", "x\xed\xa0\x80", 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"first of two faults", "a\xff\xfe", 1},
      {"far into long text", std::string(100, 'a') + "\xc3", 100},
  };
  for (const auto& c : cases) EXPECT_EQ(support::utf8_fault(c.text), c.at) << c.name;
}

// One U+FFFD stands for the longest run that could still have begun a valid character. E2 82
// before a space is such a run and gives one mark; ED cannot be followed by A0, so ED A0 80 gives
// three. In E2 28 A1 the 28 is a plain "(" and survives between two marks.
TEST(LossyUtf8, ReplacesEachMaximalInvalidPartOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::string decoded;
  } cases[] = {
      {"well-formed text is unchanged", "gr\xc3\xbc\xc3\x9f \xf4\x8f\xbf\xbf", "gr\xc3\xbc\xc3\x9f \xf4\x8f\xbf\xbf"},
      // A 15-byte task name that cuts a three-byte character after its second byte.
      {"name cut inside a character", "worker-\xe2\x82\xac\xe2\x82\xac\xe2\x82",
       "worker-\xe2\x82\xac\xe2\x82\xac\xef\xbf\xbd"},
      {"cut character before more text", "\xe2\x82 next", "\xef\xbf\xbd next"},
      {"stray bytes one by one", "a\x80\xff", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong lead and its byte separately", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate lead alone, then its bytes", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"broken in the middle keeps what follows", "\xe2\x28\xa1", "\xef\xbf\xbd(\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string got = support::lossy_utf8(c.text);
    EXPECT_EQ(got, c.decoded) << c.name;
    EXPECT_TRUE(support::valid_utf8(got)) << c.name;
  }
}

TEST(ShownText, OutsideNamesAreRepairedAndTheirControlCharactersEscaped) {
  struct Case {
    const char* name;
    // A hex escape in a literal swallows all hex digits after it, so some rows split the literal:
    // "\x9b1m" in one piece would not mean byte 9B followed by "1m". The NUL row passes a length
    // because construction from a bare literal would stop at the zero byte.
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain name unchanged", "kworker/0:1H", "kworker/0:1H"},
      {"accents and wide characters unchanged", "gr\xc3\xbc\xc3\x9f-\xe6\x97\xa5", "gr\xc3\xbc\xc3\x9f-\xe6\x97\xa5"},
      {"escape sequence to a terminal", "a\x1b[31mred", "a\\x1b[31mred"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"DEL", "x\x7f", "x\\x7f"},
      {"C1 control written as its code point",
       "x\xc2\x9b"
       "1m",
       "x\\x9b1m"},
      {"U+00A0 after the C1 range stays", "x\xc2\xa0y", "x\xc2\xa0y"},
      {"stray bytes repaired, not escaped",
       "\xff\xfe"
       "ab",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "ab"},
      {"name cut inside a character", "worker-\xe2\x82", "worker-\xef\xbf\xbd"},
      {"backslash kept", "a\\x1b", "a\\x1b"},
      {"NUL byte", std::string("a\0b", 3), "a\\x00b"},
  };
  for (const auto& c : cases) {
    std::string got = support::shown_text(c.text);
    EXPECT_EQ(got, c.shown) << c.name;
    EXPECT_TRUE(support::valid_utf8(got)) << c.name;
    // The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be
    // negative and count as below 0x20. C1 controls are two bytes in UTF-8 and pass this check, so
    // only their table row covers them.
    for (unsigned char b : got) EXPECT_FALSE(b < 0x20 || b == 0x7f) << c.name;
  }
}

// The limit counts bytes of the shown form, after repair and escaping; the ellipsis and length
// note come on top, and the note gives the original size. Eight 0x07 bytes would show as 32, two
// escapes fill 8 of the 10, a third would need 12, and the note says 8 bytes.
TEST(ShownExcerpt, LongOutsideTextIsCutBetweenCharactersAndItsLengthSaid) {
  // A limit of 10 keeps the cases readable; the cut is the same at any limit.
  const std::string twelve_euros = [] {
    std::string s;
    // Twelve is the byte count, from four characters. With "0" in front the text has 13 bytes, and
    // the limit of 10 holds the "0" and exactly three characters.
    for (int i = 0; i < 4; ++i) s += "\xe2\x82\xac";  // three bytes each
    return s;
  }();
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"short text as shown_text shows it", "a\x1b[1m", "a\\x1b[1m"},
      {"exactly the limit stays whole", "0123456789", "0123456789"},
      {"one byte past the limit is cut", "0123456789a", "0123456789\xe2\x80\xa6 (11 bytes)"},
      {"escapes count as shown, and one is never split", "012345678\x1b", "012345678\xe2\x80\xa6 (10 bytes)"},
      {"an escape that fits is kept whole", "012345\x1b[31mxxxx", "012345\\x1b\xe2\x80\xa6 (15 bytes)"},
      {"a short escape is never split", "012345678\tzz", "012345678\xe2\x80\xa6 (12 bytes)"},
      {"a character is never split", "0" + twelve_euros,
       "0\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x80\xa6 (13 bytes)"},
      {"a character cut off by the look ahead is not shown broken", "012345678\xe2\x82\xac",
       "012345678\xe2\x80\xa6 (12 bytes)"},
      {"broken UTF-8 repaired before the cut", "\xff\xff\xff\xff",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xe2\x80\xa6 (4 bytes)"},
      {"escapes that fill the limit", std::string(8, '\x07'), "\\x07\\x07\xe2\x80\xa6 (8 bytes)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    std::string got = support::shown_excerpt(c.text, 10);
    EXPECT_EQ(got, c.shown) << c.name;
    EXPECT_TRUE(support::valid_utf8(got)) << c.name;
  }
  // A line of many megabytes: only its start is shown, with the whole length.
  std::string huge(20u << 20, 'x');
  // Overwrites a letter instead of inserting, so the length stays 20 * 1048576 = 20971520, the
  // number expected in the note.
  huge[5] = '\x1b';
  std::string got = support::shown_excerpt(huge);
  // The 9 is five letters plus the four-byte escape, so the shown part fills the default limit
  // exactly.
  EXPECT_EQ(got, "xxxxx\\x1b" + std::string(support::excerpt_limit - 9, 'x') + "\xe2\x80\xa6 (20971520 bytes)");
}

}  // namespace
