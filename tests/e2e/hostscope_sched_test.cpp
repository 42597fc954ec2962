// `kavel_hostscope sched` on a fake host: option checks, the recorder's argument lists, the
// scheduler-statistics switch, the duration timer, Ctrl+C, the fixed trace paths, the table
// from a replayed trace dump and the flame-graph pipeline with the real scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <pugixml.hpp>

#include "harness/fake_host.h"
#include "harness/small_disk.h"
#include "harness/svg_render.h"
#include "harness/test_files.h"
#include "support/svg_plot.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

namespace {

using harness::slurp;

// The run's own directory, as every expectation names it: mkdtemp picks its name.
const std::string kRunDir = "<run dir>";
// The analysis reads this file in both modes. The latency recorder writes it directly; in
// flame-graph mode `perf inject` makes it from kRawTrace.
const std::string kTrace = kRunDir + "/perf.data";
// Flame-graph mode records here first. The raw file is the input of `perf inject`, so the recorder
// must be given this name and the later `perf script` the other one.
const std::string kRawTrace = kRunDir + "/perf.data.raw";

// The text with the run's directory (under the private /tmp of every run here) as kRunDir.
std::string with_run_dir(const std::string& text) {
  // The six characters are the part mkdtemp fills in: "/tmp/kavel_sched.Ab12Cd/perf.data" becomes
  // "<run dir>/perf.data". A run directory placed elsewhere through TMPDIR is not matched and
  // stays as it is, so a test that sets TMPDIR has to match the path itself.
  static const std::regex dir("/tmp/kavel_sched\\.[A-Za-z0-9]{6}");
  return std::regex_replace(text, dir, kRunDir);
}
// Works on its own copy of an argument list, so the recorded call it was given keeps the real
// paths.
std::vector<std::string> with_run_dir(std::vector<std::string> words) {
  for (auto& w : words) w = with_run_dir(w);
  return words;
}

// What a run left in its /tmp (a fixture directory): the names there.
std::vector<std::string> left_in_tmp(const harness::fake_host& h) {
  // Call h.directory("/tmp") on the host before the run: directory_iterator throws when the
  // directory does not exist. The names are sorted because the order of iteration is unspecified
  // and some tests compare the whole list.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(h.root() + "/fixtures/tmp")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
// The table of the worked example trace (fixtures/sched/worked_example.trace).
const std::string kWorkedExampleTable =
    "pid/tid  command    on-cpu  off-cpu  max off-cpu  switch  delay  max delay  avg-delay  migration  cpu-map  "
    "numa-map\n"
    "-------  ---------  ------  -------  -----------  ------  -----  ---------  ---------  ---------  -------  "
    "--------\n"
    "302/302  server       4.00    17.00        16.75       1   1.25       1.00       1.25          1  3->5     0->1\n"
    "0/0      swapper/3    0.00     4.00         4.00       1   0.00       0.00       0.00          0\n"
    "0/0      swapper/5    0.00     0.00         0.00       1   0.00       0.00       0.00          0\n";

// Reads from the source tree, not from the fake host, so a test has to hand the text on with
// dump() or script() before a run can see it.
std::string fixture(const std::string& name) { return slurp(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/" + name); }

// What `perf list` prints for the scheduler tracepoints a host has.
std::string tracepoint_list(const std::vector<std::string>& names) {
  // The software event stands first even when no tracepoint is given, so an empty list of names
  // still makes a listing with text in it.
  std::string out = "  cpu-clock                                          [Software event]\n";
  for (const auto& n : names) out += "  sched:" + n + "                                 [Tracepoint event]\n";
  return out;
}
// Enough for both modes. Latency mode is refused without sched_switch or sched_stat_runtime,
// flame-graph mode without sched_stat_sleep or sched_process_exit; the refusal tests pass shorter
// lists to show it.
const std::vector<std::string> kAllTracepoints = {"sched_process_exit", "sched_stat_runtime", "sched_stat_sleep",
                                                  "sched_switch", "sched_wakeup"};

// A host whose perf below the tool directory replays a recording session
// (e2e/fixtures/replaying_sched_perf.sh), and whose perf on PATH lists the given tracepoints.
class sched_host {
 public:
  // Starts from a host that passes the tracepoint checks and whose trace dump is empty, so a run
  // records but prints no table until a test calls dump(). The recorder script finds its answers
  // through the replay directory passed to it here.
  explicit sched_host(harness::host_spec spec = {}) : h(std::move(spec)) {
    list(kAllTracepoints);
    dump("");
    h.tool_script(harness::dist_perf, "replaying_sched_perf.sh", {{"replay", h.root() + "/replay"}});
  }

  // Replaces both the listing and the `perf` on PATH, so a later call wins over the constructor's.
  // The fake prints the same listing whatever its arguments. The error text is put between single
  // quotes in a shell script and so must not contain one.
  void list(const std::vector<std::string>& tracepoints, const std::string& on_stderr = "") {
    std::string replay = h.root() + "/replay/perf-list-path.out";
    std::ofstream(replay) << tracepoint_list(tracepoints);
    h.tool("perf", "cat '" + replay + "'\n" + (on_stderr.empty() ? "" : "echo '" + on_stderr + "' >&2"));
  }
  // Opening the stream truncates the file: the text replaces the constructor's empty dump or an
  // earlier one and is never added to it. The other writers below work the same way, and all of
  // them must be called before run().
  void dump(const std::string& text) { std::ofstream(h.root() + "/replay/sched-script.out") << text; }
  void dump_errors(const std::string& text) { std::ofstream(h.root() + "/replay/sched-script.err") << text; }
  void script(const std::string& text) { std::ofstream(h.root() + "/replay/script.out") << text; }
  // The file is empty because its presence alone is the message. Tests that time, interrupt or
  // hold a workload set it; tests that just compare the recorder's arguments leave it out, so a
  // "sleep 15" in their lists costs no time.
  void run_workload() { std::ofstream(h.root() + "/replay/run-workload") << ""; }

  // Both parameters are copies, so the caller's case table stays unchanged. A private /tmp is
  // forced on whatever the caller asked for, and the variable is appended, so a test's own entries
  // such as TMPDIR are kept.
  harness::run_result run(std::vector<std::string> args, harness::run_options opts = {}) {
    args.insert(args.begin(), {"kavel_hostscope", "sched"});
    opts.private_tmp = true;
    // The fake recorder writes no real recording: the analysis reads its trace through the dump.
    opts.env.push_back("KAVEL_SCHED_SOURCE=dump");
    return h.run(args, opts);
  }

  harness::fake_host h;
};

// Picks the calls that record out of the calls of the bundled perf: `perf sched record` in latency
// mode and `perf record` in flame-graph mode. `sched script`, `inject` and `script` fall through.
// The size check comes first because c[2] is read. An empty result means that no recording was
// started, which is how the refusal tests use it.
std::vector<std::vector<std::string>> recordings(const harness::run_result& r) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : r.calls(harness::dist_perf))
    if (c.size() > 2 && (c[1] == "record" || (c[1] == "sched" && c[2] == "record"))) out.push_back(with_run_dir(c));
  return out;
}

// Runs the worked example with -hist -svg and checks the picture twice: as text and XML for
// panels, bars and marks, and as rendered pixels for the colour of a bar.
TEST(SchedLatency, HistogramPictureMarksThePercentilesAtTheirBuckets) {
  REQUIRE_FAKE_HOST();
  struct example {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> panels;
  };
  const example cases[] = {
      {"all tasks in one chart", {}, {">wake-up delays of all tasks</text>"}},
      // Only the task with delays gets a chart.
      {"one chart per task with -p", {"-p", "302,0"}, {">wake-up delays of 302/302 server</text>"}},
  };
  for (const auto& c : cases) {
    // The topology matters for the numbers as well as the labels: with 16 CPUs in two nodes, the
    // migration 3->5 of the worked example crosses from node 0 to node 1.
    sched_host s({.cpus = 16, .threads_per_core = 2, .nodes = 2});
    s.dump(fixture("worked_example.trace"));
    const std::string svg = s.h.root() + "/scratch/delays.svg";
    std::vector<std::string> args{"-d", "1", "-hist", "-svg", svg};
    // The case's extra words go behind the common ones, so the -p case differs from the first in
    // its last two arguments alone.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = s.run(args);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.output;
    auto render = harness::render_svg(svg);
    ASSERT_TRUE(harness::renders_cleanly(render)) << c.name;
    std::string picture = slurp(svg);
    for (const auto& panel : c.panels) EXPECT_THAT(picture, HasSubstr(panel)) << c.name;
    // The idle tasks have switches but no wake-up delay, so they get no panel, not even when -p
    // 302,0 asks for pid 0.
    EXPECT_THAT(picture, Not(HasSubstr(">wake-up delays of 0/0"))) << c.name;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(svg.c_str()));
    // The two delays (1.25 ms in all: 255 us and 1 ms) in buckets 128-255 and 512-1023, every
    // bucket up to the last shown; p50 marked over the first, p99 over the second.
    std::map<std::string, pugi::xml_node> bars;
    // A bar is found by its tooltip, "low-high: count", and the node kept is the rect around that
    // title. Two bars with the same range and count would share one entry.
    for (auto t : doc.select_nodes("//rect/title")) bars[t.node().child_value()] = t.node().parent();
    // The ranges double from 0-1, 2-3 and 4-7 up to 512-1023, which makes ten. Empty ranges in
    // between count too, since the picture has to show them.
    EXPECT_EQ(bars.size(), 10u) << c.name;
    // These names must be known to exist before they are looked up below: operator[] on a missing
    // key would add an empty node, and its attributes would read as 0.
    ASSERT_TRUE(bars.count("128-255: 1") && bars.count("512-1023: 1") && bars.count("0-1: 0")) << c.name;
    std::map<std::string, double> marks;
    // The dashed lines are the percentile marks. A mark takes its name from the text element that
    // follows it and its position from x1, so the drawing code must keep the label directly behind
    // its line.
    for (auto t : doc.select_nodes("//line[@stroke-dasharray]"))
      marks[t.node().next_sibling("text").child_value()] = t.node().attribute("x1").as_double();
    auto centre = [](const pugi::xml_node& bar) {
      return bar.attribute("x").as_double() + bar.attribute("width").as_double() / 2;
    };
    // With two delays the median is the first, 255 us, and the 99th percentile the second, 1 ms.
    // The tolerance allows for coordinates rounded when they were written as decimals.
    EXPECT_NEAR(marks["p50"], centre(bars["128-255: 1"]), 0.01) << c.name;
    EXPECT_NEAR(marks["p99"], centre(bars["512-1023: 1"]), 0.01) << c.name;
    // Equal counts: both bars are the tallest, drawn hot.
    const auto& tall = bars["512-1023: 1"];
    // Two units right of and five below the top left corner is a point inside the bar, clear of
    // its edge. SVG's y grows downwards, so adding to y moves into the bar and not above it.
    auto p = render.image.at(static_cast<int>(tall.attribute("x").as_double() + 2),
                             static_cast<int>(tall.attribute("y").as_double() + 5));
    EXPECT_EQ((support::svg::rgb{p.r, p.g, p.b}), support::svg::hot_colour) << c.name;
  }
}

// These misuses end with status 2, whereas the refusals in RefusalsAndConflictsInOrder end with 1.
// The error is the whole output, so it comes before the line that announces the default mode.
TEST(SchedOptions, PictureWhereItCannotBeIsABadUsage) {
  REQUIRE_FAKE_HOST();
  struct refusal {
    const char* name;
    std::vector<std::string> args;
    std::string output;
  };
  const refusal cases[] = {
      {"with the flame graph", {"-flame", "-svg", "x.svg"}, "ERROR: -svg can not be used with -flame.\n"},
      {"without the histogram", {"-svg", "x.svg"}, "ERROR: -svg must be used with -hist.\n"},
      {"on standard output",
       {"-hist", "-svg", "-"},
       "ERROR: -svg writes a file; a picture never goes to standard output.\n"},
  };
  for (const auto& c : cases) {
    // A fresh host for each case, so that the recorded calls belong to this run alone.
    sched_host s;
    auto r = s.run(c.args);
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_TRUE(recordings(r).empty()) << c.name << ": nothing may be recorded";
  }
}

// Runs the same trace with and without -hist. The percentile columns must appear in the table and
// the CSV together with the histogram and vanish from both without it.
TEST(SchedLatency, HistogramAfterTheTableAndTheSameRowsAsCsv) {
  REQUIRE_FAKE_HOST();
  sched_host s({.cpus = 16, .threads_per_core = 2, .nodes = 2});
  s.dump(fixture("worked_example.trace"));
  std::string csv = s.h.root() + "/scratch/table.csv";
  auto r = s.run({"-d", "1", "-hist", "-csv", csv});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.output, testing::StartsWith("Select -latency mode by default\npid/tid  command    on-cpu"));
  // The two percentile columns stand between avg-delay and migration, not at the end of the table.
  EXPECT_THAT(r.output, testing::HasSubstr("avg-delay  p50 delay  p99 delay  migration"));
  // The histogram is the last thing printed, after the table. Bars are scaled to the largest
  // count, so two buckets with one delay each both reach the full 40 stars.
  EXPECT_THAT(r.output,
              testing::EndsWith("\n     usecs               : count     distribution\n"
                                "         0 -> 1          : 0        |                                        |\n"
                                "         2 -> 3          : 0        |                                        |\n"
                                "         4 -> 7          : 0        |                                        |\n"
                                "         8 -> 15         : 0        |                                        |\n"
                                "        16 -> 31         : 0        |                                        |\n"
                                "        32 -> 63         : 0        |                                        |\n"
                                "        64 -> 127        : 0        |                                        |\n"
                                "       128 -> 255        : 1        |****************************************|\n"
                                "       256 -> 511        : 0        |                                        |\n"
                                "       512 -> 1023       : 1        |****************************************|\n"));
  // A percentile is given as the upper end of its bucket: 255 us lies in 128-255 and gives 0.255
  // ms, 1000 us lies in 512-1023 and gives 1.023 ms, which is more than the max delay of 1.0.
  // Numbers are not padded to two decimals as on the console, lines end in CR LF, and a task
  // without migrations leaves its last two fields empty.
  EXPECT_EQ(slurp(csv),
            "pid/tid;command;on-cpu;off-cpu;max off-cpu;switch;delay;max delay;avg-delay;p50 delay;p99 delay;"
            "migration;cpu-map;numa-map\r\n"
            "302/302;server;4.0;17.0;16.75;1;1.25;1.0;1.25;0.255;1.023;1;3->5;0->1\r\n"
            "0/0;swapper/3;0.0;4.0;4.0;1;0.0;0.0;0.0;0.0;0.0;0;;\r\n"
            "0/0;swapper/5;0.0;0.0;0.0;1;0.0;0.0;0.0;0.0;0.0;0;;\r\n");
  // Without -hist the console shows the table exactly as ever; the CSV holds the same rows.
  auto plain = s.run({"-d", "1", "-csv", csv});
  EXPECT_EQ(plain.output, "Select -latency mode by default\n" + kWorkedExampleTable);
  // The file is the one the first run wrote, so finding the shorter header also shows that it was
  // rewritten and not appended to.
  EXPECT_THAT(slurp(csv), testing::StartsWith("pid/tid;command;on-cpu;off-cpu;max off-cpu;switch;delay;max delay;"
                                              "avg-delay;migration;cpu-map;numa-map\r\n"));
}

