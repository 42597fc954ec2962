// The shared command-line parser: exact single-dash names, values that begin with "-",
// subcommands, help, and the rejections that end with status 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/orderly_exit.h"

using testing::HasSubstr;

namespace {

// Builds a fresh parser on each call, so no test sees another's state. The commands are kept apart
// on purpose: "run" has flag, text and whole options, "other" has none, which the missing-option
// test relies on.
cli::parser make_parser() {
  cli::parser top("tool", "does things");
  top.add({"-v", "version", cli::kind::flag, false, "show the version"});
  // The reference matters: added to a copy, the options below would never reach the parser that
  // top holds.
  auto& run = top.add_command("run", "runs something");
  // An empty default leaves the option without a value, so given("warmup") is false when it is
  // absent, while -count below falls back to 1.
  run.add({"-warmup", "warmup", cli::kind::text, {}, "warm-up value"});
  run.add({"-count", "count", cli::kind::whole, 1LL, "how many times"});
  run.add({"-cmd", "command", cli::kind::text, {}, "the command"});
  run.add({"-q", "quiet", cli::kind::flag, false, "say nothing"});
  top.add_command("other", "another command");
  return top;
}

// Holds either a record or an exit status: when parsing throws, the assignment to record is
// skipped and only status is set.
struct parsed {
  std::optional<cli::record> record;
  int status = -1;  // orderly exit status, -1 when parsing succeeded
  std::string out, err;
};

// Runs one command line and turns an orderly exit into a status. Both captures start before
// parsing because usage and errors are printed before the exception arrives, and both end before
// returning because gtest allows one capture per stream at a time.
parsed parse(std::vector<std::string> args) {
  parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    // The parser is a temporary that is gone after this statement, so the record has to own what
    // the tests read from it later.
    p.record = make_parser().parse(args);
  } catch (const support::orderly_exit& e) {
    p.status = e.status;
  }
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

}  // namespace

TEST(cli_parser, values_and_defaults) {
  // -v stands before the word since it belongs to the top level, yet its value lands in the same
  // record as run's options.
  auto p = parse({"-v", "run", "-warmup", "-1", "-count", "3", "-cmd", "-x y", "-q"});
  // Stops here on failure, as reading through an empty optional is undefined; p.err then tells why
  // parsing failed.
  ASSERT_TRUE(p.record) << p.err;
  EXPECT_EQ(p.record->command, "run");
  EXPECT_TRUE(p.record->flag("version"));
  EXPECT_EQ(p.record->text("warmup"), "-1") << "a value option takes the next argument, dash or not";
  EXPECT_EQ(p.record->whole("count"), 3);
  EXPECT_EQ(p.record->text("command"), "-x y");
  EXPECT_TRUE(p.record->flag("quiet"));

  auto defaults = parse({"run"});
  ASSERT_TRUE(defaults.record);
  EXPECT_FALSE(defaults.record->given("warmup"));
  EXPECT_EQ(defaults.record->whole("count"), 1);
  EXPECT_FALSE(defaults.record->flag("quiet"));
  EXPECT_FALSE(defaults.record->flag("version"));

  // Name and value joined in one argument: "-warmup=-2" yields the text "-2" with its dash,
  // "-count=7" the number 7.
  auto inline_value = parse({"run", "-count=7", "-warmup=-2"});
  ASSERT_TRUE(inline_value.record);
  EXPECT_EQ(inline_value.record->whole("count"), 7);
  EXPECT_EQ(inline_value.record->text("warmup"), "-2");
}

TEST(cli_parser, rejections_print_usage_and_reason_on_the_error_stream) {
  // The reason is matched as a part of the message, so the wording around it may change.
  struct case_ {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"run", "-warm", "1"}, "unrecognized arguments: -warm 1"},  // no abbreviations
      {{"run", "-cm", "ls"}, "unrecognized arguments: -cm ls"},
      {{"run", "-warmup"}, "argument -warmup: expected one argument"},
      {{"run", "-count", "x"}, "argument -count: invalid int value: 'x'"},
      {{"run", "-count", "1.5"}, "argument -count: invalid int value: '1.5'"},
      {{"run", "-v"}, "unrecognized arguments: -v"},  // top level after the word
      {{"walk"}, "invalid choice: 'walk'"},
      {{"run", "extra"}, "unrecognized arguments: extra"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A line that is wrongly accepted shows up as -1 here.
    EXPECT_EQ(p.status, 2);
    EXPECT_THAT(p.err, HasSubstr("usage: tool"));
    EXPECT_THAT(p.err, HasSubstr("tool")) << p.err;
    EXPECT_THAT(p.err, HasSubstr(c.reason));
    EXPECT_EQ(p.out, "");
  }
}

