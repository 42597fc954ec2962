// End to end: every way a run ends early leaves the host as it was found. A signal to the
// program alone (timeout, a service manager), to its whole process group (a terminal, a closed
// session), or an output whose reader has gone: the children are stopped, the kernel setting
// the run changed is back, nothing the run started is left in its process group, and the
// program ends by the signal so its caller sees the conventional status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "harness/fake_host.h"
#include "harness/test_files.h"

using testing::HasSubstr;

namespace {

using harness::slurp;

// A scheduler trace dump whose table has a task "server".
std::string worked_example() { return slurp(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/worked_example.trace"); }

std::string sw_record(const std::string& event) {
  return "{\"counter-value\" : \"5\", \"unit\" : \"\", \"event\" : \"" + event +
         "\", \"event-runtime\" : 3200000000, \"pcnt-running\" : 100.00, \"metric-value\" : 0.000000, "
         "\"metric-unit\" : \"\"}\n";
}

// One way out: what is sent, when, and the status the program must end with.
struct way_out {
  const char* name;
  harness::run_options opts;
  int status;
};

// The ways out of a run whose phases announce themselves with `planning` and `running`.
std::vector<way_out> ways_out(const std::string& planning, const std::string& running) {
  return {
      {"SIGTERM to the program alone while planning", {.signal_when = planning}, 128 + SIGTERM},
      {"SIGTERM to the process group while planning", {.signal_when = planning, .signal_group = true}, 128 + SIGTERM},
      {"SIGHUP to the process group while planning",
       {.signal_when = planning, .signal = SIGHUP, .signal_group = true}, 128 + SIGHUP},
      {"SIGTERM to the program alone while running", {.signal_when = running}, 128 + SIGTERM},
      {"SIGTERM to the process group while running", {.signal_when = running, .signal_group = true}, 128 + SIGTERM},
      {"SIGHUP to the process group while running",
       {.signal_when = running, .signal = SIGHUP, .signal_group = true}, 128 + SIGHUP},
      {"SIGQUIT to the program alone while running", {.signal_when = running, .signal = SIGQUIT}, 128 + SIGQUIT},
      {"output closed while running", {.close_output_when = running}, 128 + SIGPIPE},
  };
}

TEST(ways_out, collect_restores_the_watchdog_and_stops_its_children_and_command) {
  REQUIRE_FAKE_HOST();
  std::string sample;
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"}) sample += sw_record(e);
  for (auto c : ways_out("planning", "counting")) {
    SCOPED_TRACE(c.name);
    harness::fake_host h({.watchdog = "1"});
    h.tool_script(harness::dist_perf, "counting_perf.sh", {{"sample", sample}});
    // Planning asks lscpu first; this one tells the program's output and then takes its time.
    h.tool("lscpu", "echo planning > /proc/$PPID/fd/1\nexec sleep 30");
    if (std::string(c.name).find("running") != std::string::npos) h.tool("lscpu", "cat <<'EOF'\n" + harness::lscpu_text(h.spec()) + "EOF");
    c.opts.timeout_seconds = 40;
    auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", "sleep 30"}, c.opts);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(h.read("/proc/sys/kernel/nmi_watchdog"), "1\n");
    EXPECT_THAT(r.stragglers, testing::IsEmpty());
  }
}

TEST(ways_out, collect_stopped_by_sigterm_still_reports_what_was_counted) {
  REQUIRE_FAKE_HOST();
  std::string sample;
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"}) sample += sw_record(e);
  harness::fake_host h({.watchdog = "1"});
  h.tool_script(harness::dist_perf, "counting_perf.sh", {{"sample", sample}});
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", "sleep 30"},
                 {.signal_when = "counting", .timeout_seconds = 40});
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.calls("counting-interrupted").size(), 1u);
  EXPECT_THAT(r.output, HasSubstr("context-switches"));
  EXPECT_THAT(r.output, HasSubstr("\nCommand Output =>\n"));
  EXPECT_THAT(r.output, testing::EndsWith("Restore nmi_watchdog setting.\n"));
}

TEST(ways_out, a_second_collect_refuses_while_the_first_holds_the_watchdog) {
  REQUIRE_FAKE_HOST();
  std::string sample;
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"}) sample += sw_record(e);
  harness::fake_host h({.watchdog = "1"});
  h.tool_script(harness::dist_perf, "counting_perf.sh", {{"sample", sample}});
  harness::run_result first;
  std::thread first_run([&] {
    first = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", "sleep 3"}, {.timeout_seconds = 40});
  });
  // The second starts once the first counts.
  for (int i = 0; i < 200 && slurp(h.root() + "/calls.log").find("stat") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-d", "1000"}, {.timeout_seconds = 20});
  first_run.join();

  EXPECT_EQ(second.status, 0);
  EXPECT_THAT(second.output,
              testing::MatchesRegex("ERROR: kavel_pmustat is already running \\(pid [0-9]+\\); try again when it has ended\\.\n"));
  EXPECT_EQ(first.status, 0);
  EXPECT_THAT(first.output, HasSubstr("context-switches"));
  EXPECT_THAT(first.output, testing::EndsWith("Restore nmi_watchdog setting.\n"));
  EXPECT_EQ(h.read("/proc/sys/kernel/nmi_watchdog"), "1\n");
  // Once the first has ended, a collection runs again.
  auto third = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", "true"}, {.timeout_seconds = 20});
  EXPECT_THAT(third.output, testing::Not(HasSubstr("already running")));
}

TEST(ways_out, sched_switches_statistics_back_removes_its_trace_and_stops_the_recorder) {
  REQUIRE_FAKE_HOST();
  for (auto c : ways_out("Select -latency mode by default", "recording")) {
    SCOPED_TRACE(c.name);
    harness::fake_host h({.schedstats = "0"});
    h.directory("/tmp");
    std::ofstream(h.root() + "/dump.trace") << worked_example();
    h.tool("perf", "echo '  sched:sched_switch  sched:sched_stat_runtime  [Tracepoint event]'");
    h.tool_script(harness::dist_perf, "recording_perf.sh", {{"dump", h.root() + "/dump.trace"}});
    bool while_planning = std::string(c.name).find("planning") != std::string::npos;
    std::vector<std::string> argv{"kavel_hostscope", "sched"};
    if (while_planning) argv.insert(argv.end(), {"-warmup", "30"});
    argv.insert(argv.end(), {"-cmd", "sleep 30"});
    c.opts.timeout_seconds = 40;
    auto r = h.run(argv, c.opts);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_THAT(h.read("/proc/sys/kernel/sched_schedstats"), testing::StartsWith("0"));
    EXPECT_FALSE(std::filesystem::exists(h.root() + "/fixtures/tmp/perf.data"));
    EXPECT_THAT(r.stragglers, testing::IsEmpty());
    if (while_planning) {
      EXPECT_TRUE(r.calls(harness::dist_perf).empty()) << "nothing is recorded";
    }
  }
}

TEST(ways_out, process_stops_its_sampler_and_command_and_still_shows_what_it_gathered) {
  REQUIRE_FAKE_HOST();
  struct signal_case {
    const char* name;
    harness::run_options opts;
  } cases[] = {
      {"SIGTERM to the program alone", {.signal_when = " Warmup complete"}},
      {"SIGTERM to the process group", {.signal_when = " Warmup complete", .signal_group = true}},
      {"SIGHUP to the process group", {.signal_when = " Warmup complete", .signal = SIGHUP, .signal_group = true}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h;
    c.opts.timeout_seconds = 40;
    auto r = h.run({"kavel_hostscope", "process", "-warmup", "0", "-I", "1", "-count", "30", "-cmd", "sleep 30"},
                   c.opts);
    EXPECT_EQ(r.status, 128 + c.opts.signal) << r.output;
    EXPECT_THAT(r.stragglers, testing::IsEmpty());
    EXPECT_THAT(r.output, HasSubstr("Command Output =>"));
  }
}

TEST(ways_out, sched_ends_with_its_recording_when_the_workload_leaves_a_child_holding_the_output) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  std::ofstream(h.root() + "/dump.trace") << worked_example();
  h.tool("perf", "echo '  sched:sched_switch  sched:sched_stat_runtime  [Tracepoint event]'");
  h.tool_script(harness::dist_perf, "recording_perf.sh", {{"dump", h.root() + "/dump.trace"}});
  // The workload starts a background child that keeps the recorder's output open, and ends.
  std::string start = h.root() + "/start.sh";
  std::ofstream(start) << "#!/bin/bash\nsleep 25 &\n";
  std::filesystem::permissions(start, std::filesystem::perms::owner_all);
  auto r = h.run({"kavel_hostscope", "sched", "-d", "2", "-cmd", start}, {.private_tmp = true, .timeout_seconds = 10});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("server"));
}

TEST(ways_out, fabric_tool_that_starts_its_command_late_ends_with_a_short_workload) {
  REQUIRE_FAKE_HOST();
  // The tool waits (busily, so it has no child meanwhile) before it starts the command it
  // times, which lasts as long as the run's own time limit: practically for ever.
  struct late_case {
    const char* name;
    int delay_ms;
  } cases[] = {{"within the readiness wait", 300}, {"after the readiness wait", 2500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h;
    h.tool("bin/dependency/fabric_bandwidth",
           "while [ \"$1\" != -- ]; do shift; done; shift\n"
           "end=$(( ${EPOCHREALTIME/./} + " + std::to_string(c.delay_ms) + "000 ))\n"
           "while (( ${EPOCHREALTIME/./} < end )); do :; done\n"
           "echo 'node 0 bandwidth'\n"
           "\"$@\"\n");
    auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "di", "-cmd", "true"}, {.timeout_seconds = 20});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.stragglers, testing::IsEmpty());
  }
}

}  // namespace