// The expected texts fix the order of the checks: tracepoints first, then conflicting options,
// then the command, then the choice of a default mode, then the numbers. A case without a mode
// option shows where it stopped: a bad warm-up is reported after "Select -latency mode by
// default", an unknown command without that line.
TEST(SchedOptions, RefusalsAndConflictsInOrder) {
  REQUIRE_FAKE_HOST();
  const std::string latency_refusal =
      "ERROR: Do not support schedule latency monitor on this platform. Please use kernel version higher than "
      "4.7, and make sure CONFIG_SCHEDSTATS is enabled\n";
  const std::string flame_refusal =
      "ERROR: Do not support off-cpu flamegraph on this platform. Please use kernel version higher than 4.7, "
      "and make sure CONFIG_SCHEDSTATS is enabled\n";
  // The expected output is compared in full, so a second error or a stray progress line fails the
  // case as well.
  struct Case {
    const char* name;
    std::vector<std::string> tracepoints;
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {"-p with -cmd", kAllTracepoints, {"-p", "1", "-cmd", "ls"}, "ERROR: -p can not be used with -cmd.\n"},
      {"-flame with -p", kAllTracepoints, {"-flame", "-p", "1"}, "ERROR: -p can not be used with -flame.\n"},
      {"-flame with -cmd", kAllTracepoints, {"-flame", "-cmd", "ls"}, "ERROR: -cmd can not be used with -flame.\n"},
      {"-latency with -flame",
       kAllTracepoints,
       {"-latency", "-flame"},
       "ERROR: -latency can not be used with -flame.\n"},
      {"the first conflict wins",
       kAllTracepoints,
       {"-latency", "-flame", "-cmd", "ls", "-p", "1"},
       "ERROR: -p can not be used with -cmd.\n"},
      {"missing run-time tracepoint comes before conflicts",
       {"sched_switch"},
       {"-p", "1", "-cmd", "ls"},
       latency_refusal},
      {"missing switch tracepoint", {"sched_stat_runtime"}, {"-latency"}, latency_refusal},
      {"flame mode needs the sleep tracepoint",
       {"sched_switch", "sched_stat_runtime", "sched_process_exit"},
       {"-flame", "-latency"},
       flame_refusal},
      {"flame mode needs the exit tracepoint", {"sched_stat_sleep"}, {"-flame"}, flame_refusal},
      {"warm-up that is not a number",
       kAllTracepoints,
       {"-warmup", "abc"},
       "Select -latency mode by default\nERROR: Invalid warmup value.\n"},
      {"negative warm-up", kAllTracepoints, {"-latency", "-warmup", "-1"}, "ERROR: Invalid warmup value.\n"},
      {"duration of a timed command that is not a number",
       kAllTracepoints,
       {"-latency", "-cmd", "ls", "-d", "ten"},
       "ERROR: Invalid duration value.\n"},
      {"duration alone that is not a number",
       kAllTracepoints,
       {"-latency", "-d", "abc"},
       "ERROR: Invalid duration value.\n"},
      {"empty duration alone", kAllTracepoints, {"-latency", "-d", ""}, "ERROR: Invalid duration value.\n"},
      {"negative duration alone", kAllTracepoints, {"-flame", "-d", "-1"}, "ERROR: Invalid duration value.\n"},
      {"empty command", kAllTracepoints, {"-cmd", ""}, "ERROR: -cmd names no command to run.\n"},
      {"blank command, also with a duration",
       kAllTracepoints,
       {"-latency", "-cmd", "  \t ", "-d", "5"},
       "ERROR: -cmd names no command to run.\n"},
      {"blank command after the conflicts",
       kAllTracepoints,
       {"-cmd", " ", "-p", "1"},
       "ERROR: -p can not be used with -cmd.\n"},
      {"histogram in flame-graph mode",
       kAllTracepoints,
       {"-flame", "-hist"},
       "ERROR: -hist can not be used with -flame.\n"},
      {"CSV in flame-graph mode",
       kAllTracepoints,
       {"-flame", "-csv", "table.csv"},
       "ERROR: -csv can not be used with -flame.\n"},
      {"command that is not on the search path",
       kAllTracepoints,
       {"-cmd", "nosuchcmd --flag"},
       "ERROR: -cmd: nosuchcmd: command not found\n"},
      {"command path that does not exist",
       kAllTracepoints,
       {"-latency", "-cmd", "/no/such/dir/tool"},
       "ERROR: -cmd: /no/such/dir/tool: command not found\n"},
      {"command path that is a directory",
       kAllTracepoints,
       {"-latency", "-cmd", "/tmp"},
       "ERROR: -cmd: /tmp: command not found\n"},
  };
  for (const auto& c : cases) {
    sched_host s;
    // Serves two purposes: left_in_tmp() can list the directory afterwards, and the case with
    // "-cmd /tmp" meets a directory that really exists, so it is refused for being a directory and
    // not for being absent.
    s.h.directory("/tmp");
    s.list(c.tracepoints);
    auto r = s.run(c.args);
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(recordings(r).empty()) << c.name << ": nothing may be recorded";
    // The line end is the point here. The program's own write leaves "0" without one, so "0\n"
    // shows that the switch was never touched, not that it was turned on and off again.
    EXPECT_EQ(s.h.read("/proc/sys/kernel/sched_schedstats"), "0\n") << c.name;
    EXPECT_THAT(left_in_tmp(s.h), testing::IsEmpty()) << c.name;
  }
}

