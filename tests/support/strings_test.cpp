// The text helpers every parser builds on: where items and fields begin and end at the
// edges (empty text, separators at the ends, doubled, alone), which characters count, and
// how a text is folded into one line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/strings.h"

#include <unistd.h>

#include "outside_tools/child_process.h"

namespace {

using words = std::vector<std::string>;

// Copies the pieces into strings, so that results of functions returning views can be compared
// with the expected lists.
words owned(const std::vector<std::string_view>& views) { return words(views.begin(), views.end()); }

// Functions with different result types share one table because each call is wrapped to return a
// list; a single text becomes a list of one. The wanted {""} and {} therefore differ: splitting an
// empty text at commas gives one empty item, while splitting it at blanks gives none.
TEST(Strings, CutTrimAndJoinAtTheEdges) {
  // The limit of split_blanks counts cuts, not fields: two cuts of "  a  b  c  d  " give "a", "b"
  // and the rest "c  d  ". Blanks before a field are skipped even with a limit of 0, which turns "
  // a b " into "a b ".
  struct Case {
    const char* name;
    std::function<words()> run;
    words want;
  } cases[] = {
      // split keeps every item: n separators, n + 1 items.
      {"split empty text", [] { return owned(support::split("", ',')); }, {""}},
      {"split one item", [] { return owned(support::split("abc", ',')); }, {"abc"}},
      {"split leading, doubled and trailing",
       [] { return owned(support::split(",a,,b,", ',')); },
       {"", "a", "", "b", ""}},
      {"split only separators", [] { return owned(support::split(",,", ',')); }, {"", "", ""}},
      {"split leaves blanks alone", [] { return owned(support::split(" 5, 1 ", ',')); }, {" 5", " 1 "}},
      {"split at line ends", [] { return owned(support::split("a\nb\n", '\n')); }, {"a", "b", ""}},

      // split_blanks drops empty fields.
      {"blanks empty text", [] { return owned(support::split_blanks("")); }, {}},
      {"blanks only blanks", [] { return owned(support::split_blanks(" \t  ")); }, {}},
      {"blanks leading, doubled and trailing", [] { return owned(support::split_blanks("  a \t\tb  ")); }, {"a", "b"}},
      {"blanks: line ends are text by default",
       [] { return owned(support::split_blanks("a\r\nb c\r")); },
       {"a\r\nb", "c\r"}},
      {"white space set cuts at line ends too",
       [] { return owned(support::split_blanks("\va\r\nb\fc\n", support::white_space)); },
       {"a", "b", "c"}},
      {"at most two cuts: the rest keeps its blanks",
       [] { return owned(support::split_blanks("  a  b  c  d  ", support::blanks, 2)); },
       {"a", "b", "c  d  "}},
      {"at most two cuts of fewer fields",
       [] { return owned(support::split_blanks(" a b ", support::blanks, 2)); },
       {"a", "b"}},
      {"no cut", [] { return owned(support::split_blanks(" a b ", support::blanks, 0)); }, {"a b "}},

      // trim: blanks and line ends by default, nothing else.
      {"trim empty", [] { return words{std::string(support::trim(""))}; }, {""}},
      {"trim only blanks", [] { return words{std::string(support::trim(" \t\r\n "))}; }, {""}},
      {"trim both ends, inner kept", [] { return words{std::string(support::trim("\t a  b \r\n"))}; }, {"a  b"}},
      {"trim leaves vertical tab and form feed", [] { return words{std::string(support::trim("\va\f"))}; }, {"\va\f"}},
      {"trim with a set of its own", [] { return words{std::string(support::trim("\n a \n", "\n"))}; }, {" a "}},

      // join is split's inverse.
      {"join nothing", [] { return words{support::join(words{}, ",")}; }, {""}},
      {"join one", [] { return words{support::join(words{"a"}, ", ")}; }, {"a"}},
      {"join keeps empty items", [] { return words{support::join(support::split(",a,,b,", ','), ",")}; }, {",a,,b,"}},

      // Folding into one line: one_line drops final line ends, line_breaks_to_blanks keeps
      // the length.
      {"one line of nothing", [] { return words{support::one_line("")}; }, {""}},
      {"one line: inner breaks become blanks, final ones go",
       [] { return words{support::one_line("\r\nbad\r\nvalue\n\r\n")}; },
       {"  bad  value"}},
      {"one line of line ends only", [] { return words{support::one_line("\n\r")}; }, {""}},
      {"every break a blank, final ones too",
       [] { return words{support::line_breaks_to_blanks("\nbad\r\nvalue\n")}; },
       {" bad  value "}},
      {"tabs stay", [] { return words{support::line_breaks_to_blanks("a\tb")}; }, {"a\tb"}},
  };
  for (const auto& c : cases) {
    // Attaches the case name to a failure reported in this pass of the loop, including one raised
    // while the wrapped call runs.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
}

// Words are taken onto a line as long as they fit, and the blanks between them are normalised to
// one, so the original spacing is lost.
TEST(Strings, FoldWordsIntoLinesOfAWidth) {
  struct Case {
    const char* name;
    std::string text;
    // The width is inclusive and counts the blanks between words: "a bb ccc" has 8 characters, so
    // it fits in 8 and breaks before "ccc" at 7.
    size_t width;
    // A word wider than the width stays whole on its own line, so a line can exceed the width. An
    // empty text still gives one empty line, not an empty list.
    std::vector<std::string> lines;
  } cases[] = {
      {"fits on one line", "a bb ccc", 8, {"a bb ccc"}},
      {"breaks between words", "a bb ccc", 7, {"a bb", "ccc"}},
      {"runs of blanks and line ends are one break", "a \t\n bb", 10, {"a bb"}},
      {"a word wider than the width alone", "a xxxxxxxxxx b", 4, {"a", "xxxxxxxxxx", "b"}},
      {"empty text", "", 5, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(support::fold_words(c.text, c.width), c.lines) << c.name;
}

// Letters are lowered and a run of other characters becomes one underscore, dropped at both ends:
// "  --a__b--  " gives "a_b". A percent sign is spelt as a word of its own, hence "percent_usr"
// from "%usr". Bytes outside ASCII count as separators, so an accented letter on either side of
// "t" vanishes.
TEST(Strings, SnakeCaseMakesHeadersAndLabelsIntoStableKeys) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"cpu-freq(GHz)", "cpu_freq_ghz"},
      {"branch-miss-ratio(%)", "branch_miss_ratio_percent"},
      {"%usr", "percent_usr"},
      {"l1-icache-bandwidth(B/s)", "l1_icache_bandwidth_b_s"},
      {"IPC", "ipc"},
      {"pid/tid", "pid_tid"},
      {"Conditional Branch(Instruction)", "conditional_branch_instruction"},
      {"Receive Total:", "receive_total"},
      {"  --a__b--  ", "a_b"},
      {"", ""},
      {"\xc3\xa9t\xc3\xa9", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::snake_case(c.text), c.key) << c.text;
}

// A word takes one of three forms: bare, in single quotes, or in $'...' when it holds control
// characters or broken UTF-8. Nothing can be escaped inside single quotes, so a quote there closes
// them, adds \' and opens them again: it's becomes 'it'\''s'. An empty word needs '' or it would
// disappear from the command line.
TEST(Strings, ShellCommandLineQuotesOnlyTheWordsThatNeedIt) {
  struct Case {
    const char* name;
    // Valid non-ASCII text does not force the byte-by-byte form; it is only single-quoted and
    // stays readable.
    std::vector<std::string> words;
    const char* line;
  } cases[] = {
      {"plain words",
       {"collect", "-m", "ipc,l3", "-o", "/tmp/a_b-1.csv", "-x=5%"},
       "collect -m ipc,l3 -o /tmp/a_b-1.csv -x=5%"},
      {"a blank inside a word", {"-cmd", "sleep 30"}, "-cmd 'sleep 30'"},
      {"an empty word", {"-cmd", ""}, "-cmd ''"},
      {"a quote", {"it's"}, "'it'\\''s'"},
      {"what a shell expands", {"$HOME", "*.svg", "a;b", "~"}, "'$HOME' '*.svg' 'a;b' '~'"},
      {"no words", {}, ""},
      {"non-ASCII letters", {"-o", "répertoire/日本.svg"}, "-o 'répertoire/日本.svg'"},
      // Such words are spelt byte by byte, so that what is shown names the same bytes.
      {"a line feed and a tab", {"-o", "a\nb\tc"}, "-o $'a\\nb\\tc'"},
      {"an escape character beside a quote and a backslash", {"\x1b[31m'\\"}, "$'\\x1b[31m\\'\\\\'"},
      {"broken UTF-8 and a C1 control", {"a\xff\xc2\x9bz"}, "$'a\\xff\\xc2\\x9bz'"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::shell_command_line(c.words), c.line) << c.name;
  // What bash reads back from each spelt word is the word.
  if (::access("/bin/bash", X_OK) != 0) return;
  // The check needs bash because $'...' is not understood by every sh; where bash cannot be
  // executed the test ends early, after the comparisons of spelling.
  for (std::string word : {"a\nb\tc", "\x1b[31m'\\", "a\xff\xc2\x9bz", "it's"}) {
    // The spelt word is part of the script given to -c, so bash itself undoes the quoting. printf
    // %s adds no line end, which lets the output be compared with the word byte for byte.
    auto r = outside::run_capture_split({"/bin/bash", "-c", "printf %s " + support::shell_command_line({word})});
    EXPECT_EQ(r.output, word) << support::shell_command_line({word});
  }
}

}  // namespace
