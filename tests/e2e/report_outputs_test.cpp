// End to end: the files a run writes keep their promises. Trace files never outlive the run;
// an output is written through the descriptor that was checked, whatever is put at its name
// later; a write that fails ends the output with one ERROR line and status 1 after the usual
// clean-up; a whole-file output never leaves a truncated file where a good one was; and a
// FIFO or device as output never holds the program in a wait that a stop cannot end.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "harness/fake_host.h"
#include "harness/small_disk.h"
#include "harness/test_files.h"

namespace fs = std::filesystem;
using harness::slurp;
using testing::HasSubstr;

namespace {

std::string sched_fixture(const std::string& name) {
  return slurp(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/" + name);
}

std::string sw_sample() {
  std::string sample;
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"})
    sample += "{\"counter-value\" : \"5\", \"unit\" : \"\", \"event\" : \"" + std::string(e) +
              "\", \"event-runtime\" : 3200000000, \"pcnt-running\" : 100.00, \"metric-value\" : 0.000000, "
              "\"metric-unit\" : \"\"}\n";
  return sample;
}

// A counting tool below the tool directory: `first` runs before it starts counting, then it
// prints a sample of software events and waits `pause`, until interrupted.
std::string counting_tool(const std::string& first, const std::string& pause) {
  return "case \"$1\" in\n"
         "  list) echo 'alignment-faults page-faults context-switches cpu-migrations' ;;\n"
         "  stat) trap 'exit 0' INT\n"
         "    " +
         first +
         "\n"
         "    while :; do printf '%s' '" +
         sw_sample() + "' >&2; sleep " + pause +
         "; done ;;\n"
         "esac";
}

// A counting host: the watchdog is on (so its restore shows), the counting tool prints a
// sample of software events every 0.2 s until interrupted.
struct collect_host {
  harness::fake_host h{{.watchdog = "1"}};
  collect_host() { h.tool_script(harness::dist_perf, "counting_perf.sh", {{"sample", sw_sample()}}); }

  harness::run_result collect(std::vector<std::string> output_args, harness::run_options opts = {}) {
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", "sleep 30"};
    argv.insert(argv.end(), output_args.begin(), output_args.end());
    if (opts.cwd.empty()) opts.cwd = h.root() + "/scratch";
    opts.timeout_seconds = 40;
    return h.run(argv, opts);
  }
  std::string watchdog() const { return h.read("/proc/sys/kernel/nmi_watchdog"); }
};

// A scheduler host whose tracing tool replays a recording (e2e/fixtures/replaying_sched_perf.sh),
// with the table's trace and the flame graph's script output, /tmp a fixture directory so that
// what a run leaves there can be seen, and scheduler statistics off.
struct sched_host {
  harness::fake_host h{{.schedstats = "0"}};
  sched_host() {
    h.directory("/tmp");
    std::ofstream(h.root() + "/replay/perf-list-path.out")
        << "  sched:sched_switch  sched:sched_stat_runtime  sched:sched_stat_sleep  sched:sched_process_exit\n";
    h.tool("perf", "cat '" + h.root() + "/replay/perf-list-path.out'");
    std::ofstream(h.root() + "/replay/sched-script.out") << sched_fixture("worked_example.trace");
    std::ofstream(h.root() + "/replay/script.out") << sched_fixture("offcpu_script.txt");
    h.tool_script(harness::dist_perf, "replaying_sched_perf.sh", {{"replay", h.root() + "/replay"}});
  }

  harness::run_result sched(std::vector<std::string> args, harness::run_options opts = {}) {
    args.insert(args.begin(), {"kavel_hostscope", "sched", "-d", "1"});
    if (opts.cwd.empty()) opts.cwd = h.root() + "/scratch";
    opts.timeout_seconds = 40;
    return h.run(args, opts);
  }
  std::string tmp() const { return h.root() + "/fixtures/tmp"; }
  std::string schedstats() const { return h.read("/proc/sys/kernel/sched_schedstats"); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(trace_files, flame_graph_run_leaves_nothing_in_tmp_whatever_its_steps_left_in_its_directory) {
  REQUIRE_FAKE_HOST();
  struct Case {
    const char* name;
    std::string inject;  // what the fake inject step does with its -o name ("$6")
  } cases[] = {
      {"the processed trace written into our file", "printf injected > \"$6\""},
      {"another file put at the processed trace's name", "rm -f \"$6\"; printf theirs > \"$6\""},
      {"more files beside the traces", "printf injected > \"$6\"; mkdir \"$6.d\"; printf x > \"$6.d/x\""},
  };
  for (const auto& c : cases) {
    sched_host s;
    s.h.tool(harness::dist_perf,
             "case \"$1\" in\n"
             "  record) for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done; printf raw > \"$out\" ;;\n"
             "  inject) " +
                 c.inject +
                 " ;;\n"
                 "  script) cat '" +
                 s.h.root() +
                 "/replay/script.out' ;;\n"
                 "esac");
    auto r = s.sched({"-flame"});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.output;
    EXPECT_EQ(harness::error_lines(r.output), std::vector<std::string>{}) << c.name;
    EXPECT_THAT(slurp(s.h.root() + "/scratch/offcpu.svg"), HasSubstr("<svg")) << c.name;
    EXPECT_EQ(harness::names_in(s.tmp()), std::vector<std::string>{}) << c.name;
    EXPECT_THAT(s.schedstats(), testing::StartsWith("0")) << c.name;
  }
}

TEST(output_descriptor, a_link_swapped_in_for_data_csv_during_the_run_is_never_written_through) {
  REQUIRE_FAKE_HOST();
  collect_host c;
  // The first rows come a second into the run.
  c.h.tool(harness::dist_perf, counting_tool("sleep 1", "0.2"));
  const std::string dir = c.h.root() + "/scratch";
  const std::string victim = c.h.root() + "/victim";
  std::ofstream(victim) << "root only\n";
  ::chmod(victim.c_str(), 0600);
  // Once the run has made data.csv and before its first rows, the name becomes a link to the
  // victim, in one step, as another user of the directory could do it.
  std::thread swapper([&] {
    for (int i = 0; i < 2000 && !fs::exists(dir + "/data.csv"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fs::create_symlink(victim, dir + "/link");
    fs::rename(dir + "/link", dir + "/data.csv");
  });
  auto r = c.h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-csv", "-cmd", "sleep 3"},
                   {.cwd = dir, .timeout_seconds = 40});
  swapper.join();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(slurp(victim), "root only\n");
  EXPECT_TRUE(fs::is_symlink(dir + "/data.csv"));
  EXPECT_EQ(c.watchdog(), "1\n");
}

TEST(write_failures, a_full_disk_ends_the_output_with_one_error_line_and_status_1) {
  REQUIRE_FAKE_HOST();
  struct Case {
    const char* name;
    bool collect;                   // else sched
    std::vector<std::string> args;  // run in the full disk's directory
    std::string output;             // as named in the ERROR line
    std::string earlier;            // a good file of an earlier run at the name ("": none)
  } cases[] = {
      {"collect -csv", true, {"-csv"}, "data.csv", ""},
      {"collect -o", true, {"-o", "report.txt"}, "report.txt", ""},
      {"sched -csv", false, {"-csv", "table.csv"}, "table.csv", "an earlier table\n"},
      {"sched -o", false, {"-o", "table.txt"}, "table.txt", "an earlier table\n"},
      {"sched -flame", false, {"-flame"}, "offcpu.svg", "<svg>an earlier graph</svg>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<collect_host> ch;
    std::optional<sched_host> sh;
    if (c.collect)
      ch.emplace();
    else
      sh.emplace();
    harness::fake_host& h = c.collect ? ch->h : sh->h;
    const std::string dir = h.root() + "/scratch/disk";
    fs::create_directories(dir);
    harness::small_disk disk(dir, 64 * 1024);
    if (!c.earlier.empty()) std::ofstream(dir + "/" + c.output) << c.earlier;
    disk.fill("filler");

    auto start = std::chrono::steady_clock::now();
    auto r = c.collect ? ch->collect(c.args, {.cwd = dir}) : sh->sched(c.args, {.cwd = dir});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(harness::error_lines(r.output),
              std::vector<std::string>{"ERROR: cannot write '" + c.output + "': No space left on device"})
        << r.output;
    EXPECT_THAT(r.stragglers, testing::IsEmpty());
    std::vector<std::string> left{"filler"};
    if (c.collect || !c.earlier.empty()) left.push_back(c.output);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(harness::names_in(dir), left) << "no temporary file is left";
    if (c.collect) {
      EXPECT_EQ(ch->watchdog(), "1\n");
      EXPECT_LT(seconds_since(start), 15) << "the collection ends once its output has failed";
    } else {
      EXPECT_EQ(slurp(dir + "/" + c.output), c.earlier) << "the earlier file stays whole";
      EXPECT_THAT(sh->schedstats(), testing::StartsWith("0"));
      EXPECT_EQ(harness::names_in(sh->tmp()), std::vector<std::string>{}) << "no trace is left";
    }
  }
}

TEST(write_failures, outputs_that_cannot_take_a_report_end_the_run_with_one_error_line) {
  REQUIRE_FAKE_HOST();
  struct Case {
    const char* name;
    bool collect;
    std::function<std::vector<std::string>(const std::string& dir)> args;
    std::string line;  // the ERROR line, with <dir> for the scratch directory
  } cases[] = {
      {"collect -o /dev/full", true,
       [](const std::string&) {
         return std::vector<std::string>{"-o", "/dev/full"};
       },
       "ERROR: cannot write '/dev/full': No space left on device"},
      {"collect -o a directory", true,
       [](const std::string& d) {
         return std::vector<std::string>{"-o", d};
       },
       "ERROR: cannot write '<dir>': Is a directory"},
      {"sched -csv /dev/full", false,
       [](const std::string&) {
         return std::vector<std::string>{"-csv", "/dev/full"};
       },
       "ERROR: cannot write '/dev/full': No space left on device"},
      {"sched -o a directory", false,
       [](const std::string& d) {
         return std::vector<std::string>{"-o", d};
       },
       "ERROR: cannot write '<dir>': Is a directory"},
      {"sched -flame into a directory", false,
       [](const std::string& d) {
         return std::vector<std::string>{"-flame", "-o", d + "/graph"};
       },
       "ERROR: cannot write '<dir>/graph.svg': Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<collect_host> ch;
    std::optional<sched_host> sh;
    if (c.collect)
      ch.emplace();
    else
      sh.emplace();
    harness::fake_host& h = c.collect ? ch->h : sh->h;
    const std::string dir = h.root() + "/scratch";
    fs::create_directories(dir + "/graph.svg");
    auto r = c.collect ? ch->collect(c.args(dir)) : sh->sched(c.args(dir));
    std::string line = c.line;
    if (auto at = line.find("<dir>"); at != std::string::npos) line.replace(at, 5, dir);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(harness::error_lines(r.output), std::vector<std::string>{line}) << r.output;
    EXPECT_THAT(r.stragglers, testing::IsEmpty());
    if (c.collect) {
      EXPECT_EQ(ch->watchdog(), "1\n");
    } else {
      EXPECT_THAT(sh->schedstats(), testing::StartsWith("0"));
    }
  }
}

TEST(write_failures, a_counting_tool_that_ignores_the_interrupt_is_killed_once_the_output_failed) {
  REQUIRE_FAKE_HOST();
  // The tool keeps printing a sample every 0.1 s and takes SIGINT as no reason to end (what a
  // shell does that is caught in a bad moment of its own signal handling): after the failed
  // write only a kill ends it, with or without a command whose end would stop it.
  const std::string stubborn_tool =
      "case \"$1\" in\n"
      "  list) echo 'alignment-faults page-faults context-switches cpu-migrations' ;;\n"
      "  stat) trap '' INT\n"
      "    while :; do printf '%s' '" +
      sw_sample() +
      "' >&2; sleep 0.1; done ;;\n"
      "esac";
  struct Case {
    const char* name;
    std::vector<std::string> collection;  // what the run counts for
  } cases[] = {
      {"every interval until stopped", {"-I", "100"}},
      {"while a command runs", {"-cmd", "sleep 30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h{{.watchdog = "1"}};
    h.tool(harness::dist_perf, stubborn_tool);
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-q", "-m", "sw-event"};
    argv.insert(argv.end(), c.collection.begin(), c.collection.end());
    argv.insert(argv.end(), {"-o", "/dev/full"});
    auto start = std::chrono::steady_clock::now();
    auto r = h.run(argv, {.cwd = h.root() + "/scratch", .timeout_seconds = 40});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(harness::error_lines(r.output),
              std::vector<std::string>{"ERROR: cannot write '/dev/full': No space left on device"})
        << r.output;
    EXPECT_LT(seconds_since(start), 15) << "the tool is killed a few seconds after its interrupt";
    EXPECT_THAT(r.stragglers, testing::IsEmpty());
    EXPECT_EQ(h.read("/proc/sys/kernel/nmi_watchdog"), "1\n");
  }
}

TEST(fifo_outputs, a_fifo_without_reader_is_refused_within_a_second_with_the_host_restored) {
  REQUIRE_FAKE_HOST();
  struct Case {
    const char* name;
    bool collect;
    std::vector<std::string> args;
  } cases[] = {
      {"collect -o", true, {"-o", "fifo"}},
      {"sched -csv", false, {"-csv", "fifo"}},
      {"sched -o", false, {"-o", "fifo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<collect_host> ch;
    std::optional<sched_host> sh;
    if (c.collect)
      ch.emplace();
    else
      sh.emplace();
    harness::fake_host& h = c.collect ? ch->h : sh->h;
    const std::string dir = h.root() + "/scratch";
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    auto r = c.collect ? ch->collect(c.args) : sh->sched(c.args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(harness::error_lines(r.output),
              std::vector<std::string>{"ERROR: cannot write 'fifo': no reader opened it within a second"});
    if (c.collect) {
      EXPECT_EQ(ch->watchdog(), "1\n");
      for (const auto& call : r.calls(harness::dist_perf))
        EXPECT_NE(call.at(1), "stat") << "nothing is counted for an output nobody reads";
    } else {
      EXPECT_THAT(sh->schedstats(), testing::StartsWith("0"));
      EXPECT_EQ(harness::names_in(sh->tmp()), std::vector<std::string>{});
    }
    struct stat st;
    ASSERT_EQ(::lstat((dir + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "a FIFO is never replaced";
  }
}

TEST(fifo_outputs, sigterm_ends_a_run_whose_fifo_reader_stopped_reading) {
  REQUIRE_FAKE_HOST();
  collect_host c;
  // A counting tool that floods its output: the FIFO is full within a moment, and the reader
  // (this test) never reads it.
  c.h.tool(harness::dist_perf, counting_tool("( sleep 1; echo flooding > /proc/$PPID/fd/1 ) &", "0.01"));
  const std::string fifo = c.h.root() + "/scratch/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ::fcntl(reader, F_SETPIPE_SZ, 4096);
  auto start = std::chrono::steady_clock::now();
  auto r = c.collect({"-o", fifo}, {.signal_when = "flooding"});
  double took = seconds_since(start);
  ::close(reader);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.output;
  EXPECT_LT(took, 1 + 2 + 1.5) << "the stop ends the wait for room within 2 s";
  EXPECT_EQ(c.watchdog(), "1\n");
  EXPECT_THAT(r.stragglers, testing::IsEmpty());
}

}  // namespace