// The listing names no tracepoint, which on its own would be refused. Text on the error stream
// turns that into a pass: the recording starts, and neither the refusal nor the warning text is
// printed. The dump is empty, so no table follows.
TEST(SchedOptions, TracepointQueryPassesOnAnyErrorText) {
  REQUIRE_FAKE_HOST();
  sched_host s;
  s.list({}, "perf: some warning");
  auto r = s.run({"-d", "1"});
  EXPECT_EQ(r.output, "Select -latency mode by default\n");
  EXPECT_EQ(recordings(r).size(), 1u);
}

TEST(SchedOptions, OneTracepointListingServesEveryCheckOfTheRun) {
  REQUIRE_FAKE_HOST();
  for (const char* mode : {"-latency", "-flame"}) {
    sched_host s;
    // The flame graph lands in the working directory: keep it inside the fake host.
    auto r = s.run({mode, "-d", "1"}, {.cwd = s.h.root() + "/scratch"});
    // This counts the `perf` found on PATH; the bundled recorder is logged under its own name.
    // Comparing the whole list catches a second listing as well as a listing with other arguments.
    EXPECT_EQ(r.calls("perf"), (std::vector<std::vector<std::string>>{{"perf", "list"}})) << mode;
    EXPECT_EQ(recordings(r).size(), 1u) << mode;
  }
}