// Help leaves through the same exception as a rejection, but with status 0 and its text on
// standard output, so no record is filled.
TEST(cli_parser, help_lists_options_with_their_texts_and_ends_with_status_zero) {
  auto top = parse({"-h"});
  EXPECT_EQ(top.status, 0);
  EXPECT_THAT(top.out, HasSubstr("show the version"));
  EXPECT_THAT(top.out, HasSubstr("runs something"));
  auto sub = parse({"run", "-h"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_THAT(sub.out, HasSubstr("usage: tool run"));
  // The placeholder is the destination in capitals, not the option's own name: -cmd, stored as
  // "command", shows COMMAND.
  EXPECT_THAT(sub.out, HasSubstr("-warmup WARMUP"));
  EXPECT_THAT(sub.out, HasSubstr("how many times"));
  EXPECT_EQ(sub.err, "");
}

// An option the command does not define differs from one left out: has() is false, and reading it
// throws instead of giving a default.
TEST(cli_record, reading_an_option_another_command_has_fails_with_its_name) {
  auto p = parse({"other"});
  ASSERT_TRUE(p.record);
  EXPECT_FALSE(p.record->has("warmup"));
  try {
    p.record->text("warmup");
    // Reached only if text() returns.
    FAIL() << "no error";
  } catch (const cli::missing_option& e) {
    EXPECT_THAT(e.what(), HasSubstr("warmup"));
  }
  EXPECT_THROW(p.record->flag("quiet"), cli::missing_option);
}

namespace {

// Returns the lines without their line feeds. Text after the last line feed is dropped: "a\nb"
// gives only "a", so callers need text that ends in one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The usage with its line breaks and continuation indents folded back into single blanks.
std::string unwrapped(const std::string& usage) {
  std::string flat;
  for (const auto& line : lines_of(usage)) {
    size_t first = line.find_first_not_of(' ');
    // A blank line has no first character, and substr would throw on npos.
    if (first == std::string::npos) continue;
    flat += (flat.empty() ? "" : " ") + line.substr(first);
  }
  return flat;
}

}  // namespace

TEST(cli_parser, usage_wraps_whole_items_under_the_first_one) {
  // p has to outlive run, which refers to a command parser held inside it. Index 0 is "run", the
  // first command added.
  cli::parser p = make_parser();
  const cli::parser& run = *p.commands().at(0).second;
  const std::string one_line = run.usage(1000);
  // The unwrapped usage is the reference for the narrower ones, so it must really be one line.
  ASSERT_EQ(lines_of(one_line).size(), 1u) << one_line;

  // Continuations line up under the first item, unless the program name takes half the line.
  struct {
    int columns;
    // "usage: tool run " is 16 characters: within half of 60 and of 40, but more than half of 30,
    // where the indent falls back to 2.
    size_t indent;
  } cases[] = {{60, std::string("usage: tool run ").size()}, {40, std::string("usage: tool run ").size()}, {30, 2}};
  for (const auto& [columns, indent] : cases) {
    SCOPED_TRACE(columns);
    std::string u = run.usage(columns);
    EXPECT_EQ(unwrapped(u), one_line.substr(0, one_line.size() - 1)) << "no item is split or lost";
    auto lines = lines_of(u);
    // With a single line the continuation checks below would never run.
    EXPECT_GT(lines.size(), 1u);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), static_cast<size_t>(columns)) << lines[i];
      if (i > 0) {
        EXPECT_EQ(lines[i].find_first_not_of(' '), indent) << lines[i];
        EXPECT_EQ(lines[i][lines[i].find_first_not_of(' ')], '[') << "continuations start at an item";
      }
    }
  }

  // An item wider than the line stands alone on its line instead of being cut.
  cli::parser wide("tool");
  wide.add({"-a-very-long-option-name", "a_very_long_destination_name", cli::kind::text, {}, "x"});
  // A piece cut from the middle of the long item would hold neither text and fail.
  for (const auto& line : lines_of(wide.usage(30)))
    EXPECT_TRUE(line.find("[-h]") != std::string::npos || line.find("-a-very-long") != std::string::npos) << line;
}

TEST(cli_parser, help_folds_texts_at_words_to_the_width_and_ends_with_the_examples) {
  cli::parser top("tool");
  top.add({"-v", "version", cli::kind::flag, {}, "show the version"});
  auto& run = top.add_command("run", "runs something given on the command line, one word after the other");
  // Help texts start at column 24, so a width of 50 leaves 26 characters, too few for this word of
  // 30.
  const std::string long_word(30, 'x');
  run.add({"-cmd", "command", cli::kind::text, {}, "the command to run, " + long_word + " and more words"});
  run.add_example({"tool run -cmd ls", "runs ls and shows what it printed on the terminal"});
  run.add_example({"tool run", "runs nothing"});

  std::string h = run.help(50);
  EXPECT_THAT(h, HasSubstr("  -cmd COMMAND          the command to run,\n"
                           "                        " +
                           long_word +
                           "\n"
                           "                        and more words\n"))
      << "folded under the option; a word wider than the room stands alone";
  // Lines holding the long word are exempt, as 24 + 30 exceeds 50.
  for (const auto& line : lines_of(h))
    if (line.find(long_word) == std::string::npos) {
      EXPECT_LE(line.size(), 50u) << line;
    }
  auto at = h.find("\nexamples:\n");
  ASSERT_NE(at, std::string::npos) << h;
  // Comparing everything from here to the end also proves that nothing follows the examples.
  EXPECT_EQ(h.substr(at),
            "\nexamples:\n  tool run -cmd ls\n      runs ls and shows what it printed on the\n      terminal\n"
            "  tool run\n      runs nothing\n");
  std::string top_help = top.help(50);
  EXPECT_EQ(top_help.find("examples:"), std::string::npos) << "a parser without examples shows none";
  EXPECT_THAT(top_help, HasSubstr("    run                 runs something given on\n"
                                  "                        the command line, one word\n"
                                  "                        after the other\n"));
  EXPECT_THAT(top_help, HasSubstr("  -v, --version         show the version\n"));
}

// Only -v is declared, yet --version sets the same flag. The flag's empty default reads as false,
// and parsing succeeds without a command.
TEST(cli_parser, long_version_is_the_version_option) {
  cli::parser top("tool");
  top.add({"-v", "version", cli::kind::flag, {}, "show the version"});
  top.add_command("run", "runs");
  EXPECT_TRUE(top.parse({"--version"}).flag("version"));
  EXPECT_TRUE(top.parse({"-v"}).flag("version"));
  EXPECT_FALSE(top.parse({"run"}).flag("version"));
}
