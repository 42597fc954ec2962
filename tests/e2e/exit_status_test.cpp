// What both programs end with, so that `kavel_hostscope … && next` stops after a failure: 0 for
// success, 1 for every run that printed an ERROR line or refused, 2 for a command line the
// parser rejects. And which word chooses the subcommand: only the one in subcommand position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/fake_host.h"
#include "harness/test_files.h"

using testing::HasSubstr;

namespace {

// Runs each command line on a fake host of its own and compares the exit status and a piece of the
// output with the row of a table. Refusals by the programs expect 1, command lines the parser
// rejects expect 2, and help and version expect 0. The second test runs reports and a collection
// whose output file is named like a subcommand, and uses the recorded calls of fake tools to show
// which work was done.
TEST(exit_status, every_refusal_ends_with_one_and_only_success_with_zero) {
  REQUIRE_FAKE_HOST();
  struct Case {
    const char* name;
    // Left as {} for the default host; one row changes the processor vendor to reach the platform
    // check.
    harness::host_spec spec;
    std::vector<std::string> argv;
    int status;
    // Matched as well as the status, because many different refusals end with 1 and the number
    // alone would not show that the intended one was reached.
    std::string output;  // a part of what it printed
    // Set to 65534 in the two rows that must be refused for want of root. It comes last with a
    // default, so the other rows can leave it out.
    std::optional<int> uid{};
  } cases[] = {
      // kavel_pmustat
      {"pmustat not run as root", {}, {"kavel_pmustat", "collect"}, 1, "root is required", 65534},
      {"collect on another maker's processor",
       {.vendor = "OtherGenuine"},
       {"kavel_pmustat", "collect", "-d", "100"},
       1,
       "ERROR: kavel_pmustat only support Kavel Platform!"},
      {"collect object without its value",
       {},
       {"kavel_pmustat", "collect", "-c", "core"},
       1,
       "ERROR: Invalid input collect object!"},
      {"interval below the shortest",
       {},
       {"kavel_pmustat", "collect", "-I", "10", "-count", "1"},
       1,
       "ERROR: interval should be more be 50ms!"},
      {"collect option the parser rejects", {}, {"kavel_pmustat", "collect", "-x"}, 2, "unrecognized arguments"},
      {"pmustat help", {}, {"kavel_pmustat", "-h"}, 0, "usage: kavel_pmustat"},
      {"pmustat version", {}, {"kavel_pmustat", "-v"}, 0, "kavel_pmustat version"},
      {"pmustat long version", {}, {"kavel_pmustat", "--version"}, 0, "kavel_pmustat version"},
      // kavel_hostscope
      {"hostscope not run as root", {}, {"kavel_hostscope", "sched"}, 1, "root is required", 65534},
      {"sched options that conflict",
       {},
       {"kavel_hostscope", "sched", "-p", "1", "-cmd", "true"},
       1,
       "ERROR: -p can not be used with -cmd."},
      {"sched warm-up that is no number",
       {},
       {"kavel_hostscope", "sched", "-warmup", "abc"},
       1,
       "ERROR: Invalid warmup value."},
      {"sched command that does not exist",
       {},
       {"kavel_hostscope", "sched", "-cmd", "nosuchcmd"},
       1,
       "ERROR: -cmd: nosuchcmd: command not found"},
      {"process interval that is no number",
       {},
       {"kavel_hostscope", "process", "-cpu", "-I", "abc"},
       1,
       "ERROR: Invalid Input. (-I: \"abc\" is not a whole number)"},
      {"process interval of zero",
       {},
       {"kavel_hostscope", "process", "-cpu", "-I", "0"},
       1,
       "ERROR: Invalid Input. (-I: \"0\" is not between 1 and"},
      {"process count that is no number",
       {},
       {"kavel_hostscope", "process", "-cpu", "-I", "1", "-count", "2x"},
       1,
       "ERROR: Invalid Input. (-count: \"2x\" is not a whole number)"},
      {"network without an interface",
       {},
       {"kavel_hostscope", "network"},
       1,
       "Please specify the right network interface name"},
      {"network on an interface the kernel does not know",
       {},
       {"kavel_hostscope", "network", "-i", "kvnone0"},
       1,
       "ERROR: No such network interface: kvnone0."},
      {"hostscope option the parser rejects", {}, {"kavel_hostscope", "sched", "-x"}, 2, "unrecognized arguments"},
      {"hostscope help", {}, {"kavel_hostscope", "sched", "-h"}, 0, "usage: kavel_hostscope sched"},
      {"hostscope long version", {}, {"kavel_hostscope", "--version"}, 0, "kavel_hostscope version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row keeps files and recorded calls of one run from affecting the next.
    harness::fake_host h(c.spec);
    // Laid for every row, so the network rows can't fail merely because ethtool is missing: the
    // unknown interface has to be refused even though this fake would answer for it.
    h.tool("ethtool", "echo 'NIC statistics:'; echo '     rx_bytes: 1'");
    auto r = h.run(c.argv, {.uid = c.uid, .cwd = h.root()});
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.output));
  }
}

// The file names used here are themselves subcommands of the program being run. A search for such
// a word anywhere in the arguments would start a second job, while the parser must take it as the
// value of -o.
TEST(exit_status, a_subcommand_word_as_an_option_value_runs_nothing_more) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  h.tool("ethtool", "echo 'NIC statistics:'; echo '     rx_bytes: 1'");
  // Prints a line and has its calls recorded, so a run of the report script would be noticed
  // below.
  h.tool("bin/dependency/kavel_sysreport.sh", "echo report script ran");

  // A network report written to a file named "sched": no recording, no scheduler analysis.
  auto network = h.run({"kavel_hostscope", "network", "-i", "lo", "-o", "sched"}, {.cwd = h.root()});
  EXPECT_EQ(network.status, 0) << network.output;
  // The report goes to the file, so anything printed here would come from work that was not asked
  // for.
  EXPECT_EQ(network.output, "");
  // Shows that the report was really written: the fake's "rx_bytes: 1" appears in the file as a
  // tab and "rx_bytes=1".
  EXPECT_THAT(harness::slurp(h.root() + "/sched"), HasSubstr("\trx_bytes=1"));
  EXPECT_TRUE(network.calls(harness::dist_perf).empty()) << "sched must not have run";

  // The same for a network report named "java" and "process".
  for (const char* word : {"java", "process"}) {
    // Both words are valid subcommands of kavel_hostscope, and the empty output again shows that
    // neither took over.
    auto r = h.run({"kavel_hostscope", "network", "-i", "lo", "-o", word}, {.cwd = h.root()});
    EXPECT_EQ(r.status, 0) << word << ": " << r.output;
    EXPECT_EQ(r.output, "") << word;
  }

  // A collection whose output file is named "system" collects; the report script stays idle.
  h.perf_stat_output("");
  auto collect =
      h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-d", "100", "-o", "system"}, {.cwd = h.root()});
  // "system" is the subcommand that would run this script, so an empty call list means the word
  // stayed a file name.
  EXPECT_TRUE(collect.calls("bin/dependency/kavel_sysreport.sh").empty()) << collect.output;
  EXPECT_THAT(collect.output, testing::Not(HasSubstr("no option")));
  // The two checks above would also pass for a run that did nothing; a recorded perf call rules
  // that out.
  EXPECT_FALSE(collect.calls(harness::dist_perf).empty()) << "collect must have run\n" << collect.output;
}

}  // namespace