// Checks the recorder's command line word by word, since the order matters: options first, then
// "--", then the workload. Latency mode leaves the choice of events to `perf sched record`;
// flame-graph mode names its events itself.
TEST(SchedOptions, RecorderArgumentsAndWorkloadForms) {
  REQUIRE_FAKE_HOST();
  // "--" ends the recorder's options, so no word of the workload can be taken for one.
  const std::vector<std::string> latency = {harness::dist_perf, "sched", "record", "-o", kTrace,
                                            "--no-buildid",     "-a",    "--"};
  // Call stacks (-g) are needed to draw frames. The output is the raw trace, because the sleep
  // times still have to be merged in by `perf inject` before the samples can be read.
  const std::vector<std::string> flame = {harness::dist_perf,
                                          "record",
                                          "-e",
                                          "sched:sched_stat_sleep",
                                          "-e",
                                          "sched:sched_switch",
                                          "-e",
                                          "sched:sched_process_exit",
                                          "-g",
                                          "-o",
                                          kRawTrace,
                                          "--no-buildid",
                                          "-a",
                                          "--"};
  // Takes the fixed part by value and adds the workload to the copy, so that latency and flame can
  // serve as the common start of many cases.
  auto with = [](std::vector<std::string> base, std::vector<std::string> tail) {
    base.insert(base.end(), tail.begin(), tail.end());
    return base;
  };
  // The split knows nothing of shell quoting: "  run  'a b'\tc " gives run, 'a, b' and c, with no
  // empty words for the blanks at either end. A duration alone is passed to sleep as typed, so
  // "0.5" stays "0.5".
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> recorder;
  } cases[] = {
      {"default duration", {}, with(latency, {"sleep", "15"})},
      {"duration alone goes to sleep unchanged", {"-latency", "-d", "5"}, with(latency, {"sleep", "5"})},
      {"command split at every run of blanks, quotes kept",
       {"-cmd", "  run  'a b'\tc "},
       with(latency, {"run", "'a", "b'", "c"})},
      {"command wins over duration", {"-cmd", "run it", "-d", "10"}, with(latency, {"run", "it"})},
      {"flame graph", {"-flame", "-d", "2"}, with(flame, {"sleep", "2"})},
      {"warm-up of zero", {"-warmup", "0", "-d", "1"}, with(latency, {"sleep", "1"})},
      {"warm-up with blanks around it, as process takes it",
       {"-warmup", " 0\t", "-d", "1"},
       with(latency, {"sleep", "1"})},
      {"fractional duration alone", {"-latency", "-d", "0.5"}, with(latency, {"sleep", "0.5"})},
      {"workload words that look like recorder options",
       {"-cmd", "-o /tmp/x -a sleep 1"},
       with(latency, {"-o", "/tmp/x", "-a", "sleep", "1"})},
  };
  for (const auto& c : cases) {
    sched_host s;
    // Workloads are looked up before recording: these commands exist on this host.
    s.h.tool("run");
    // The case with "-o /tmp/x -a sleep 1" has "-o" as its first word, and that word is what gets
    // looked up as the command. Without a tool of this name the run would be refused before
    // recording.
    s.h.tool("-o");
    // The flame graph lands in the working directory: keep it inside the fake host.
    auto r = s.run(c.args, {.cwd = s.h.root() + "/scratch"});
    auto rec = recordings(r);
    // Must stop the test on failure, since rec[0] is read next; the program's output is printed
    // because it usually holds the refusal that explains a missing recording.
    ASSERT_EQ(rec.size(), 1u) << c.name << "\n" << r.output;
    EXPECT_EQ(rec[0], c.recorder) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

// Looks at the switch at two moments: during the recording, through what the fake recorder logged,
// and after the run, through the file itself.
TEST(SchedRecording, SchedstatsOnlyWhileRecordingAndOnlyWhenOff) {
  REQUIRE_FAKE_HOST();
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // our own write has no line end; an untouched file keeps its own
  } cases[] = {
      {"off: switched on for the recording and off again", "0", "0"},
      {"already on: never written", "1", "1\n"},
  };
  for (const auto& c : cases) {
    harness::host_spec spec;
    // Must be set before the host is built: the host takes its starting value from the spec.
    spec.schedstats = c.before;
    sched_host s(spec);
    auto r = s.run({"-d", "1"});
    // The replayed recorder logs the value it finds while it runs; the word after the name is that
    // value. One entry is expected because a run records once.
    auto seen = r.calls("schedstats-seen");
    ASSERT_EQ(seen.size(), 1u) << c.name << "\n" << r.output;
    EXPECT_EQ(seen[0].at(1), "1") << c.name << ": on while recording";
    EXPECT_EQ(s.h.read("/proc/sys/kernel/sched_schedstats"), c.after) << c.name;
  }
}

// A person at a terminal is told that recording has started; nobody else is, and standard
// output carries the same bytes either way.
TEST(SchedRecording, ProgressLineOnlyOnAnErrorStreamThatIsATerminal) {
  REQUIRE_FAKE_HOST();
  sched_host s;
  s.dump(fixture("worked_example.trace"));
  // The program is started by script(1) here and not through sched_host::run, so the path is
  // spelled out, and the source variable and the private /tmp have to be set again in in_pty.
  const std::string program = s.h.dist() + "/kavel_hostscope sched -d 1";
  const std::string file = s.h.root() + "/scratch/table.txt";
  harness::run_options in_pty{.env = {"KAVEL_SCHED_SOURCE=dump"}, .private_tmp = true};

  // Both streams are pipes in this run. Its output is the reference that the redirected run at the
  // end is compared with.
  auto plain = s.run({"-d", "1"}, {.split_stderr = true});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.errors, "") << "standard error is no terminal";
  ASSERT_THAT(plain.output, HasSubstr("302/302"));

  // script runs the command on a pseudo-terminal, so both streams are terminals. The terminal
  // turns each line end into CR LF, hence the \r\n in the expected text.
  auto on_terminal = s.h.run({"script", "-qec", program, "/dev/null"}, in_pty);
  EXPECT_THAT(on_terminal.output,
              testing::StartsWith("Select -latency mode by default\r\nRecording 1 s, Ctrl+C to stop early\r\n"));
  EXPECT_THAT(on_terminal.output, HasSubstr("302/302"));

  // The redirection is done by the shell inside script, so standard output is a file while
  // standard error is still the terminal. What script passes on is then the progress line alone.
  auto output_to_file = s.h.run({"script", "-qec", program + " > " + file, "/dev/null"}, in_pty);
  EXPECT_EQ(output_to_file.output, "Recording 1 s, Ctrl+C to stop early\r\n");
  // Compares the whole file, mode line included, so the progress line may neither leak into
  // standard output nor replace anything there.
  EXPECT_EQ(slurp(file), plain.output);
}

