// The command line of kavel_pmustat: options, defaults, types and the report script's vector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavel_pmustat/pcm_bin.h"
#include "support/orderly_exit.h"

namespace {

// Checks how command lines of the `collect` and `system` commands become records, and what a
// driver makes of them before any planning. `parse` silences the parser's output and passes its
// exceptions on; `rejection_status` turns an early exit into a number that can be compared. The
// last two tests build a driver directly and look at the report script's arguments and at the
// initial lists.
cli::record parse(std::vector<std::string> args) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  try {
    auto r = pmustat::command_line_parser().parse(args);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return r;
  } catch (...) {
    // The captures must also end when parsing throws: GoogleTest allows one capture per stream,
    // and the next `parse` would start another.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    throw;
  }
}

// Gives the status of an early exit, or -1 when the line was accepted. Other exceptions pass
// through and fail the test.
int rejection_status(std::vector<std::string> args) {
  try {
    parse(std::move(args));
  } catch (const support::orderly_exit& e) {
    return e.status;
  }
  return -1;
}

}  // namespace

TEST(pmustat_command_line, collect_defaults_and_types) {
  auto r = parse({"collect"});
  EXPECT_EQ(r.command, "collect");
  EXPECT_EQ(r.text("aggregate_obj"), "sys");
  EXPECT_FALSE(r.given("metric"));
  EXPECT_FALSE(r.flag("csv"));
  EXPECT_FALSE(r.flag("version"));
  // The default count is the number 0; a typed count stays text.
  EXPECT_TRUE(std::holds_alternative<long long>(r.get("interval_count")));
  // A typed "0" stays text and so can be told from the default. "-1" after `-I` is taken as its
  // value, not as an option; its range is a matter for planning.
  auto typed = parse({"collect", "-count", "0", "-I", "-1", "-cmd", "sleep 1"});
  EXPECT_EQ(std::get<std::string>(typed.get("interval_count")), "0");
  EXPECT_EQ(typed.text("interval"), "-1");
  EXPECT_EQ(typed.text("command"), "sleep 1");
}

TEST(pmustat_command_line, system_defaults_and_whole_numbers) {
  auto r = parse({"system"});
  EXPECT_EQ(r.whole("bios"), 1);
  EXPECT_EQ(r.whole("log"), 0);
  EXPECT_EQ(r.text("output"), "system");
  EXPECT_FALSE(r.flag("about"));
  EXPECT_EQ(parse({"system", "-os", "0"}).whole("operate_system"), 0);
}

TEST(pmustat_command_line, rejections_end_with_status_two) {
  struct case_ {
    std::vector<std::string> args;
  } cases[] = {
      {{"system", "-b", "x"}}, {{"system", "-o"}}, {{"collect", "-cm", "ipc"}}, {{"collect", "-metric", "ipc"}},
      {{"collect", "-v"}},     {{"report"}},       {{"collect", "extra"}},      {{"system", "-m", "1.5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection_status(c.args), 2) << testing::PrintToString(c.args);
  // Help also leaves through the early exit, but with status 0.
  EXPECT_EQ(rejection_status({"collect", "-h"}), 0);
}

TEST(pmustat_command_line, report_script_vector_and_library_path) {
  pmustat::pcm_bin bin({std::string(DIST_DIR) + "/kavel_pmustat"});
  const std::string base = DIST_DIR;
  EXPECT_EQ(bin.base_path, base);
  // Each option is one item with its value attached, so "a b" needs no quoting.
  EXPECT_EQ(bin.system_argv(parse({"system", "-q", "-o", "a b"})),
            (std::vector<std::string>{base + "/bin/dependency/kavel_sysreport.sh", "-q", "-b=1", "-l=0", "-m=1", "-n=1",
                                      "-os=1", "-o=a b", "-p=1", "-s=1", "-d=0"}));
  // `-a` replaces all other options, including the typed `-q` and `-b`.
  EXPECT_EQ(bin.system_argv(parse({"system", "-a", "-q", "-b", "0"})),
            (std::vector<std::string>{base + "/bin/dependency/kavel_sysreport.sh", "-a"}));
  EXPECT_THROW(bin.system_argv(parse({"collect", "-o", "system"})), cli::missing_option);
  EXPECT_EQ(pmustat::report_library_path(std::nullopt), "/lib64:/lib/x86_64-linux-gnu");
  // An empty value counts as unset, so the result has no leading colon.
  EXPECT_EQ(pmustat::report_library_path(""), "/lib64:/lib/x86_64-linux-gnu");
  EXPECT_EQ(pmustat::report_library_path("/opt/lib"), "/opt/lib:/lib64:/lib/x86_64-linux-gnu");
}

TEST(pmustat_driver, fresh_driver_holds_the_initial_plan) {
  pmustat::pcm_bin bin({std::string(DIST_DIR) + "/kavel_pmustat", "collect"});
  const std::string base = DIST_DIR;
  const pmustat::arg_list counting{base + "/bin/third_party/perf", "stat", "-j"};
  EXPECT_EQ(bin.cmd_core, counting);
  EXPECT_EQ(bin.cmd_l3, counting);
  EXPECT_EQ(bin.cmd_sw, counting);
  // Only the directory so far; planning completes it with the name of a fabric tool, or replaces
  // the list by one for the counting tool.
  EXPECT_EQ(bin.cmd_df, pmustat::arg_list{base + "/bin/dependency/"});
  EXPECT_FALSE(bin.iscore || bin.isl3 || bin.isdf || bin.issw);
  EXPECT_EQ(bin.setup.mode, pmustat::collection_mode::system_wide);
  EXPECT_EQ(bin.setup.df_type, pmustat::fabric_type::fabric_tool);
}
