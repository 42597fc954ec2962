// End to end: every way a run ends early leaves the host as it was found. A signal to the
// program alone (timeout, a service manager), to its whole process group (a terminal, a closed
// session), or an output whose reader has gone: the children are stopped, the kernel setting
// the run changed is back, nothing the run started is left in its process group, and the
// program ends by the signal so its caller sees the conventional status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "harness/fake_host.h"
#include "harness/test_files.h"

using testing::HasSubstr;
using testing::StartsWith;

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
       {.signal_when = planning, .signal = SIGHUP, .signal_group = true},
       128 + SIGHUP},
      {"SIGTERM to the program alone while running", {.signal_when = running}, 128 + SIGTERM},
      {"SIGTERM to the process group while running", {.signal_when = running, .signal_group = true}, 128 + SIGTERM},
      {"SIGHUP to the process group while running",
       {.signal_when = running, .signal = SIGHUP, .signal_group = true},
       128 + SIGHUP},
      {"SIGQUIT to the program alone while running", {.signal_when = running, .signal = SIGQUIT}, 128 + SIGQUIT},
      {"output closed while running", {.close_output_when = running}, 128 + SIGPIPE},
  };
}

TEST(ways_out, collect_restores_the_watchdog_and_stops_its_children_and_command) {
  REQUIRE_FAKE_HOST();
  std::string sample;
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"})
    sample += sw_record(e);
  for (auto c : ways_out("planning", "counting")) {
    SCOPED_TRACE(c.name);
    harness::fake_host h({.watchdog = "1"});
    h.tool_script(harness::dist_perf, "counting_perf.sh", {{"sample", sample}});
    // Planning asks lscpu first; this one tells the program's output and then takes its time.
    h.tool("lscpu", "echo planning > /proc/$PPID/fd/1\nexec sleep 30");
    if (std::string(c.name).find("running") != std::string::npos)
      h.tool("lscpu", "cat <<'EOF'\n" + harness::lscpu_text(h.spec()) + "EOF");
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
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"})
    sample += sw_record(e);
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
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"})
    sample += sw_record(e);
  // Without the msr driver, every run that prepares the host loads it.
  harness::fake_host h({.msr_device = false, .watchdog = "1"});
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

  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.output,
              testing::MatchesRegex(
                  "ERROR: kavel_pmustat is already running \\(pid [0-9]+\\); try again when it has ended\\.\n"));
  EXPECT_TRUE(second.calls("modprobe").empty()) << "the refused run prepared the host";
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
    EXPECT_TRUE(std::filesystem::is_empty(h.root() + "/fixtures/tmp")) << "the run's directory is gone";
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
    auto r =
        h.run({"kavel_hostscope", "process", "-warmup", "0", "-I", "1", "-count", "30", "-cmd", "sleep 30"}, c.opts);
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
           "end=$(( ${EPOCHREALTIME/./} + " +
               std::to_string(c.delay_ms) +
               "000 ))\n"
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

namespace {

const std::string watchdog_file = "/proc/sys/kernel/nmi_watchdog";
const std::string schedstats_file = "/proc/sys/kernel/sched_schedstats";

// The process id a lock file names: the run that held it last.
std::string lock_holder(const harness::fake_host& h, const std::string& lock) {
  std::string text = h.read(lock);
  return text.empty() ? "" : text.substr(0, text.size() - 1);
}

// A run killed where nothing of its own can run (SIGKILL, the OOM killer) has the setting it
// changed still changed; the next run that takes the same lock puts it back first and says so.
TEST(ways_out, a_killed_run_leaves_a_record_that_the_next_run_restores_from) {
  REQUIRE_FAKE_HOST();
  std::string sample;
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"})
    sample += sw_record(e);
  const std::vector<std::string> latency_run{"kavel_hostscope", "sched", "-latency", "-cmd", "true"};
  struct killed_run {
    const char* name;
    harness::host_spec host;
    std::function<void(harness::fake_host&)> tools_first, tools_next;
    std::vector<std::string> first;
    const char* killed_when;  // the text after which SIGKILL ends the first run
    std::vector<std::string> next;
    std::string lock, record, setting;
    std::string changed, original;  // the setting as the killed run left it, and before it
    std::string shown_name;
    std::string next_output;  // also in the next run's output
  } cases[] = {
      {"SIGKILL during collect, then a collect",
       {.watchdog = "1"},
       [&](harness::fake_host& h) {
         h.tool_script(harness::dist_perf, "counting_perf.sh", {{"sample", sample}});
       },
       [](harness::fake_host&) {},
       {"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", "sleep 30"},
       "counting",
       {"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", "true"},
       "/run/kavel_pmustat.lock",
       "/run/kavel_pmustat.state",
       watchdog_file,
       "0\n",
       "1",
       "the NMI watchdog",
       "context-switches"},
      {"SIGKILL during sched -flame, then a latency run",
       {.schedstats = "0"},
       [](harness::fake_host& h) { h.tool(harness::dist_perf, "echo recording > /proc/$PPID/fd/1\nexec sleep 30"); },
       [](harness::fake_host& h) {
         h.tool_script(harness::dist_perf, "recording_perf.sh", {{"dump", h.root() + "/dump.trace"}});
       },
       {"kavel_hostscope", "sched", "-flame", "-d", "30"},
       "recording",
       latency_run,
       "/run/kavel_hostscope-sched.lock",
       "/run/kavel_hostscope-sched.state",
       schedstats_file,
       "1",
       "0",
       "scheduler statistics",
       "server"},
      {"SIGKILL during a latency recording, then a latency run",
       {.schedstats = "0"},
       [](harness::fake_host& h) {
         h.tool_script(harness::dist_perf, "recording_perf.sh", {{"dump", h.root() + "/dump.trace"}});
       },
       [](harness::fake_host&) {},
       {"kavel_hostscope", "sched", "-latency", "-cmd", "sleep 30"},
       "recording",
       latency_run,
       "/run/kavel_hostscope-sched.lock",
       "/run/kavel_hostscope-sched.state",
       schedstats_file,
       "1",
       "0",
       "scheduler statistics",
       "server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h(c.host);
    h.directory("/tmp");
    std::ofstream(h.root() + "/dump.trace") << worked_example();
    h.tool("perf",
           "echo '  sched:sched_switch  sched:sched_stat_runtime  sched:sched_stat_sleep  "
           "sched:sched_process_exit  [Tracepoint event]'");
    c.tools_first(h);
    // A user's own recording at the name the recorder would use by default.
    const std::string tmp = h.root() + "/fixtures/tmp";
    const std::string users_recording(952, '\x5a');
    std::ofstream(tmp + "/perf.data") << users_recording;
    const bool sched = c.lock.find("sched") != std::string::npos;
    auto killed = h.run(c.first, {.signal_when = c.killed_when, .signal = SIGKILL, .timeout_seconds = 40});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output;
    const std::string killed_pid = lock_holder(h, c.lock);
    ASSERT_FALSE(killed_pid.empty()) << "the killed run held the lock";
    EXPECT_EQ(h.read(c.setting), c.changed) << "nothing of the killed run restored it";
    EXPECT_EQ(h.read(c.record),
              "kavel restore record\npid " + killed_pid + "\nsetting " + c.setting + "\nvalue " + c.original + "\n");
    struct stat st;
    ASSERT_EQ(::stat((h.root() + "/fixtures" + c.record).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string dead_dir;
    if (sched) {
      // The killed run's directory is left, and named beside the lock.
      dead_dir = h.read("/run/kavel_hostscope-sched.dir");
      ASSERT_THAT(dead_dir, testing::MatchesRegex("/tmp/kavel_sched\\.[A-Za-z0-9]{6}\n"));
      dead_dir.pop_back();
      EXPECT_TRUE(std::filesystem::is_directory(h.root() + "/fixtures" + dead_dir));
    }
    EXPECT_EQ(harness::slurp(tmp + "/perf.data"), users_recording) << "the kill changed the user's recording";

    c.tools_next(h);
    auto next = h.run(c.next, {.timeout_seconds = 40});
    EXPECT_EQ(next.status, 0) << next.output;
    const std::string note = "NOTE: a previous run (pid " + killed_pid + ") ended without restoring " + c.shown_name +
                             "; restored it to " + c.original + ".\n";
    EXPECT_THAT(next.output, HasSubstr(note));
    EXPECT_EQ(next.output.find("NOTE:"), next.output.rfind("NOTE:")) << "said once:\n" << next.output;
    EXPECT_THAT(next.output, HasSubstr(c.next_output));
    EXPECT_THAT(h.read(c.setting), StartsWith(c.original)) << "the next run restored it and then its own change";
    EXPECT_FALSE(std::filesystem::exists(h.root() + "/fixtures" + c.record)) << "removed once restored";
    EXPECT_EQ(harness::slurp(tmp + "/perf.data"), users_recording) << "the next run changed the user's recording";
    if (sched) {
      EXPECT_FALSE(std::filesystem::exists(h.root() + "/fixtures" + dead_dir)) << "the next run removed it";
      EXPECT_FALSE(std::filesystem::exists(h.root() + "/fixtures/run/kavel_hostscope-sched.dir"));
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"perf.data"}) << "nothing of either run is left in /tmp";

    // A run after that finds nothing to restore.
    auto third = h.run(c.next, {.timeout_seconds = 40});
    EXPECT_THAT(third.output, testing::Not(HasSubstr("NOTE:")));
  }
}

// Help, the version line, a command line the parser refuses and the system report touch none of
// the host's settings, load no driver and take no lock: a kill during them leaves nothing to
// restore, and a system report never holds up a collection.
TEST(ways_out, answers_that_need_nothing_of_the_host_change_nothing) {
  REQUIRE_FAKE_HOST();
  struct answer {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string output;  // a part of the output (standard output and error)
  } cases[] = {
      {"pmustat help", {"kavel_pmustat", "-h"}, 0, "usage: kavel_pmustat"},
      {"pmustat version", {"kavel_pmustat", "-v"}, 0, "kavel_pmustat version \"v2.0\" \n\n"},
      {"pmustat version before a subcommand", {"kavel_pmustat", "-v", "collect"}, 0, "kavel_pmustat version"},
      {"collect help", {"kavel_pmustat", "collect", "-h"}, 0, "usage: kavel_pmustat collect"},
      {"collect with an unknown option", {"kavel_pmustat", "collect", "-x"}, 2, "unrecognized arguments: -x"},
      {"collect option without its value", {"kavel_pmustat", "collect", "-m"}, 2, "expected one argument"},
      {"system option that is not a number", {"kavel_pmustat", "system", "-b", "x"}, 2, "invalid int value"},
      {"system report", {"kavel_pmustat", "system"}, 0, "report script ran"},
      {"hostscope help", {"kavel_hostscope", "-h"}, 0, "usage: kavel_hostscope"},
      {"hostscope version", {"kavel_hostscope", "-v", "sched"}, 0, "kavel_hostscope version \"2.0\"\n\n"},
      {"sched help", {"kavel_hostscope", "sched", "-h"}, 0, "usage: kavel_hostscope sched"},
      {"sched with an unknown option", {"kavel_hostscope", "sched", "-x"}, 2, "unrecognized arguments: -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything the programs prepare is wanting: the watchdog is on, statistics off, no
    // drivers loaded.
    harness::fake_host h({.amd_l3 = false, .msr_device = false, .watchdog = "1", .schedstats = "0"});
    h.tool("bin/dependency/kavel_sysreport.sh", "echo report script ran");
    auto r = h.run(c.argv, {.cwd = h.root()});
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.output));
    EXPECT_THAT(r.output, testing::Not(HasSubstr("WARNING")));
    EXPECT_THAT(r.output, testing::Not(HasSubstr("Restore")));
    EXPECT_TRUE(r.calls("sudo").empty()) << "no watchdog write";
    EXPECT_TRUE(r.calls("modprobe").empty());
    EXPECT_EQ(h.read(watchdog_file), "1\n");
    EXPECT_EQ(h.read(schedstats_file), "0\n");
    for (const char* lock : {"/run/kavel_pmustat.lock", "/run/kavel_hostscope-sched.lock"})
      EXPECT_EQ(h.read(lock), "") << lock << " was taken";
    std::vector<std::string> in_run;
    for (const auto& e : std::filesystem::directory_iterator(h.root() + "/fixtures/run"))
      in_run.push_back(e.path().filename());
    std::sort(in_run.begin(), in_run.end());
    EXPECT_EQ(in_run, (std::vector<std::string>{"kavel_hostscope-sched.lock", "kavel_pmustat.lock"}));
  }
}

}  // namespace