// The switch is turned on before the recorder is started, so a failed start has to undo it too.
// The final "0" without a line end is the program's own write and shows that this restoring took
// place.
TEST(SchedRecording, UnstartableRecorderLeavesSchedstatsOff) {
  REQUIRE_FAKE_HOST();
  sched_host s;
  // Takes away the bundled perf while the one on PATH stays, so the tracepoint check still passes
  // and the run gets as far as starting the recorder.
  fs::remove(s.h.dist() + "/" + harness::dist_perf);
  auto r = s.run({"-d", "1"});
  EXPECT_THAT(r.output, HasSubstr("No such file or directory"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(s.h.read("/proc/sys/kernel/sched_schedstats"), "0");
}

// Runs a command together with -d, where the duration is a limit and not the workload. The first
// block lets the timer fire, the second lets the command end before it.
TEST(SchedRecording, DurationTimerStopsALongCommandAndIsCancelledByAShortOne) {
  REQUIRE_FAKE_HOST();
  {
    sched_host s;
    s.run_workload();
    // The time limit of 45 s lies below the 60 s of the sleep, so the run can end in time only if
    // the timer stops the recording after 1 s. Being stopped by the timer is a normal end, with
    // status 0.
    auto r = s.run({"-cmd", "sleep 60", "-d", "1"}, {.timeout_seconds = 45});
    EXPECT_EQ(r.calls("recorder-interrupted").size(), 1u) << r.output;
    EXPECT_EQ(r.status, 0);
  }
  {
    // A timer left running would hold the program for 100 s, past the run's time limit.
    sched_host s;
    s.run_workload();
    auto r = s.run({"-cmd", "sleep 0.2", "-d", "100"}, {.timeout_seconds = 45});
    EXPECT_FALSE(r.timed_out);
    // Fewer than 100 s have passed, so no interrupt may have reached the recorder: it ended by
    // itself when the command did.
    EXPECT_TRUE(r.calls("recorder-interrupted").empty());
    EXPECT_EQ(r.status, 0);
  }
}

// An interrupt during the recording means "enough": the recorder is interrupted once, the switch
// goes back, the trace is analysed and the status is 0. Compare the next test, where nothing has
// been recorded yet.
TEST(SchedRecording, CtrlCStopsTheRecordingAndTheTableStillFollows) {
  REQUIRE_FAKE_HOST();
  sched_host s;
  s.run_workload();
  s.dump(fixture("worked_example.trace"));
  auto r = s.run({"-cmd", "sleep 60"}, {.interrupt_when = "recording", .timeout_seconds = 45});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("\nWARNING: Signal Catched! You have just type Ctrl+C!\n\n"));
  EXPECT_THAT(r.output, HasSubstr("302/302  server"));
  EXPECT_EQ(r.calls("recorder-interrupted").size(), 1u);
  // The missing line end shows that the switch was on and was put back, also on the way out
  // through a signal.
  EXPECT_EQ(s.h.read("/proc/sys/kernel/sched_schedstats"), "0");
}

TEST(SchedRecording, InterruptDuringWarmUpEndsAtOnceWithNothingSwitched) {
  REQUIRE_FAKE_HOST();
  sched_host s;
  auto r = s.run({"-warmup", "30"}, {.interrupt_when = "Select -latency mode by default", .timeout_seconds = 45});
  // 130, the status a shell reports for a command killed by SIGINT, so that a calling script can
  // tell a run given up in its warm-up from one that finished.
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_TRUE(recordings(r).empty());
  // Still the untouched file with its line end: the warm-up comes before the switch, so there is
  // nothing to restore.
  EXPECT_EQ(s.h.read("/proc/sys/kernel/sched_schedstats"), "0\n");
}

// Three runs on one host: the table on the console, the table in a file with -p, and a filter that
// matches no task.
TEST(SchedLatency, TableFromTheDumpOnConsoleOrInFile) {
  REQUIRE_FAKE_HOST();
  harness::host_spec spec;
  spec.cpus = 16;
  spec.threads_per_core = 2;
  spec.nodes = 2;
  sched_host s(spec);
  // The line in front is no event. It must neither become a row nor be shown as a warning, so the
  // expected output below does not mention it.
  s.dump("Warning: a message of the tool\n" + fixture("worked_example.trace"));
  auto r = s.run({"-d", "1"});
  auto dumps = r.calls(harness::dist_perf);
  // back() on an empty list is undefined, so the test has to stop here if perf was not called. The
  // last call is the dump, since the recording comes before it.
  ASSERT_FALSE(dumps.empty());
  EXPECT_EQ(with_run_dir(dumps.back()), (std::vector<std::string>{harness::dist_perf, "sched", "script", "-i", kTrace,
                                                                  "-F", "pid,tid,cpu,time,event,trace", "--ns"}));
  EXPECT_EQ(r.output, "Select -latency mode by default\n" + kWorkedExampleTable);

  // The filter drops both idle tasks, and the column widths follow the rows that are left: without
  // "swapper/3" the command column shrinks from nine characters to the seven of its heading.
  auto to_file = s.run({"-latency", "-d", "1", "-p", "301", "-o", s.h.root() + "/scratch/table.txt"});
  // With -latency given there is no line about a default mode, and with -o the table goes
  // elsewhere, so the console gets nothing at all.
  EXPECT_EQ(to_file.output, "");
  EXPECT_EQ(slurp(s.h.root() + "/scratch/table.txt"),
            "pid/tid  command  on-cpu  off-cpu  max off-cpu  switch  delay  max delay  avg-delay  migration  cpu-map  "
            "numa-map\n"
            "-------  -------  ------  -------  -----------  ------  -----  ---------  ---------  ---------  -------  "
            "--------\n"
            "302/302  server     4.00    17.00        16.75       1   1.25       1.00       1.25          1  3->5     "
            "0->1\n");

  // Nothing passes the filter: no table and no table file; one line on the error stream says
  // why, and a CSV file holds the header alone instead of what an earlier run left in it.
  std::string csv = s.h.root() + "/scratch/none.csv";
  std::ofstream(csv) << "pid/tid;command\r\n1/1;stale\r\n";
  // The streams are split to show that the warning goes to standard error, so a program reading
  // standard output sees an empty result and no text that it might take for a table. Matching
  // nothing is not a failure: the status stays 0.
  auto nothing = s.run({"-latency", "-d", "1", "-p", "9", "-o", s.h.root() + "/scratch/none.txt", "-csv", csv},
                       {.split_stderr = true});
  EXPECT_EQ(nothing.output, "");
  EXPECT_EQ(nothing.errors, "WARNING: no task in the trace matched -p 9.\n");
  EXPECT_EQ(nothing.status, 0);
  EXPECT_FALSE(fs::exists(s.h.root() + "/scratch/none.txt"));
  EXPECT_EQ(slurp(csv),
            "pid/tid;command;on-cpu;off-cpu;max off-cpu;switch;delay;max delay;avg-delay;migration;"
            "cpu-map;numa-map\r\n");
}

// Swaps the recorder for one that damages its own output, then checks that the run stops with one
// precise message, starts no analysis, restores the switch and clears its directory.
TEST(SchedLatency, TraceThatIsEmptyMissingOrReplacedIsReportedNotAnalysed) {
  REQUIRE_FAKE_HOST();
  // The first three cases show that the trace file exists before the recorder starts: one that
  // writes nothing leaves it empty, and only one that deletes it makes it missing. In the last two
  // the name leads to a file with content, so a check of name or size alone would let it through.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string recorder;  // the recorder's body; $out is the trace it was given
    std::string output;
  } cases[] = {
      {"recorder that writes nothing",
       {"-latency", "-d", "1"},
       "exit 1",
       "ERROR: No trace was recorded: <run dir>/perf.data is empty.\n"},
      {"flame-graph recorder that writes nothing",
       {"-flame", "-d", "1"},
       "exit 1",
       "ERROR: No trace was recorded: <run dir>/perf.data.raw is empty.\n"},
      {"recorder that removes the trace",
       {"-latency", "-d", "1"},
       "rm -f \"$out\"",
       "ERROR: No trace was recorded: <run dir>/perf.data is missing.\n"},
      {"trace replaced by another file",
       {"-latency", "-d", "1"},
       "printf other > \"$out.new\"; mv \"$out.new\" \"$out\"",
       "ERROR: <run dir>/perf.data was replaced by another file during the recording; it is not analysed.\n"},
      {"trace replaced by a link",
       {"-latency", "-d", "1"},
       "printf theirs > /tmp/theirs; rm -f \"$out\"; ln -s /tmp/theirs \"$out\"",
       "ERROR: <run dir>/perf.data was replaced by another file during the recording; it is not analysed.\n"},
  };
  for (const auto& c : cases) {
    sched_host s;
    // /tmp of the run is a fixture directory, so what the run left there can be read.
    s.h.directory("/tmp");
    // The script finds its output file by listing its arguments one per line and taking the line
    // after the first "-o". The recorder's own option comes before any workload, so `head -n 1`
    // picks the right one. The damage is done on recording calls alone; other perf commands would
    // do nothing.
    s.h.tool(harness::dist_perf,
             "out=$(printf '%s\\n' \"$@\" | sed -n '/^-o$/{n;p}' | head -n 1)\n"
             "case \"$1 $2\" in\n"
             "  'sched record'|'record -e') " +
                 c.recorder +
                 " ;;\n"
                 "esac");
    auto r = s.run(c.args, {.cwd = s.h.root() + "/scratch"});
    EXPECT_EQ(with_run_dir(r.output), c.output) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.calls(harness::dist_perf).size(), 1u) << c.name << ": only the recorder runs";
    EXPECT_EQ(s.h.read("/proc/sys/kernel/sched_schedstats"), "0") << c.name;
    // The run's directory goes with whatever stands in it; a link there goes, not its target.
    auto left = left_in_tmp(s.h);
    // The link case creates this file itself, as somebody else's file. It has to be taken out
    // before the check for leftovers, which is about what the run made.
    left.erase(std::remove(left.begin(), left.end(), "theirs"), left.end());
    EXPECT_THAT(left, testing::IsEmpty()) << c.name;
    // Present in the link case alone. Its content must survive: neither the analysis nor the
    // clean-up may write or delete through the link.
    if (fs::exists(s.h.root() + "/fixtures/tmp/theirs")) {
      EXPECT_EQ(slurp(s.h.root() + "/fixtures/tmp/theirs"), "theirs") << c.name;
    }
  }
}

