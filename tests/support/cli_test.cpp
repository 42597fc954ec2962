// The shared command-line parser: exact single-dash names, values that begin with "-",
// subcommands, help, and the rejections that end with status 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/orderly_exit.h"

using testing::HasSubstr;

namespace {

cli::parser make_parser() {
  cli::parser top("tool", "does things");
  top.add({"-v", "version", cli::kind::flag, false, "show the version"});
  auto& run = top.add_command("run", "runs something");
  run.add({"-warmup", "warmup", cli::kind::text, {}, "warm-up value"});
  run.add({"-count", "count", cli::kind::whole, 1LL, "how many times"});
  run.add({"-cmd", "command", cli::kind::text, {}, "the command"});
  run.add({"-q", "quiet", cli::kind::flag, false, "say nothing"});
  top.add_command("other", "another command");
  return top;
}

struct parsed {
  std::optional<cli::record> record;
  int status = -1;  // orderly exit status, -1 when parsing succeeded
  std::string out, err;
};

parsed parse(std::vector<std::string> args) {
  parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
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
  auto p = parse({"-v", "run", "-warmup", "-1", "-count", "3", "-cmd", "-x y", "-q"});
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

  auto inline_value = parse({"run", "-count=7", "-warmup=-2"});
  ASSERT_TRUE(inline_value.record);
  EXPECT_EQ(inline_value.record->whole("count"), 7);
  EXPECT_EQ(inline_value.record->text("warmup"), "-2");
}

TEST(cli_parser, rejections_print_usage_and_reason_on_the_error_stream) {
  struct case_ {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"run", "-warm", "1"}, "unrecognized arguments: -warm 1"},        // no abbreviations
      {{"run", "-cm", "ls"}, "unrecognized arguments: -cm ls"},
      {{"run", "-warmup"}, "argument -warmup: expected one argument"},
      {{"run", "-count", "x"}, "argument -count: invalid int value: 'x'"},
      {{"run", "-count", "1.5"}, "argument -count: invalid int value: '1.5'"},
      {{"run", "-v"}, "unrecognized arguments: -v"},                    // top level after the word
      {{"walk"}, "invalid choice: 'walk'"},
      {{"run", "extra"}, "unrecognized arguments: extra"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.status, 2);
    EXPECT_THAT(p.err, HasSubstr("usage: tool"));
    EXPECT_THAT(p.err, HasSubstr("tool")) << p.err;
    EXPECT_THAT(p.err, HasSubstr(c.reason));
    EXPECT_EQ(p.out, "");
  }
}

TEST(cli_parser, help_lists_options_with_their_texts_and_ends_with_status_zero) {
  auto top = parse({"-h"});
  EXPECT_EQ(top.status, 0);
  EXPECT_THAT(top.out, HasSubstr("show the version"));
  EXPECT_THAT(top.out, HasSubstr("runs something"));
  auto sub = parse({"run", "-h"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_THAT(sub.out, HasSubstr("usage: tool run"));
  EXPECT_THAT(sub.out, HasSubstr("-warmup WARMUP"));
  EXPECT_THAT(sub.out, HasSubstr("how many times"));
  EXPECT_EQ(sub.err, "");
}

TEST(cli_record, reading_an_option_another_command_has_fails_with_its_name) {
  auto p = parse({"other"});
  ASSERT_TRUE(p.record);
  EXPECT_FALSE(p.record->has("warmup"));
  try {
    p.record->text("warmup");
    FAIL() << "no error";
  } catch (const cli::missing_option& e) {
    EXPECT_THAT(e.what(), HasSubstr("warmup"));
  }
  EXPECT_THROW(p.record->flag("quiet"), cli::missing_option);
}
