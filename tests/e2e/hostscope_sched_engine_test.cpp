// `kavel_hostscope sched` through the kernel engine on this machine: the engine against the
// perf recording of the same seconds, its lost events, its fallback where bpf() is refused,
// and -i on a recording made beforehand.
//
// The two engines take each event's time at a different point: the kernel engine reads the
// monotonic clock in its BPF program just before reserving the record, perf its own clock as
// it writes the sample, a few hundred nanoseconds apart at most. On- and off-CPU times are
// compared within 2 % and delays within 10 %, each with a floor of 20 us per switch for tasks
// whose whole time is a few microseconds (a forked child that exits at once).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "harness/fake_host.h"
#include "harness/test_files.h"
#include "outside_tools/child_process.h"

using harness::slurp;
using testing::HasSubstr;
using testing::Not;

namespace {

struct row {
  double on_cpu = 0, off_cpu = 0, delay = 0;
  long long switches = 0, migrations = 0, wakeups = 0;
};

// The JSON lines of -hist -json, keyed by "pid/tid command"; wake-ups are the counts of the
// delay histogram (one per wake-up that ended in a switch-in).
std::map<std::string, row> json_rows(const std::string& text) {
  std::map<std::string, row> rows;
  simdjson::dom::parser parser;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    simdjson::dom::object o;
    if (parser.parse(line).get(o) != simdjson::SUCCESS) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    row r;
    r.on_cpu = double(o["on_cpu"]);
    r.off_cpu = double(o["off_cpu"]);
    r.delay = double(o["delay"]);
    r.switches = int64_t(o["switch"]);
    r.migrations = int64_t(o["migration"]);
    for (auto bucket : simdjson::dom::array(o["delay_histogram"])) r.wakeups += int64_t(bucket.at(2));
    rows[std::string(std::string_view(o["pid_tid"])) + " " + std::string(std::string_view(o["command"]))] = r;
  }
  return rows;
}

// The name the workload's processes go by: one of this test program's own, since process
// ids come round again within seconds on a host forking as fast as a parallel test run does
// (32768 of them here), and another program's child may take a workload child's id in the
// seconds either observer watches.
std::string workload_name() { return "kvcmp-" + std::to_string(::getpid() % 100000); }