// A recorder that fails for lack of space leaves a trace that is cut off but not empty. The run
// must name the full file system as the cause and not analyse what is there.
TEST(SchedLatency, ARecordingThatFillsItsFileSystemIsSaidToHaveFilledIt) {
  REQUIRE_FAKE_HOST();
  sched_host s;
  const std::string small = s.h.root() + "/scratch/small";
  fs::create_directories(small);
  // 64 KiB is 65536 bytes, far less than the 1000000 the recorder tries to write, so the write is
  // certain to fail partway.
  harness::small_disk disk(small, 64 * 1024);
  // The recorder writes until a write fails, and ends with its status for a failure, as perf
  // does; the file it leaves is cut anywhere.
  s.h.tool(harness::dist_perf,
           "out=$(printf '%s\\n' \"$@\" | sed -n '/^-o$/{n;p}' | head -n 1)\n"
           "case \"$1 $2\" in\n"
           "  'sched record'|'record -e') head -c 1000000 /dev/zero > \"$out\" || exit 255 ;;\n"
           "esac");
  for (const char* mode : {"-latency", "-flame"}) {
    // TMPDIR moves the run's directory onto the small disk; the working directory stays outside
    // it, so a flame graph would not compete for the same space.
    auto r = s.run({mode, "-d", "1"}, {.env = {"TMPDIR=" + small}, .cwd = s.h.root() + "/scratch"});
    EXPECT_EQ(r.status, 1) << mode;
    // MatchesRegex compares the whole output. The directory is spelled out as a pattern because
    // with_run_dir() knows run directories directly under /tmp and would leave this one alone.
    EXPECT_THAT(r.output, testing::MatchesRegex("(Select -latency mode by default\n)?ERROR: The recording filled its "
                                                "file system: \\[Errno 28\\] No space left on device: '" +
                                                small +
                                                "/kavel_sched\\.[A-Za-z0-9]{6}'; free some space there, or set "
                                                "TMPDIR to a directory with more\\.\n"))
        << mode;
    // Clean-up has to work on a full disk as well, and for both modes, since the second pass of
    // the loop uses the same disk.
    EXPECT_TRUE(fs::is_empty(small)) << mode << ": the run's directory is gone";
  }
}

// The failure comes after a good recording, when the result is written. The trace must be gone all
// the same, and the run must not report success.
TEST(SchedLatency, TraceIsRemovedWhenTheAnalysisFails) {
  REQUIRE_FAKE_HOST();
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "@scratch" is a directory inside the fake host
    std::string failure;
  } cases[] = {
      {"table file that is a directory", {"-latency", "-d", "1", "-o", "@scratch"}, "Is a directory"},
      {"flame graph in a missing directory",
       {"-flame", "-d", "1", "-o", "@scratch/missing/graph"},
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    sched_host s;
    s.h.directory("/tmp");
    // Rows are needed for the table case: with nothing to print no table file is opened, and the
    // error under test would not arise.
    s.dump(fixture("worked_example.trace"));
    std::vector<std::string> args = c.args;
    // Fills in the host's directory, which is not known when the table of cases is built. rfind
    // with position 0 tests for a prefix, and 8 is the length of "@scratch":
    // "@scratch/missing/graph" becomes "<root>/scratch/missing/graph".
    for (auto& a : args)
      if (a.rfind("@scratch", 0) == 0) a.replace(0, 8, s.h.root() + "/scratch");
    auto r = s.run(args, {.cwd = s.h.root() + "/scratch"});
    EXPECT_THAT(r.output, HasSubstr(c.failure)) << c.name;
    EXPECT_EQ(r.status, 1) << c.name << ": an output that cannot be written fails the run";
    EXPECT_THAT(left_in_tmp(s.h), testing::IsEmpty()) << c.name;
  }
}

