// The fabric tools run from the tool directory: refusal on this host, argument errors, and on
// a fake host with a data-fabric unit (laid over /sys/devices in a private mount namespace) and
// a counting tool that replays records: the duration and interval forms, CSV appending, and
// stopping on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside_tools/child_process.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using tool_test::run_tool;

// Counts line ends, so a last line without one is not counted. The number comes back as text and
// is compared with text.
std::string count_lines_text(const std::string& text) {
  return std::to_string(std::count(text.begin(), text.end(), '\n'));
}

TEST(FabricToolsOnThisHost, RefuseInOneBlockWithoutStartingOrWritingAnything) {
  if (fs::exists("/sys/devices/amd_df")) GTEST_SKIP() << "this machine has a data-fabric counter unit";
  struct refusal {
    std::string tool;
    std::vector<std::string> args;
    std::string metric;
  };
  // Both tools and both measuring forms are covered. Where a command is given it is touch, so that
  // running it by mistake would leave a file behind.
  const std::vector<refusal> cases = {
      {"fabric_bandwidth", {"-di", "-csv=data.csv", "-i=5", "1.0"}, "-di"},
      {"fabric_bandwidth", {"-skt_out", "-csv=data.csv", "--", "touch", "started"}, "-skt_out"},
      {"fabric_latency", {"-node=1", "-ccm2", "-csv=data.csv", "--", "touch", "started"}, "-ccm2"},
      {"fabric_latency", {"-iom3", "-i=0", "0.05"}, "-iom3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.metric);
    // A fresh directory for each case keeps one case's files from being blamed on the next. It is
    // also the working directory, where the relative CSV path and the touched file would end up.
    harness::temp_dir work;
    std::vector<std::string> argv{tool_test::dist_tool("dependency/" + c.tool)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_tool({argv, work.path(), ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, c.tool + ": cannot measure " + c.metric +
                            " on this host: it has no data-fabric counter unit (/sys/devices/amd_df is absent)\n\n");
    EXPECT_FALSE(tool_test::exists(work.file("started"))) << "the command must not run";
    EXPECT_FALSE(tool_test::exists(work.file("data.csv"))) << "nothing measured, nothing written";
  }
}

TEST(FabricToolsOnThisHost, ArgumentErrorsAreOneLineWithStatusTwo) {
  // The first word is the tool, the rest its arguments. Status 2 sets a wrong command line apart
  // from status 1 for a host that cannot measure. On a host without the counter unit these cases
  // also show that the arguments are checked before the host.
  const std::vector<std::vector<std::string>> cases = {
      {"fabric_latency", "-cs0", "-bogus", "--", "sleep", "1"},
      {"fabric_latency", "-cs0"},
      {"fabric_bandwidth", "-cs0", "-i=1", "1.0"},
      {"fabric_bandwidth", "-di", "-i=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1] + " ...");
    std::vector<std::string> argv{tool_test::dist_tool("dependency/" + c[0])};
    argv.insert(argv.end(), c.begin() + 1, c.end());
    auto r = run_tool({argv, "", ""});
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(r.output.rfind(c[0] + ": ", 0), 0u) << r.output;
    EXPECT_EQ(count_lines_text(r.output), "1") << r.output;
  }
  auto help = run_tool({{tool_test::dist_tool("dependency/fabric_latency"), "-h"}, "", ""});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: fabric_latency [-node=<n>] <metric>"), std::string::npos) << help.output;
}

// The event table of the fake host: fake_fabric_perf.sh counts 1000000, 3000000... by
// position, 0 for events named "zero", "<not supported>" for "unsupported".
const char* const kEventTable =
    "-di rate 0.000064 MB/s ev_a ev_b\n"
    "-do rate 1 count/s ev_unsupported\n"
    "-cs1 ratio 2 ns occupancy requests\n";

// A host with a data-fabric unit read by CPUs 0 and 4, NUMA node 0 = CPUs 0-3, node 1 = 4-7.
class FakeFabricHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "laying a fake /sys/devices needs root (mount namespace)";
    // The tools are copied into a private tree because they look for their event table beside
    // themselves, as the path in a refusal further down shows. The table and the counting tool can
    // thus be replaced without touching the built tool directory.
    const std::string tools = dir_.file("tools/bin");
    fs::create_directories(tools + "/dependency");
    fs::create_directories(tools + "/third_party");
    for (const char* t : {"fabric_bandwidth", "fabric_latency"})
      fs::copy_file(tool_test::dist_tool(std::string("dependency/") + t), tools + "/dependency/" + t);
    harness::write_file(tools + "/dependency/fabric_events.conf", kEventTable);
    // The replay script takes the name and place of perf, so the tools start it as they would the
    // real one.
    fs::copy_file(std::string(TEST_SOURCE_DIR) + "/tools/fixtures/fake_fabric_perf.sh", tools + "/third_party/perf");
    fs::create_directories(dir_.file("sys/amd_df"));
    // One counting CPU for each NUMA node: 0 lies in node 0's list and 4 in node 1's, which gives
    // a latency request for a node exactly one CPU to count on.
    harness::write_file(dir_.file("sys/amd_df/cpumask"), "0,4\n");
    harness::write_file(dir_.file("sys/amd_df/type"), "11\n");
    for (int node = 0; node < 2; ++node) {
      std::string nd = dir_.file("sys/system/node/node" + std::to_string(node));
      fs::create_directories(nd);
      harness::write_file(nd + "/cpulist", node == 0 ? "0-3\n" : "4-7\n");
    }
    fs::create_directories(work());
  }

  std::string work() const { return dir_.file("work"); }

  // The tool in its own session and process group, inside a mount namespace whose
  // /sys/devices holds only the fixture.
  std::vector<std::string> argv(const std::string& tool, const std::vector<std::string>& args) const {
    // setsid gives the tool a process group of its own, which the Ctrl+C case signals as a whole.
    // The inner shell takes "sh" as $0 and the fixture directory as $1; shift drops that, so "$@"
    // is the tool with its arguments. unshare and the closing exec replace the process instead of
    // forking, which lets the tests treat the started process id as the tool's. Status 99 marks a
    // failed setup, apart from the tool's own statuses.
    std::vector<std::string> v{"setsid",
                               "unshare",
                               "-m",
                               "--",
                               "/bin/sh",
                               "-c",
                               "mount -t tmpfs fake_sysfs /sys/devices && cp -R \"$1\"/. /sys/devices/ "
                               "|| { echo 'cannot lay the fake /sys/devices'; exit 99; }; shift; exec \"$@\"",
                               "sh",
                               dir_.file("sys"),
                               dir_.file("tools/bin/dependency/" + tool)};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }

  tool_test::run_result run(const std::string& tool, const std::vector<std::string>& args) const {
    return run_tool({argv(tool, args), work(), ""});
  }

  outside::child_process start(const std::string& tool, const std::vector<std::string>& args) const {
    outside::spawn_options opts;
    opts.cwd = work();
    // setsid is named without a directory and has to be looked up.
    opts.search_path = true;
    return outside::child_process::start(argv(tool, args), opts);
  }

  // The argument vectors the counting tool was started with, its path left out.
  std::vector<std::vector<std::string>> perf_calls() const {
    // Starts with one empty call to fill; each "----" closes a call and opens the next. The log
    // "stat", "-j", "----" gives {stat, -j} and an empty call.
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream log(harness::slurp(dir_.file("tools/perf_calls.log")));
    for (std::string line; std::getline(log, line);) {
      if (line == "----")
        calls.emplace_back();
      else
        calls.back().push_back(line);
    }
    // Drops the call opened after the last "----". With an empty log this removes the initial one,
    // so no calls are returned.
    calls.pop_back();
    return calls;
  }

  // Waits for content, not just for the file: a shell redirection creates the file before anything
  // is written to it. Gives up after 1000 rounds of 20 ms, about 20 s.
  bool wait_for_file(const std::string& path) const {
    for (int i = 0; i < 1000; ++i) {
      if (tool_test::exists(path) && !harness::slurp(path).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  harness::temp_dir dir_;
};

using strings = std::vector<std::string>;

TEST_F(FakeFabricHost, DurationFormRunsTheCommandToItsEndAsItsOwnChild) {
  // The command records its parent's id, waits a little, then leaves a second file that exists
  // only if it was allowed to finish.
  auto tool = start("fabric_bandwidth",
                    {"-di", "-csv=data.csv", "--", "sh", "-c", "echo $PPID > parent; sleep 0.3; echo done > finished"});
  // Reading to the end before waiting keeps the tool from blocking on a full pipe.
  std::string output = tool.read_all();
  EXPECT_EQ(tool.wait(), 0) << output;

  // CPUs 0 and 4 count; 2 s of enabled time summed over both is 1 s of measuring.
  EXPECT_EQ(output,
            "fabric_bandwidth -di: 256.00 MB/s (whole run, 1.000 s)\n"
            "  ev_a 1000000\n"
            "  ev_b 3000000\n"
            "\n");
  EXPECT_EQ(harness::slurp(dir_.file("work/finished")), "done\n") << "the command ran to its end";
  EXPECT_EQ(harness::slurp(dir_.file("work/parent")), std::to_string(tool.pid()) + "\n")
      << "the command is the tool's own child";
  EXPECT_EQ(harness::slurp(dir_.file("work/data.csv")), "Time;Metric;Node;Value;Unit\r\n1.0;di;all;256.0;MB/s\r\n");
  // The counting tool is given cat as its command, so the measured command is not its child.
  // Without -I it reports totals once, and -a counts on all CPUs.
  EXPECT_EQ(perf_calls(), (std::vector<strings>{{"stat", "-j", "-e", "ev_a", "-e", "ev_b", "-a", "--", "cat"}}));
}

TEST_F(FakeFabricHost, IntervalFormAppendsEveryBlockToTheCsvFile) {
  // Content that is already there must survive, which tells appending from overwriting.
  harness::write_file(dir_.file("work/data.csv"), "written before\r\n");
  auto r = run("fabric_bandwidth", {"-di", "-csv=data.csv", "-i=3", "0.05"});
  EXPECT_EQ(r.status, 0) << r.output;

  std::string expected_output, expected_csv = "written before\r\n";
  // The replayed records are stamped one second apart although 50 ms were asked for, so the
  // expected times and rates follow the records and not the clock. The header is repeated before
  // each row, one pair per block.
  for (int i = 1; i <= 3; ++i) {
    expected_output += "fabric_bandwidth -di: 256.00 MB/s (interval " + std::to_string(i) + " of 3, " +
                       std::to_string(i - 1) + ".000 s to " + std::to_string(i) + ".000 s)\n" +
                       "  ev_a 1000000\n  ev_b 3000000\n\n";
    expected_csv += "Time;Metric;Node;Value;Unit\r\n" + std::to_string(i) + ".0;di;all;256.0;MB/s\r\n";
  }
  EXPECT_EQ(r.output, expected_output);
  EXPECT_EQ(harness::slurp(dir_.file("work/data.csv")), expected_csv);
  // 0.05 s is passed on as 50 ms, and the count of 3 goes to the counting tool, which ends the run
  // by itself.
  EXPECT_EQ(perf_calls(), (std::vector<strings>{{"stat", "-j", "-e", "ev_a", "-e", "ev_b", "-a", "-I", "50",
                                                 "--interval-count", "3", "--", "cat"}}));
}

TEST_F(FakeFabricHost, LatencyCountsOnTheFabricCpuOfTheChosenNode) {
  // Node 1 holds CPUs 4-7 and the unit is read by 0 and 4, so 4 is the CPU to count on. The value
  // is 1000000 / 3000000 * 2, or 0.67 ns.
  auto r = run("fabric_latency", {"-node=1", "-cs1", "-i=1", "0.05"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')),
            "fabric_latency -cs1 node 1: 0.67 ns (interval 1 of 1, 0.000 s to 1.000 s)");
  ASSERT_EQ(perf_calls().size(), 1u);
  EXPECT_EQ(perf_calls()[0], (strings{"stat", "-j", "-e", "occupancy", "-e", "requests", "-C", "4", "-I", "50",
                                      "--interval-count", "1", "--", "cat"}));

  auto node0 = run("fabric_latency", {"-cs1", "-i=1", "0.05"});
  // The log grows across runs within a test, so the second run's call is at index 1.
  ASSERT_EQ(perf_calls().size(), 2u);
  EXPECT_EQ(node0.status, 0) << node0.output;
  // "stat", "-j" and two "-e" pairs take indexes 0 to 5.
  EXPECT_EQ(perf_calls()[1][6], "-C");
  EXPECT_EQ(perf_calls()[1][7], "0") << "node 0 when no node is named";
}

TEST_F(FakeFabricHost, RefusesWhatItCannotMeasureWithoutANumber) {
  struct refusal {
    std::string tool;
    strings args;
    std::string output;
  };
  // The first two are refused before counting and say so with "cannot measure". The third has a
  // configured event, so counting starts, and the refusal arrives as a block with its measuring
  // time. The status is 1 in each case.
  const std::vector<refusal> cases = {
      {"fabric_bandwidth",
       {"-cm", "--", "true"},
       "fabric_bandwidth: cannot measure -cm on this host: no fabric events are configured for -cm in " +
           dir_.file("tools/bin/dependency/fabric_events.conf") + "\n\n"},
      {"fabric_latency",
       {"-node=7", "-cs1", "--", "true"},
       "fabric_latency: cannot measure -cs1 on this host: NUMA node 7 does not exist\n\n"},
      {"fabric_bandwidth",
       {"-do", "-csv=data.csv", "--", "true"},
       "fabric_bandwidth -do: not measured (whole run, 1.000 s): "
       "the counting tool reports <not supported> for ev_unsupported\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.tool, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, c.output);
  }
  // The last case asked for a CSV file, but without a value none is created.
  EXPECT_FALSE(tool_test::exists(dir_.file("work/data.csv")));
}

TEST_F(FakeFabricHost, InterruptStopsTheCountAndTheCommandAndReportsWhatWasMeasured) {
  struct stop_case {
    std::string name;
    bool whole_group;  // Ctrl+C at a terminal reaches the group; the monitor signals the tool
  };
  for (const auto& c : {stop_case{"SIGINT to the tool", false}, stop_case{"Ctrl+C to the process group", true}}) {
    SCOPED_TRACE(c.name);
    // The second round would otherwise find the first round's files and send its signal before
    // anything was running.
    fs::remove(dir_.file("work/started"));
    fs::remove(dir_.file("tools/perf_calls.log"));
    // exec turns the shell into sleep under the same process id, so the number written to the file
    // is that of the process which must be gone at the end.
    auto tool = start("fabric_bandwidth", {"-di", "--", "sh", "-c", "echo $$ > started; exec sleep 30"});
    ASSERT_TRUE(wait_for_file(dir_.file("work/started")));
    // Both the command and the counting tool must have started, or the interrupt would arrive with
    // nothing to stop or report.
    ASSERT_TRUE(wait_for_file(dir_.file("tools/perf_calls.log")));
    // A negative id addresses the whole process group. The tool leads its group because of setsid,
    // so its own id names it.
    if (c.whole_group)
      ::kill(-tool.pid(), SIGINT);
    else
      tool.interrupt();
    std::string output = tool.read_all();
    // Being interrupted is a normal way to end: the status is 0 and the counts so far are
    // reported.
    EXPECT_EQ(tool.wait(), 0) << output;
    EXPECT_EQ(output.rfind("fabric_bandwidth -di: 256.00 MB/s (whole run, 1.000 s)\n", 0), 0u) << output;
    EXPECT_EQ(output.substr(output.size() - 2), "\n\n");
    // The id is read after the tool has ended, when the command must already have been stopped.
    pid_t command = std::stoi(harness::slurp(dir_.file("work/started")));
    EXPECT_FALSE(outside::proc_exists(command)) << "no command left running";
  }
}

TEST_F(FakeFabricHost, OpenEndedIntervalsRunUntilInterrupted) {
  auto tool = start("fabric_bandwidth", {"-di", "-csv=data.csv", "-i=0", "0.05"});
  std::string output;
  // Reads until the third heading appears, then interrupts. The comma belongs to the open-ended
  // form, which prints no "of". If the output ends early, read_line ends the loop and the checks
  // below report it.
  for (std::string line; output.find("interval 3,") == std::string::npos && tool.read_line(line);)
    output += line + "\n";
  tool.interrupt();
  // The rest of the third block, and any block finished before the signal took effect, still has
  // to be collected.
  output += tool.read_all();
  EXPECT_EQ(tool.wait(), 0) << output;
  EXPECT_NE(output.find("fabric_bandwidth -di: 256.00 MB/s (interval 1, 0.000 s to 1.000 s)\n"), std::string::npos);
  EXPECT_EQ(output.substr(output.size() - 2), "\n\n");
  // Every block printed is also in the file: one header and one row each.
  auto blocks = std::count(output.begin(), output.end(), '(');
  std::string csv = harness::slurp(dir_.file("work/data.csv"));
  EXPECT_EQ(static_cast<long>(std::count(csv.begin(), csv.end(), '\n')), 2 * blocks) << csv;
}

}  // namespace