// The workload of the comparison, in a process of its own: a pipe ping-pong with a child, a
// loop of children that exit at once, and a thread that renames itself while it runs. Returns the process
// ids of everything it forked, itself first, once it has ended.
std::set<std::string> run_workload() {
  const std::string name = workload_name();
  int ids[2];
  // Close-on-exec: the runs started meanwhile from other threads must not hold it open.
  if (::pipe2(ids, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t workload = ::fork();
  if (workload == 0) {
    // Named before anything is forked, so that every child and thread starts with the name.
    ::prctl(PR_SET_NAME, name.c_str());
    ::close(ids[0]);
    auto tell = [&](pid_t pid) { (void)!::write(ids[1], &pid, sizeof pid); };
    tell(::getpid());
    int ping[2], pong[2];
    if (::pipe(ping) != 0 || ::pipe(pong) != 0) ::_exit(1);
    pid_t peer = ::fork();
    if (peer == 0) {
      ::close(ping[1]);
      ::close(pong[0]);
      char c;
      while (::read(ping[0], &c, 1) == 1) (void)!::write(pong[1], &c, 1);
      ::_exit(0);
    }
    tell(peer);
    ::close(ping[0]);
    ::close(pong[1]);
    // The renamer changes its name in the middle of its time on a CPU: its run time before
    // the rename is accounted (reading its own CPU clock makes the kernel do so) under the
    // earlier name, the rest under the later one, and only then does it sleep. The two names
    // of a stretch differ in one byte: the kernel writes a name in place, and an observer that
    // reads it while a longer difference is half written sees a name the task never had.
    std::thread renamer([] {
      auto spin = [] {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
        while (std::chrono::steady_clock::now() < until) {
        }
      };
      for (int i = 0; i < 5; ++i) {
        std::string name = "renamed-" + std::to_string(i), later = name + "b";
        for (int stretch = 0; stretch < 20; ++stretch) {
          ::prctl(PR_SET_NAME, name.c_str());
          spin();
          timespec used{};
          ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
          ::prctl(PR_SET_NAME, later.c_str());
          spin();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    for (int i = 0; i < 3000; ++i) {
      char c = 'x';
      (void)!::write(ping[1], &c, 1);
      (void)!::read(pong[0], &c, 1);
    }
    ::close(ping[1]);
    ::waitpid(peer, nullptr, 0);
    for (int i = 0; i < 40; ++i) {
      pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      tell(child);
      ::waitpid(child, nullptr, 0);
    }
    renamer.join();
    ::_exit(0);
  }
  ::close(ids[1]);
  std::set<std::string> pids;
  pid_t pid;
  while (::read(ids[0], &pid, sizeof pid) == sizeof pid) pids.insert(std::to_string(pid));
  ::close(ids[0]);
  ::waitpid(workload, nullptr, 0);
  return pids;
}

bool near(double a, double b, double fraction, double floor) {
  return std::fabs(a - b) <= std::max(fraction * std::max(std::fabs(a), std::fabs(b)), floor);
}

}  // namespace

// Both observers on the same seconds of the workload: what they disagree on, a line each; none
// when they agree.
std::vector<std::string> disagreements(harness::fake_host& h) {
  std::string bpf_json = h.root() + "/bpf.json", perf_json = h.root() + "/perf.json";
  std::filesystem::remove(bpf_json);
  std::filesystem::remove(perf_json);
  harness::run_result bpf, perf;
  std::thread bpf_run([&] {
    bpf = h.run({"kavel_hostscope", "sched", "-engine", "bpf", "-d", "5", "-hist", "-json", bpf_json});
  });
  std::thread perf_run([&] {
    perf = h.run({"kavel_hostscope", "sched", "-engine", "perf", "-d", "5", "-hist", "-json", perf_json});
  });
  // Both observers are attached well before the workload starts, and it ends well before they do.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto pids = run_workload();
  bpf_run.join();
  perf_run.join();
  std::vector<std::string> out;
  auto say = [&](const std::string& line) { out.push_back(line); };
  if (bpf.status != 0 || perf.status != 0) {
    say("status " + std::to_string(bpf.status) + " and " + std::to_string(perf.status) + ":\n" + bpf.output +
        perf.output);
    return out;
  }
  if (perf.output.find("lost") != std::string::npos || bpf.output.find("lost") != std::string::npos) {
    say("an observer lost events; the comparison would be unfair:\n" + bpf.output + perf.output);
    return out;
  }
  auto ours = json_rows(slurp(bpf_json)), theirs = json_rows(slurp(perf_json));
  // A row of the workload: one of its process ids under one of its names. The moment before
  // the workload named itself is left out: under the test program's name, its id may have
  // been another's too.
  auto of_workload = [&](const std::string& key) {
    std::string command = key.substr(key.find(' ') + 1);
    return pids.count(key.substr(0, key.find('/'))) > 0 &&
           (command == workload_name() || command.starts_with("renamed-"));
  };
  auto pair = [](auto a, auto b) { return testing::PrintToString(a) + " vs " + testing::PrintToString(b); };
  std::set<std::string> names;
  size_t compared = 0;
  for (const auto& [key, p] : theirs) {
    if (!of_workload(key)) continue;
    names.insert(key.substr(key.find(' ') + 1));
    if (!ours.count(key)) {
      say(key + " is missing from the kernel engine's table");
      continue;
    }
    const row& b = ours.at(key);
    double floor = 0.02 * static_cast<double>(std::max(1LL, p.switches));
    if (b.switches != p.switches) say(key + ": switches " + pair(b.switches, p.switches));
    if (b.wakeups != p.wakeups) say(key + ": wake-ups " + pair(b.wakeups, p.wakeups));
    if (b.migrations != p.migrations) say(key + ": migrations " + pair(b.migrations, p.migrations));
    if (!near(b.on_cpu, p.on_cpu, 0.02, floor)) say(key + ": on-CPU " + pair(b.on_cpu, p.on_cpu));
    if (!near(b.off_cpu, p.off_cpu, 0.02, floor)) say(key + ": off-CPU " + pair(b.off_cpu, p.off_cpu));
    if (!near(b.delay, p.delay, 0.10, floor)) say(key + ": delay " + pair(b.delay, p.delay));
    ++compared;
  }
  for (const auto& [key, b] : ours)
    if (of_workload(key) && !theirs.count(key)) say(key + " is missing from the recording's table");
  if (compared < 40) say(std::to_string(compared) + " rows of the ping-pong, the renamer and the forked children");
  for (const char* name : {"renamed-0", "renamed-0b", "renamed-4", "renamed-4b"})
    if (!names.count(name)) say(std::string("the renamer's name ") + name + " has no row");
  return out;
}

TEST(sched_kernel_engine, sees_the_same_workload_as_a_perf_recording_of_the_same_seconds) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  h.real_perf();
  // On a host as loaded as a parallel sanitizer run the two were seen to disagree on one
  // task's on-CPU time now and then (7.6 against 6.4 ms, in one of three such runs; in the
  // others and in every run here they agreed), with equal counts and neither saying it lost
  // anything; the cause is not found. So a disagreement is looked at again in new runs, and
  // only one that persists fails: an engine that misreads the scheduler disagrees every time.
  std::vector<std::string> last;
  for (int run = 1; run <= 3; ++run) {
    last = disagreements(h);
    if (last.empty()) return;
    std::printf("run %d disagreed: %s\n", run, last.front().c_str());
  }
  std::string said;
  for (const auto& line : last) said += line + "\n";
  ADD_FAILURE() << "three runs disagreed; the last:\n" << said;
}

TEST(sched_kernel_engine, a_buffer_too_small_for_a_switch_storm_reports_its_lost_events_after_the_table) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  auto r = h.run({"kavel_hostscope", "sched", "-engine", "bpf", "-buffer", "0.004", "-d", "3", "-cmd",
                  "perf bench sched pipe -l 200000"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("pid/tid"));
  auto said = r.output.find("WARNING: the kernel engine lost ");
  ASSERT_NE(said, std::string::npos) << r.output;
  EXPECT_GT(said, r.output.find("pid/tid")) << "after the table";
  EXPECT_EQ(said, r.output.rfind("WARNING: the kernel engine lost ")) << "said once";
  EXPECT_THAT(r.output, Not(HasSubstr("WARNING: the kernel engine lost 0 ")));
}

TEST(sched_kernel_engine, where_bpf_is_refused_the_default_falls_back_once_and_a_forced_engine_fails) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  h.real_perf();
  harness::run_options o{.env = {"KAVEL_SCHED_ENGINE="}, .private_tmp = true};
  // The run's /tmp is its own, so a build tree under /tmp would hide the launcher: a copy of
  // it lies in the fake host's own directory.
  const std::string without_bpf = h.root() + "/without_bpf";
  std::filesystem::copy_file(WITHOUT_BPF, without_bpf, std::filesystem::copy_options::overwrite_existing);
  auto fallback = h.run({without_bpf, h.dist() + "/kavel_hostscope", "sched", "-d", "1"}, o);
  EXPECT_EQ(fallback.status, 0) << fallback.output;
  const std::string warning = "WARNING: the kernel engine cannot run (";
  auto at = fallback.output.find(warning);
  ASSERT_NE(at, std::string::npos) << fallback.output;
  EXPECT_EQ(at, fallback.output.rfind(warning)) << "said once";
  EXPECT_THAT(fallback.output, HasSubstr("Operation not permitted"));
  EXPECT_THAT(fallback.output, HasSubstr("recording with perf instead"));
  EXPECT_THAT(fallback.output, HasSubstr("pid/tid")) << "the recording path's table";

  auto forced = h.run({without_bpf, h.dist() + "/kavel_hostscope", "sched", "-d", "1", "-engine", "bpf"}, o);
  EXPECT_EQ(forced.status, 1);
  EXPECT_THAT(forced.output,
              testing::StartsWith("Select -latency mode by default\nERROR: The kernel engine cannot run: "));
  EXPECT_THAT(forced.output, HasSubstr("Operation not permitted"));
  EXPECT_THAT(forced.output, Not(HasSubstr("pid/tid")));
  EXPECT_EQ(forced.output.find("ERROR"), forced.output.rfind("ERROR")) << "one ERROR line";
}

TEST(sched_input_file, gives_the_recording_paths_table_and_refuses_damage_and_recording_options) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  std::string real = h.root() + "/real-perf";
  std::filesystem::copy_file(h.dist() + "/" + harness::dist_perf, real);
  h.real_perf();
  std::filesystem::copy_file(h.dist() + "/" + harness::dist_perf, real,
                             std::filesystem::copy_options::overwrite_existing);
  std::string kept = h.root() + "/made-elsewhere.data";
  outside::spawn_options quiet;
  quiet.out = outside::stream_mode::null;
  quiet.err = outside::stream_mode::null;
  auto recorder = outside::child_process::start(
      {real, "sched", "record", "-o", kept, "--no-buildid", "-a", "--", "perf", "bench", "sched", "pipe", "-l", "2000"},
      quiet);
  ASSERT_EQ(recorder.wait(), 0);
  // The tool directory's recorder hands the recording path that very file.
  h.tool(harness::dist_perf,
         "if [ \"$1 $2\" = 'sched record' ]; then cp '" + kept + "' \"$4\"; exit 0; fi\nexec '" + real + "' \"$@\"");
  auto recorded = h.run({"kavel_hostscope", "sched", "-engine", "perf", "-d", "1", "-hist"});
  auto input = h.run({"kavel_hostscope", "sched", "-i", kept, "-hist"});
  EXPECT_EQ(recorded.status, 0) << recorded.output;
  EXPECT_EQ(input.status, 0) << input.output;
  EXPECT_THAT(input.output, HasSubstr("sched-pipe"));
  EXPECT_EQ(input.output, recorded.output);
  EXPECT_TRUE(input.calls(harness::dist_perf).empty() || input.calls(harness::dist_perf).at(0).at(1) != "record")
      << "nothing is recorded";

  std::string damaged = h.root() + "/damaged.data";
  std::string whole = slurp(kept);
  std::ofstream(damaged, std::ios::binary) << whole.substr(0, whole.size() / 2);
  auto bad = h.run({"kavel_hostscope", "sched", "-i", damaged});
  EXPECT_EQ(bad.status, 1) << bad.output;
  EXPECT_THAT(bad.output, HasSubstr("ERROR: " + damaged + " is damaged"));

  struct refused {
    const char* name;
    std::vector<std::string> words;
  };
  for (const auto& c : std::vector<refused>{
           {"-d", {"-d", "1"}}, {"-cmd", {"-cmd", "true"}}, {"-warmup", {"-warmup", "1"}}, {"-flame", {"-flame"}}}) {
    std::vector<std::string> argv{"kavel_hostscope", "sched", "-i", kept};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = h.run(argv);
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(std::string(c.name) + " can not be used with -i")) << c.name;
  }
  auto missing = h.run({"kavel_hostscope", "sched", "-i", h.root() + "/none.data"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.output, HasSubstr("none.data"));
}

TEST(sched_kernel_engine, engine_options_that_make_no_sense_are_refused_before_anything_is_traced) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  struct refused {
    std::vector<std::string> words;
    int status;
    std::string said;
  };
  const std::vector<refused> cases = {
      {{"-engine", "ebpf"}, 2, "ERROR: -engine takes bpf or perf, not ebpf."},
      // The flame graph's minimum wait is the kernel engine's, and only the flame graph's.
      {{"-m", "5"}, 2, "ERROR: -m must be used with -flame."},
      {{"-engine", "perf", "-flame", "-m", "5"}, 2, "ERROR: -m sets the kernel engine's minimum"},
      {{"-engine", "bpf", "-flame", "-m", "soon"}, 1, "ERROR: Invalid minimum value."},
      {{"-engine", "bpf", "-flame", "-m", "-3"}, 1, "ERROR: Invalid minimum value."},
      {{"-flame", "-buffer", "8"}, 2, "ERROR: -buffer sizes the latency engine's ring buffer"},
      // The kernel engine draws the same graph as the recording and refuses what it refuses.
      {{"-engine", "bpf", "-flame", "-p", "1"}, 1, "ERROR: -p can not be used with -flame."},
      {{"-engine", "bpf", "-flame", "-cmd", "true"}, 1, "ERROR: -cmd can not be used with -flame."},
      {{"-engine", "bpf", "-flame", "-latency"}, 1, "ERROR: -latency can not be used with -flame."},
      {{"-engine", "bpf", "-flame", "-json", "-"}, 2, "ERROR: -json can not be used with -flame."},
      {{"-engine", "perf", "-buffer", "8"}, 2, "ERROR: -buffer sizes the kernel engine's buffer"},
      {{"-engine", "bpf", "-buffer", "0"}, 1, "ERROR: Invalid buffer value."},
      {{"-engine", "bpf", "-buffer", "lots"}, 1, "ERROR: Invalid buffer value."},
      {{"-engine", "bpf", "-p", "1", "-cmd", "true"}, 1, "ERROR: -p can not be used with -cmd."},
      // Intervals need events while the run goes on, which only the kernel engine hands out.
      {{"-engine", "perf", "-I", "1"}, 2, "ERROR: -I needs the kernel engine"},
      {{"-I", "1"}, 1, "ERROR: -I needs the kernel engine"},
      {{"-I", "1", "-flame"}, 2, "ERROR: -I can not be used with -flame."},
      {{"-engine", "bpf", "-count", "3"}, 2, "ERROR: -count must be used with -I."},
      {{"-engine", "bpf", "-prom", "x.prom"}, 2, "ERROR: -prom must be used with -I."},
      {{"-engine", "bpf", "-I", "1", "-prom-top", "3"}, 2, "ERROR: -prom-top must be used with -prom."},
      {{"-engine", "bpf", "-I", "0"}, 1, "ERROR: Invalid interval value."},
      {{"-engine", "bpf", "-I", "1", "-count", "0"}, 1, "ERROR: Invalid count value."},
      {{"-engine", "bpf", "-I", "1", "-prom", "-"}, 2, "ERROR: -prom writes a file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"kavel_hostscope", "sched", "-d", "1"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = h.run(argv);
    std::string name = testing::PrintToString(c.words);
    EXPECT_EQ(r.status, c.status) << name << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.said)) << name;
    EXPECT_THAT(r.output, Not(HasSubstr("pid/tid"))) << name;
    EXPECT_EQ(r.output.find("ERROR"), r.output.rfind("ERROR")) << name << ": one ERROR line";
  }
  auto input = h.run({"kavel_hostscope", "sched", "-i", h.root() + "/any.data", "-I", "1"});
  EXPECT_EQ(input.status, 2) << input.output;
  EXPECT_THAT(input.output, HasSubstr("ERROR: -I can not be used with -i"));
}

TEST(sched_kernel_engine, hides_the_programs_own_tasks_by_id_so_another_perf_keeps_its_row) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  std::string csv = h.root() + "/t.csv";
  auto r = h.run(
      {"kavel_hostscope", "sched", "-engine", "bpf", "-d", "3", "-cmd", "perf bench sched pipe -l 20000", "-csv", csv});
  ASSERT_EQ(r.status, 0) << r.output;
  std::string rows = slurp(csv);
  // The benchmark's main process is called perf: the kernel engine has no reason to hide it.
  EXPECT_THAT(rows, HasSubstr(";perf;")) << rows.substr(0, 2000);
  EXPECT_THAT(rows, HasSubstr(";sched-pipe;"));
}