// The dump's standard error must stay apart from its standard output. If the two were read as one
// stream, the line with the form of an event would become a row.
TEST(SchedLatency, DumpErrorsAreShownAfterTheTableAndNeverReplayed) {
  REQUIRE_FAKE_HOST();
  harness::host_spec spec;
  spec.cpus = 16;
  spec.nodes = 2;
  sched_host s(spec);
  s.dump(fixture("worked_example.trace"));
  // The notes on fields perf will not print come with every dump and are not shown. The
  // third line has the form of an event: replayed, it would add a task "ghost".
  s.dump_errors(
      "'trace' not valid for hardware events. Ignoring.\n"
      "Warning: 2 out of order events recorded.\n"
      "  77/77 [001] 100.000000000: sched:sched_stat_runtime: comm=ghost pid=77 runtime=9000000 [ns] "
      "vruntime=1 [ns]\n"
      "\n");
  auto r = s.run({"-d", "1"});
  // Of the four lines two are shown. The note on 'trace' and the blank line are dropped; the
  // others get a prefix naming the command and keep their own leading blanks.
  EXPECT_EQ(r.output,
            "Select -latency mode by default\n" + kWorkedExampleTable +
                "WARNING: perf sched script: Warning: 2 out of order events recorded.\n"
                "WARNING: perf sched script:   77/77 [001] 100.000000000: sched:sched_stat_runtime: comm=ghost pid=77 "
                "runtime=9000000 [ns] vruntime=1 [ns]\n");

  // With -o the table goes to the file and the dump's words still reach the console.
  std::string table = s.h.root() + "/scratch/table.txt";
  auto to_file = s.run({"-latency", "-d", "1", "-p", "301", "-o", table});
  EXPECT_THAT(slurp(table), HasSubstr("302/302  server"));
  // The filter of -p applies to tasks, not to these messages, so both appear although neither is
  // about the selected task.
  EXPECT_EQ(to_file.output,
            "WARNING: perf sched script: Warning: 2 out of order events recorded.\n"
            "WARNING: perf sched script:   77/77 [001] 100.000000000: sched:sched_stat_runtime: "
            "comm=ghost pid=77 runtime=9000000 [ns] vruntime=1 [ns]\n");
}

// A line too long to be read must cost that line and nothing else: the count says 1, and the table
// is the same as without it.
TEST(SchedLatency, OverlongDumpLineIsCountedAsUnreadableAndTheTableFollows) {
  REQUIRE_FAKE_HOST();
  sched_host s({.cpus = 16, .threads_per_core = 2, .nodes = 2});
  std::string trace = fixture("worked_example.trace");
  // A megabyte of task name in the middle of the trace.
  std::string huge =
      "9/9 [000] 100.0: sched:sched_stat_runtime: comm=" + std::string(1 << 20, 'x') + " pid=9 runtime=5 [ns]\n";
  // Puts the long line in front of the first "302/302", so that good events follow it and prove
  // that reading goes on. The fixture must contain that text, since substr throws when find
  // returns npos.
  s.dump(trace.substr(0, trace.find("302/302")) + huge + trace.substr(trace.find("302/302")));
  auto r = s.run({"-d", "1"});
  EXPECT_EQ(r.status, 0);
  // Here the warning stands before the table, unlike the dump's own error text, which comes after
  // it.
  EXPECT_EQ(r.output,
            "Select -latency mode by default\n"
            "WARNING: 1 trace lines had an unexpected layout and were skipped.\n" +
                kWorkedExampleTable);
}

// The workload's "-o /tmp/x" must reach the command as plain words. If the recorder took it as its
// option, the trace would land in /tmp/x and the analysis would find nothing.
TEST(SchedLatency, WorkloadThatBeginsWithAnOptionIsRecordedToTheTraceAndAnalysed) {
  REQUIRE_FAKE_HOST();
  sched_host s;
  s.h.tool("-o");
  s.dump(fixture("worked_example.trace"));
  auto r = s.run({"-cmd", "-o /tmp/x sleep 1"});
  auto rec = recordings(r);
  ASSERT_EQ(rec.size(), 1u) << r.output;
  EXPECT_EQ(rec[0], (std::vector<std::string>{harness::dist_perf, "sched", "record", "-o", kTrace, "--no-buildid", "-a",
                                              "--", "-o", "/tmp/x", "sleep", "1"}));
  // The replayed recorder logs the file it wrote to. Checking this as well as the arguments shows
  // where the trace went, not just what was asked for.
  auto to = r.calls("trace-to");
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(with_run_dir(to[0].at(1)), kTrace);
  EXPECT_THAT(r.output, HasSubstr("302/302  server"));
  EXPECT_EQ(r.status, 0);
}

TEST(SchedLatency, TheUsersOwnRecordingsAndLinksAtTheRecordersNamesAreNeverTouched) {
  REQUIRE_FAKE_HOST();
  // A user's recordings, and a link at the name the recorder keeps an older recording under,
  // stand in /tmp before the run.
  for (const char* mode : {"-latency", "-flame"}) {
    SCOPED_TRACE(mode);
    sched_host s;
    s.h.directory("/tmp");
    // Needed by the flame-graph pass, which has to have samples to draw. The latency pass works on
    // the empty dump and prints no table, yet must succeed too.
    s.script(fixture("offcpu_script.txt"));
    const std::string tmp = s.h.root() + "/fixtures/tmp";
    const std::string own(952, '\x2a');
    std::ofstream(tmp + "/perf.data") << own;
    std::ofstream(tmp + "/perf.data.raw") << "raw of the user";
    std::ofstream(tmp + "/victim") << "precious";
    // The link's target is relative and so resolves next to the link, both here and where the run
    // sees the same directory as /tmp.
    fs::create_symlink("victim", tmp + "/perf.data.old");
    auto r = s.run({mode, "-d", "1"}, {.cwd = s.h.root() + "/scratch"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Looks at each word of each perf call, not just those after -o. A path such as
    // "/tmp/kavel_sched.Ab12Cd/perf.data" passes, because the forbidden text must stand at its
    // very start.
    for (const auto& c : r.calls(harness::dist_perf))
      for (const auto& word : c)
        EXPECT_THAT(word, Not(testing::StartsWith("/tmp/perf.data"))) << "no fixed name is handed to perf";
    EXPECT_EQ(slurp(tmp + "/perf.data"), own);
    EXPECT_EQ(slurp(tmp + "/perf.data.raw"), "raw of the user");
    EXPECT_EQ(slurp(tmp + "/victim"), "precious");
    // The exact list works both ways: nothing of the user's was removed or renamed, the link
    // included, and nothing of the run was left behind.
    EXPECT_EQ(left_in_tmp(s.h), (std::vector<std::string>{"perf.data", "perf.data.old", "perf.data.raw", "victim"}))
        << "the run's own directory is gone";
  }
}

// Follows flame-graph mode to its end: record, inject, script, then the real folding and drawing
// scripts, whose picture lands in the working directory. The first case uses the default name, the
// second a name given with -o.
TEST(SchedFlame, PipelineDrawsTheFoldedSamplesWithTheRealScripts) {
  REQUIRE_FAKE_HOST();
  sched_host s;
  s.script(fixture("offcpu_script.txt"));
  std::string cwd = s.h.root() + "/scratch";
  // The name given with -o is a stem to which ".svg" is always added, even if it ends that way
  // already: "graph.svg" gives "graph.svg.svg".
  struct Case {
    std::vector<std::string> args;
    std::string svg;
  } cases[] = {
      {{"-flame", "-d", "1"}, "offcpu.svg"},
      {{"-flame", "-d", "1", "-o", "graph.svg"}, "graph.svg.svg"},
  };
  for (const auto& c : cases) {
    auto r = s.run(c.args, {.cwd = cwd});
    EXPECT_EQ(r.status, 0) << r.output;
    auto calls = r.calls(harness::dist_perf);
    // Recording, inject and script, in this order. The test stops here if the count differs, since
    // calls[1] and calls[2] are read next.
    ASSERT_EQ(calls.size(), 3u) << r.output;
    // Reads the raw trace and writes the final one; this is the step that joins the two names at
    // the top.
    EXPECT_EQ(with_run_dir(calls[1]),
              (std::vector<std::string>{harness::dist_perf, "inject", "-s", "-i", kRawTrace, "-o", kTrace}));
    EXPECT_EQ(with_run_dir(calls[2]),
              (std::vector<std::string>{harness::dist_perf, "script", "-F", "trace:", "-F",
                                        "comm,pid,tid,cpu,time,period,event,ip,sym,dso", "-i", kTrace}));
    std::string svg = slurp(cwd + "/" + c.svg);
    EXPECT_THAT(svg, HasSubstr("<svg")) << c.svg;
    EXPECT_THAT(svg, HasSubstr("Off-CPU Time Flame Graph")) << c.svg;
    // Names from several stacks of the fixture, programs as well as functions, so losing a whole
    // stack or just its inner frames is noticed.
    for (const char* frame : {"sshd", "__libc_read", "java", "main", "sleep"})
      EXPECT_THAT(svg, HasSubstr(frame)) << c.svg << " lacks " << frame;
    // Very short samples are filtered out before drawing. Both the task and a function of its
    // stack are looked for, so that no part of the stack remains either.
    EXPECT_THAT(svg, Not(HasSubstr("kworker"))) << "samples under 1 ms leave no trace";
    EXPECT_THAT(svg, Not(HasSubstr("worker_thread")));
  }
}

// The default name is fixed and lies in the working directory, so something may already stand
// there. A link at that name has to be refused with its target unchanged, and the link itself must
// not be replaced by a new file.
TEST(SchedFlame, DefaultGraphNameIsNeverWrittenThroughALink) {
  REQUIRE_FAKE_HOST();
  sched_host s;
  s.script(fixture("offcpu_script.txt"));
  const std::string cwd = s.h.root() + "/scratch";
  const std::string precious = s.h.root() + "/precious";
  std::ofstream(precious) << "keep\n";
  std::filesystem::create_symlink(precious, cwd + "/offcpu.svg");
  auto r = s.run({"-flame", "-d", "1"}, {.cwd = cwd});
  EXPECT_EQ(r.output, "ERROR: offcpu.svg is a symbolic link; refusing to write through it.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(precious), "keep\n");
  EXPECT_TRUE(std::filesystem::is_symlink(cwd + "/offcpu.svg"));
}

// Two real runs overlap on one host. The first is held in its recording by a script, the second is
// started meanwhile, and a third after the first has ended.
TEST(SchedRunLock, SecondRunIsRefusedAtOnceAndTheFirstGoesOn) {
  REQUIRE_FAKE_HOST();
  sched_host s;
  s.run_workload();
  s.dump(fixture("worked_example.trace"));
  // The first run's workload holds it in its recording until the test releases it.
  const std::string release = s.h.root() + "/scratch/release";
  const std::string hold = s.h.root() + "/scratch/hold.sh";
  // The workload polls for the release file, so the length of the first recording is decided by
  // the test and not by a guessed sleep.
  std::ofstream(hold) << "while [ ! -e '" << release << "' ]; do sleep 0.05; done\n";
  const std::string log = s.h.root() + "/calls.log";
  // Reads from the call log which process the recorder belongs to. Words in the log are separated
  // by the character \037 and calls by line ends, so "recorder-of\0374711\n" gives "4711". It
  // returns an empty string until the entry is there, and the first match is the first run's.
  auto recorder_of = [&]() -> std::string {
    std::string text = slurp(log);
    std::string key = std::string("recorder-of") + '\037';
    auto at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return text.substr(at, text.find('\n', at) - at);
  };

  // Set in one thread and read in the other, hence atomic. The result `first` is a plain object
  // and may be read only after join().
  std::atomic<bool> first_done{false};
  harness::run_result first;
  std::thread first_run([&] {
    first = s.run({"-cmd", "/bin/bash " + hold}, {.timeout_seconds = 60});
    first_done = true;
  });
  std::string holder;
  // Waits up to 600 times 50 ms, which is 30 s and within the first run's limit of 60 s. It gives
  // up early if the first run has already ended, since the entry will not come then.
  for (int i = 0; i < 600 && (holder = recorder_of()).empty() && !first_done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(holder.empty()) << "the first run never started recording";

  // Starts only now that the first run is known to be recording; earlier, the second could win the
  // lock and the roles would be reversed.
  auto second = s.run({"-d", "1"}, {.timeout_seconds = 30});
  // Has to be read before the release file is written: afterwards the first run may end at any
  // moment and the value would prove nothing.
  bool first_still_recording = !first_done;
  std::ofstream(release) << "";
  first_run.join();

  EXPECT_TRUE(first_still_recording) << "the second run must not wait for the first";
  // The refusal names the process that holds the lock, and the pid has to be the one the recorder
  // logged, so a user can find the run in the way.
  EXPECT_EQ(second.output, "Select -latency mode by default\nERROR: Another sched run (pid " + holder +
                               ") is recording; try again once it has ended.\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(recordings(second).empty());

  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("302/302  server"));
  // The refused run must not have reset the switch for the other in a way that lasts, and the
  // first run puts it back when it ends.
  EXPECT_EQ(s.h.read("/proc/sys/kernel/sched_schedstats"), "0");

  // The lock went with the first run; the file that named it does not keep others out.
  auto third = s.run({"-d", "1"});
  EXPECT_EQ(recordings(third).size(), 1u) << third.output;
  EXPECT_THAT(third.output, HasSubstr("302/302  server"));
}

}  // namespace
