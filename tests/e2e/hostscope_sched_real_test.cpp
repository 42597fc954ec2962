// `kavel_hostscope sched` recording this machine with the real perf, and its table checked
// against perf's own per-task summary (`perf sched timehist -s`) of the very same trace.
//
// Both sides count, per task, the times it left a CPU: our "switch" column counts switch-outs,
// and timehist's "sched-in" count is the number of runs it closed, one per switch-out. They
// are equal for every task, except where the two read different fields:
// - our analysis gives tasks named perf, perf-exec or kavel_hostscope no row and counts none
//   of their switch-outs, on purpose, so perf's own tasks, the program's, and their children
//   until they exec are left out of the comparison;
// - timehist attributes a switch to the thread of the sample's context, we to the prev_pid
//   the event names. They differ for a thread's last switch-outs as it exits, which perf
//   labels with thread id -1, and, on a loaded host, now and then for other switches whose
//   sample carries another thread's id; the dump shows each such switch, so both sides'
//   counts are reconciled switch by switch rather than by a tolerance.
//
// Run times come from different sources and only agree closely: ours sums the scheduler's own
// accounting (sched_stat_runtime, from the moment a task is picked until it is put back; the
// first update in the trace may cover up to a tick from before the trace began), timehist sums
// the gaps between consecutive switches on a CPU. The two spans of one run are shifted by a few
// microseconds, so they part by a little per switch. And timehist measures a CPU's first run
// from the start of the trace, which can make the task of that first switch-out look busy
// for as long as the CPU was quiet: so every task's time may only be larger on timehist's
// side, while for a task that runs a few milliseconds at a time, over and over, both agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness/fake_host.h"
#include "harness/small_disk.h"
#include "harness/test_files.h"
#include "outside_tools/child_process.h"
#include "support/display_width.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// A tool-directory perf that records with the real one at `real` the first time (with the
// recorder's options `extra` besides the program's) and keeps a copy of the recording at
// `kept`; later recordings copy that one into place, so that every run of a test analyses the
// very same trace. Everything else goes to the real perf.
std::string keeping_recorder(const std::string& real, const std::string& kept, const std::string& extra = "") {
  return "if [ \"$1 $2\" = 'sched record' ]; then\n"
         "  if [ -s '" +
         kept + "' ]; then cp '" + kept +
         "' \"$4\"; exit 0; fi\n"
         "  '" +
         real + "' sched record " + extra + " \"${@:3}\"; status=$?; cp \"$4\" '" + kept +
         "'; exit $status\n"
         "fi\n"
         "exec '" +
         real + "' \"$@\"";
}

// A two-CPU fake host whose tool-directory perf is the real one, moved elsewhere under its own
// name (so its tasks are still called "perf") and also first on PATH. `real` is its path.
struct real_perf_host {
  harness::fake_host h{{.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1}};
  std::string real = h.root() + "/real/perf";
  real_perf_host() {
    h.real_perf();
    std::filesystem::create_directories(h.root() + "/real");
    std::filesystem::rename(h.dist() + "/" + harness::dist_perf, real);
    h.link_on_path("perf", real);
  }
  // The tool directory's perf keeps a copy of the trace it records at `kept`, and later runs
  // "record" by copying that trace into place, so that every run analyses the same recording.
  std::string keeping(const std::string& kept, const std::string& extra = "") {
    h.tool(harness::dist_perf, keeping_recorder(real, kept, extra));
    return kept;
  }
};

struct task_figures {
  std::string comm;
  long switches = 0;
  double run_ms = 0;
  std::string parent;  // timehist only
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Our table, summed per thread id (a renamed task has one row per name). Columns are cut
// where the dashes under the header are, so names with blanks and wrapped maps stay whole;
// a line with an empty first column continues the row above.
std::map<long, task_figures> our_table(const std::string& output) {
  auto lines = lines_of(output);
  size_t dashes = 0;
  while (dashes < lines.size() && !lines[dashes].starts_with("---")) ++dashes;
  if (dashes == lines.size()) return {};
  std::vector<std::pair<size_t, size_t>> spans;
  const std::string& d = lines[dashes];
  for (size_t i = 0; i < d.size();) {
    size_t end = d.find(' ', i);
    if (end == std::string::npos) end = d.size();
    spans.emplace_back(i, end - i);
    i = d.find_first_not_of(' ', end);
    if (i == std::string::npos) break;
  }
  // Cells are laid out in terminal columns; the host's other tasks, recorded with ours, may
  // carry names of wide or multi-byte characters, so columns are walked glyph by glyph.
  auto byte_at = [](const std::string& line, size_t column) {
    size_t pos = 0;
    for (size_t seen = 0; pos < line.size() && seen < column;) {
      auto g = support::glyph_at(line, pos);
      pos += g.bytes;
      seen += g.columns;
    }
    return pos;
  };
  auto cell = [&](const std::string& line, size_t col) {
    size_t from = byte_at(line, spans[col].first), to = byte_at(line, spans[col].first + spans[col].second);
    return from < line.size() ? trimmed(line.substr(from, to - from)) : "";
  };
  std::map<long, task_figures> out;
  for (size_t i = dashes + 1; i < lines.size(); ++i) {
    // What the dump said on its error stream (events out of order on a loaded host) follows
    // the table.
    if (lines[i].rfind("WARNING: ", 0) == 0) break;
    std::string label = cell(lines[i], 0);
    if (label.empty()) continue;
    try {
      long tid = std::stol(label.substr(label.find('/') + 1));
      auto& t = out[tid];
      t.comm = cell(lines[i], 1);
      t.run_ms += std::stod(cell(lines[i], 2));
      t.switches += std::stol(cell(lines[i], 5));
    } catch (const std::exception&) {
      ADD_FAILURE() << "not a row of the table: \"" << lines[i] << "\"\n" << output;
      return {};
    }
  }
  return out;
}

// timehist's summary rows: "<comm>[<tid>]" or "<comm>[<tid>/<pid>]", parent, sched-in count,
// run time, ... in both the running and the terminated tasks' sections.
std::map<long, task_figures> timehist_summary(const std::string& output) {
  static const std::regex row(R"(^\s*(.*)\[(\d+)(?:/\d+)?\]\s+(-?\d+)\s+(\d+)\s+([0-9.]+)\s)");
  std::map<long, task_figures> out;
  for (const auto& line : lines_of(output)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    auto& t = out[std::stol(m[2])];
    t.comm = m[1];
    t.parent = m[3];
    t.switches = std::stol(m[4]);
    t.run_ms = std::stod(m[5]);
  }
  return out;
}

// What the trace dump itself says about the tasks where the two sides part on purpose.
struct trace_facts {
  // Thread ids that carried a name whose switches our analysis drops (perf, perf-exec,
  // kavel_hostscope) at some point: their own tasks, and children forked before their exec.
  std::set<long> dropped_names;
  // Switch-outs whose sample names another thread than the event's prev_pid (thread id -1
  // while a thread exits): timehist counts them for the sample's thread, we for prev_pid.
  std::map<long, long> named_elsewhere;    // by prev_pid: on our side only
  std::map<long, long> context_elsewhere;  // by the sample's thread: on timehist's side only

  long ours_only(long tid) const { return named_elsewhere.contains(tid) ? named_elsewhere.at(tid) : 0; }
  long theirs_only(long tid) const { return context_elsewhere.contains(tid) ? context_elsewhere.at(tid) : 0; }
};

trace_facts facts_of(const std::string& dump) {
  static const std::regex named(R"((?:^| )(?:prev_|next_)?comm=(.+?) (?:prev_|next_)?pid=(\d+))");
  static const std::regex sw(R"(^\s*-?\d+/(-?\d+)\s.*sched:sched_switch: prev_comm=.+? prev_pid=(\d+) )");
  trace_facts f;
  for (const auto& line : lines_of(dump)) {
    auto at = line.find("sched:");
    if (at == std::string::npos) continue;
    std::string event = line.substr(at);
    for (std::sregex_iterator m(event.begin(), event.end(), named), end; m != end; ++m) {
      std::string comm = (*m)[1];
      if (comm == "perf" || comm == "perf-exec" || comm == "kavel_hostscope")
        f.dropped_names.insert(std::stol((*m)[2]));
    }
    std::smatch m;
    if (!std::regex_search(line, m, sw)) continue;
    long context = std::stol(m[1]), prev = std::stol(m[2]);
    if (context == prev) continue;
    ++f.named_elsewhere[prev];
    ++f.context_elsewhere[context];
  }
  return f;
}

// A task of our own that runs about 3 ms and sleeps about 2 ms, over and over, so that the
// trace holds one task with a long run time and hundreds of switches. Killed by the owner.
class busy_task {
 public:
  busy_task() {
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto now = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      return ts.tv_sec + ts.tv_nsec / 1e9;
    };
    double give_up = now() + 120;
    while (now() < give_up) {
      double until = now() + 0.003;
      while (now() < until) {
      }
      timespec pause{0, 2'000'000};
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
  }
  ~busy_task() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  busy_task(const busy_task&) = delete;
  busy_task& operator=(const busy_task&) = delete;
  long pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The user's own recording at the name perf uses by default stays as it was, and the run
// leaves nothing in /tmp: neither its directory nor anything of the recorder's.
TEST(SchedRealRecording, AUsersPerfDataInTmpIsUntouchedAndTheRunLeavesNothingThere) {
  REQUIRE_FAKE_HOST();
  real_perf_host host;
  host.h.tool(harness::dist_perf, "exec '" + host.real + "' \"$@\"");
  auto r = host.h.run({"bash", "-c",
                       "head -c 952 /dev/urandom > /tmp/perf.data; cp /tmp/perf.data /tmp/mine; "
                       "ln -s mine /tmp/perf.data.old; \"$0\" sched -d 1 > /dev/null; echo \"status $?\"; "
                       "cmp /tmp/perf.data /tmp/mine && echo same; ls -A /tmp",
                       host.h.dist() + "/kavel_hostscope"},
                      {.private_tmp = true, .timeout_seconds = 60});
  EXPECT_EQ(r.output, "status 0\nsame\nmine\nperf.data\nperf.data.old\n");
}

// The recorder fills a small file system and fails: the run says so, naming the directory,
// rather than blaming the recording it cut short, and leaves nothing there.
TEST(SchedRealRecording, ARecordingThatFillsItsFileSystemIsSaidToHaveFilledIt) {
  REQUIRE_FAKE_HOST();
  real_perf_host host;
  host.h.tool(harness::dist_perf, "exec '" + host.real + "' \"$@\"");
  const std::string small = host.h.root() + "/scratch/small";
  std::filesystem::create_directories(small);
  harness::small_disk disk(small, 64 * 1024);
  auto r = host.h.run({"kavel_hostscope", "sched", "-d", "1"},
                      {.env = {"TMPDIR=" + small}, .private_tmp = true, .timeout_seconds = 60});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, testing::ContainsRegex("\nERROR: The recording filled its file system: \\[Errno 28\\] No "
                                               "space left on device: '" +
                                               small + "/kavel_sched\\.[A-Za-z0-9]{6}'"));
  EXPECT_THAT(r.output, Not(HasSubstr("damaged")));
  EXPECT_TRUE(std::filesystem::is_empty(small));
}

TEST(SchedRealRecording, TableAgreesWithPerfsOwnSummaryOfTheSameTrace) {
  REQUIRE_FAKE_HOST();
  real_perf_host host;
  auto& h = host.h;
  const std::string& real = host.real;
  std::string kept = host.keeping(h.root() + "/kept.data");

  busy_task busy;
  harness::run_options o;
  o.private_tmp = true;
  o.split_stderr = true;
  auto r = h.run({"kavel_hostscope", "sched", "-d", "3"}, o);
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_TRUE(r.output.starts_with("Select -latency mode by default\n")) << r.output;
  EXPECT_THAT(r.output, HasSubstr("pid/tid"));
  auto ours = our_table(r.output);
  ASSERT_TRUE(ours.contains(busy.pid())) << r.output;

  ASSERT_TRUE(std::filesystem::exists(kept)) << "the program never recorded a trace";
  auto th = outside::run_capture_split({real, "sched", "timehist", "-s", "-i", kept});
  ASSERT_EQ(th.status, 0) << th.output << th.error;
  auto theirs = timehist_summary(th.output);
  ASSERT_TRUE(theirs.contains(busy.pid())) << th.output;

  auto dump =
      outside::run_capture_split({real, "sched", "script", "-i", kept, "-F", "pid,tid,cpu,time,event,trace", "--ns"});
  ASSERT_EQ(dump.status, 0) << dump.error;
  auto facts = facts_of(dump.output);
  auto slack_ms = [](const task_figures& t) { return 10 + 0.05 * t.run_ms + 0.05 * t.switches; };

  int compared = 0;
  for (const auto& [tid, t] : theirs) {
    if (facts.dropped_names.contains(tid)) continue;
    SCOPED_TRACE(t.comm + "[" + std::to_string(tid) + "]");
    auto it = ours.find(tid);
    ASSERT_NE(it, ours.end()) << "task missing from our table\n" << r.output;
    long unattributed = facts.ours_only(tid);
    EXPECT_EQ(it->second.switches, t.switches + unattributed - facts.theirs_only(tid));
    if (unattributed == 0) {
      EXPECT_LE(it->second.run_ms, t.run_ms + slack_ms(t));
    }
    ++compared;
  }
  for (const auto& [tid, t] : ours) {
    if (tid == 0 || theirs.contains(tid) || facts.dropped_names.contains(tid)) continue;
    SCOPED_TRACE(t.comm + "/" + std::to_string(tid));
    EXPECT_EQ(t.switches, facts.ours_only(tid)) << "only the tasks perf's summary has no run of";
  }
  EXPECT_GE(compared, 3) << th.output;
  EXPECT_NEAR(ours[busy.pid()].run_ms, theirs[busy.pid()].run_ms, slack_ms(theirs[busy.pid()]));
  EXPECT_GT(ours[busy.pid()].switches, 50) << "the busy task sleeps every 5 ms";
  EXPECT_GT(ours[busy.pid()].run_ms, 100.0);
}

// A process of two threads that wake each other through a pair of pipes, so that most
// switches on its CPUs go from one of them straight to the other. Killed by the owner.
class ping_pong {
 public:
  ping_pong() {
    int there[2], back[2];
    if (::pipe(there) != 0 || ::pipe(back) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      for (int fd : {there[0], there[1], back[0], back[1]}) ::close(fd);
      return;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NAME, "ping");
    // Both threads on one CPU, so that each hands the CPU to the other.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    std::thread pong([&] {
      ::prctl(PR_SET_NAME, "pong");
      char c;
      while (::read(there[0], &c, 1) == 1 && ::write(back[1], &c, 1) == 1) {
      }
    });
    char c = 'x';
    auto give_up = ::time(nullptr) + 120;
    while (::time(nullptr) < give_up && ::write(there[1], &c, 1) == 1 && ::read(back[0], &c, 1) == 1) {
    }
    ::_exit(0);
  }
  ~ping_pong() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ping_pong(const ping_pong&) = delete;
  ping_pong& operator=(const ping_pong&) = delete;
  long pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> csv_rows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

TEST(SchedRealRecording, FilterNarrowsTheTableOfThreadsThatWakeEachOtherWithoutChangingTheirRows) {
  REQUIRE_FAKE_HOST();
  // The first run records with the real perf and keeps its trace; the later runs analyse the
  // very same recording.
  real_perf_host host;
  auto& h = host.h;
  std::string kept = host.keeping(h.root() + "/kept.data");

  ping_pong pair;
  ASSERT_GT(pair.pid(), 0);
  harness::run_options o;
  o.private_tmp = true;
  o.split_stderr = true;
  std::string all_csv = h.root() + "/all.csv", one_csv = h.root() + "/one.csv";
  auto recorded = h.run({"kavel_hostscope", "sched", "-d", "1", "-csv", all_csv}, o);
  ASSERT_EQ(recorded.status, 0) << recorded.output << recorded.errors;
  ASSERT_TRUE(std::filesystem::exists(kept)) << "the program never recorded a trace";
  std::string pid = std::to_string(pair.pid());
  auto filtered = h.run({"kavel_hostscope", "sched", "-d", "1", "-p", pid, "-csv", one_csv}, o);
  ASSERT_EQ(filtered.status, 0) << filtered.output << filtered.errors;

  auto all = csv_rows(all_csv);
  auto one = csv_rows(one_csv);
  ASSERT_FALSE(all.empty());
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one.front(), all.front()) << "the same header";
  std::vector<std::string> expected;
  for (size_t i = 1; i < all.size(); ++i)
    if (all[i].rfind(pid + "/", 0) == 0) expected.push_back(all[i]);
  std::vector<std::string> got(one.begin() + 1, one.end());
  EXPECT_EQ(got, expected) << "-p must keep the process's rows exactly as they are without it";

  // Both threads are there under the process's id, each having run and waited many times.
  std::set<std::string> names;
  for (const auto& row : got) {
    std::vector<std::string> cells;
    std::stringstream in(row);
    for (std::string cell; std::getline(in, cell, ';');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 9u) << row;
    names.insert(cells[1]);
    if (cells[1] == "ping" || cells[1] == "pong") {
      EXPECT_GT(std::stol(cells[5]), 100) << row << ": switches";
      EXPECT_GT(std::stod(cells[6]), 0.0) << row << ": delay";
    }
  }
  EXPECT_TRUE(names.contains("ping") && names.contains("pong")) << filtered.output;
}

}  // namespace

namespace {

// Output lines that name the source itself: the dump's own warnings on one side, the count of
// lost events on the other. Everything else must be the same bytes.
std::string without_source_notes(const std::string& output) {
  std::string out;
  for (const auto& line : lines_of(output))
    if (!line.starts_with("WARNING: perf sched script: ") && !line.starts_with("WARNING: the recorder lost "))
      out += line + "\n";
  return out;
}

std::string executable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace

// One recording per workload, made here with the real recorder, analysed through both sources:
// the table, the histograms and the CSV are the same bytes, with and without -p.
TEST(SchedRealRecording, TheRecordingReadDirectlyGivesTheSameBytesAsThroughTheDump) {
  REQUIRE_FAKE_HOST();
  struct workload {
    const char* name;
    const char* script;                // run with -cmd; empty: one second of the host with the thread pair
    const char* extra = "";            // the recorder's options besides the program's
    std::vector<std::string> names{};  // task names the table must show
  };
  const workload workloads[] = {
      {"two threads ping-ponging through pipes", ""},
      {"a shell forking short processes", "#!/bin/bash\nfor i in $(seq 300); do /bin/true; done\n"},
      {"a mixed load",
       "#!/bin/bash\n"
       "(for i in $(seq 100); do ls /usr/bin > /dev/null; done) &\n"
       "dd if=/dev/zero bs=64k count=2000 2> /dev/null | sha1sum > /dev/null &\n"
       "(for i in $(seq 150); do echo x | cat > /dev/null; done) &\n"
       "sleep 0.3 &\n"
       "wait\n"},
      // Events the analysis does not use, of a tracepoint of another system, one of the
      // scheduler's, and a software counter: both sources pass over them.
      {"other events recorded beside", "#!/bin/bash\nfor i in $(seq 100); do ls /usr/bin > /dev/null; done\n",
       "-e irq:softirq_entry -e sched:sched_process_exec -e cpu-clock"},
      // Tasks whose names hold the text of the fields after them: they wake, run, switch, sleep
      // and fork under those names, so every kind of event carries one.
      {"tasks named like the fields of their events",
       "#!/bin/bash\n"
       "(printf 'w pid=7 prio=3' > /proc/$BASHPID/comm; for i in $(seq 100); do /bin/true; done) &\n"
       "(printf 'x next_pid=1 y' > /proc/$BASHPID/comm; for i in $(seq 100); do /bin/true; done) &\n"
       "(printf 'c child_pid=2 d' > /proc/$BASHPID/comm; for i in $(seq 100); do /bin/true; done) &\n"
       "wait\n",
       "",
       {"w pid=7 prio=3", "x next_pid=1 y", "c child_pid=2 d"}},
  };
  for (const auto& w : workloads) {
    SCOPED_TRACE(w.name);
    real_perf_host host;
    auto& h = host.h;
    std::string kept = host.keeping(h.root() + "/kept.data", w.extra);

    std::optional<ping_pong> pair;
    std::vector<std::string> recording = {"-d", "1"};
    if (*w.script)
      recording = {"-cmd", executable(h.root() + "/workload.sh", w.script)};
    else
      pair.emplace();

    // The first run records; the later ones get a copy of its trace whatever they ask for, so
    // -d stands in for -cmd, which -p cannot go with.
    bool recorded = false;
    auto run = [&](std::vector<std::string> options, bool through_dump, const std::string& csv) {
      std::vector<std::string> argv = {"kavel_hostscope", "sched"};
      if (recorded)
        argv.insert(argv.end(), {"-d", "1"});
      else
        argv.insert(argv.end(), recording.begin(), recording.end());
      recorded = true;
      argv.insert(argv.end(), options.begin(), options.end());
      argv.insert(argv.end(), {"-csv", csv});
      harness::run_options o;
      o.private_tmp = true;
      o.split_stderr = true;
      if (through_dump) o.env.push_back("KAVEL_SCHED_SOURCE=dump");
      return h.run(argv, o);
    };
    std::string whole_csv = h.root() + "/whole.csv";
    auto whole = run({}, false, whole_csv);
    ASSERT_EQ(whole.status, 0) << whole.output << whole.errors;
    for (const auto& name : w.names) EXPECT_THAT(whole.output, HasSubstr(name));
    ASSERT_TRUE(std::filesystem::exists(kept)) << "the program never recorded a trace";
    // Two items for -p: the process of the busiest row and the thread of another one.
    auto rows = csv_rows(whole_csv);
    ASSERT_GE(rows.size(), 4u) << whole.output;
    std::string first = rows[1].substr(0, rows[1].find('/'));
    std::string third = rows[3].substr(rows[3].find('/') + 1);
    third = third.substr(0, third.find(';'));
    std::string items = pair ? std::to_string(pair->pid()) : first + "," + third;

    struct variant {
      const char* label;
      std::vector<std::string> options;
    };
    const variant variants[] = {{"the whole table", {}},
                                {"with -hist", {"-hist"}},
                                {"with -p", {"-p", items}},
                                {"with -p and -hist", {"-p", items, "-hist"}}};
    for (const auto& [label, options] : variants) {
      std::string direct_csv = h.root() + "/direct.csv", dump_csv = h.root() + "/dump.csv";
      auto direct = run(options, false, direct_csv);
      auto dumped = run(options, true, dump_csv);
      ASSERT_EQ(direct.status, 0) << label << ": " << direct.output << direct.errors;
      ASSERT_EQ(dumped.status, 0) << label << ": " << dumped.output << dumped.errors;
      EXPECT_THAT(direct.output, Not(HasSubstr("is read through perf sched script"))) << label;
      EXPECT_THAT(direct.output, HasSubstr("pid/tid")) << label;
      EXPECT_EQ(without_source_notes(direct.output), without_source_notes(dumped.output)) << label;
      EXPECT_EQ(harness::slurp(direct_csv), harness::slurp(dump_csv)) << label;
      EXPECT_EQ(direct.errors, dumped.errors) << label;
    }
  }
}

namespace {

// The fixture recording with one of its records made a LOST record of `lost` events, or cut
// inside its data section.
std::string changed_fixture(const std::string& how, std::uint64_t lost = 0) {
  std::string b = harness::slurp(std::string(TEST_SOURCE_DIR) + "/hostscope/fixtures/short_host_recording.data");
  auto u64 = [&](size_t at) {
    std::uint64_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
  };
  // struct perf_file_header: the data section's offset and size.
  size_t data = u64(40), end = data + u64(48);
  if (how == "cut") return b.substr(0, data + (end - data) / 2);
  for (size_t at = data; at < end;) {
    std::uint32_t type;
    std::uint16_t size;
    std::memcpy(&type, b.data() + at, 4);
    std::memcpy(&size, b.data() + at + 6, 2);
    if (type == PERF_RECORD_COMM) {
      std::uint32_t lost_type = PERF_RECORD_LOST;
      std::memcpy(b.data() + at, &lost_type, 4);
      std::memcpy(b.data() + at + 16, &lost, 8);
      return b;
    }
    at += size;
  }
  ADD_FAILURE() << "the fixture has no COMM record";
  return b;
}

}  // namespace

// What the recording holds decides how it is read, and what is said besides the table.
TEST(SchedRealRecording, TheRecordingsContentDecidesTheSourceAndTheNotesAroundTheTable) {
  REQUIRE_FAKE_HOST();
  struct recording_case {
    const char* name;
    std::string file;  // copied into place as the recording; empty: the real recorder with -z
    std::vector<std::string> options;
    std::string starts_with, ends_with;
    bool dumped;  // whether the dump must have run
  };
  const std::string lost_line =
      "WARNING: the recorder lost 7 events; delays and off-CPU times around them may be too long\n";
  const recording_case cases[] = {
      {"compressed records read through the dump",
       "",
       {"-d", "1"},
       "Select -latency mode by default\n"
       "WARNING: <run dir>/perf.data is read through perf sched script: its records are compressed.\npid/tid",
       "",
       true},
      {"lost events said once after the table",
       changed_fixture("lost", 7),
       {"-d", "1"},
       "Select -latency mode by default\npid/tid",
       "\n" + lost_line,
       false},
      {"lost events said after the histogram too",
       changed_fixture("lost", 7),
       {"-d", "1", "-hist"},
       "Select -latency mode by default\npid/tid",
       "|\n" + lost_line,
       false},
      {"a damaged recording",
       changed_fixture("cut"),
       {"-d", "1"},
       "Select -latency mode by default\nERROR: <run dir>/perf.data is damaged: the data section lies past the end of "
       "the file.\n",
       "of the file.\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    real_perf_host host;
    auto& h = host.h;
    const std::string& real = host.real;
    std::string prepared = h.root() + "/prepared.data", dumped = h.root() + "/dumped";
    std::string record;
    if (c.file.empty()) {
      record = "  shift 2; exec '" + real + "' sched record -z \"$@\"\n";
    } else {
      std::ofstream(prepared, std::ios::binary) << c.file;
      record = "  cp '" + prepared + "' \"$4\"; exit 0\n";
    }
    h.tool(harness::dist_perf, "if [ \"$1 $2\" = 'sched record' ]; then\n" + record +
                                   "fi\n"
                                   "[ \"$1 $2\" = 'sched script' ] && touch '" +
                                   dumped +
                                   "'\n"
                                   "exec '" +
                                   real + "' \"$@\"");
    std::vector<std::string> argv = {"kavel_hostscope", "sched"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto r = h.run(argv, {.private_tmp = true});
    // The run's own directory, whatever name mkdtemp gave it.
    r.output = std::regex_replace(r.output, std::regex("/tmp/kavel_sched\\.[A-Za-z0-9]{6}"), "<run dir>");
    // A damaged recording is an ERROR, and the run ends with status 1.
    EXPECT_EQ(r.status, c.starts_with.find("ERROR: ") != std::string::npos ? 1 : 0) << r.output;
    EXPECT_THAT(r.output, testing::StartsWith(c.starts_with));
    EXPECT_THAT(r.output, testing::EndsWith(c.ends_with));
    // Each note once.
    for (const char* note : {"is read through perf sched script", "the recorder lost", "ERROR: "}) {
      size_t first = r.output.find(note);
      EXPECT_TRUE(first == std::string::npos || r.output.find(note, first + 1) == std::string::npos) << note;
    }
    EXPECT_EQ(std::filesystem::exists(dumped), c.dumped) << "whether the dump ran";
  }
}

// A recording the real recorder makes with a buffer of one page, held stopped for half a
// second while short processes are forked, so that its buffers overflow. The recorder reports
// the drops twice: the latency report sums its LOST records, the statistics give each event's
// LOST_SAMPLES; a buffer's last drops, after which it wrote nothing more, are in the second
// alone. The count said after the table is the larger of the two, not their total.
TEST(SchedRealRecording, TheLostEventsSaidAreTheRecordersOwnCountOnAnOverloadedRecording) {
  REQUIRE_FAKE_HOST();
  real_perf_host host;
  auto& h = host.h;
  std::string kept = h.root() + "/kept.data";
  h.tool(harness::dist_perf,
         "if [ \"$1 $2\" = 'sched record' ]; then\n"
         "  '" +
             host.real +
             "' sched record -m 1 \"${@:3}\" &\n"
             "  recorder=$!\n"
             "  sleep 0.5; kill -STOP $recorder; sleep 0.5; kill -CONT $recorder\n"
             "  wait $recorder; status=$?; cp \"$4\" '" +
             kept +
             "'; exit $status\n"
             "fi\n"
             "exec '" +
             host.real + "' \"$@\"");
  std::string load = executable(h.root() + "/load.sh",
                                "#!/bin/bash\n"
                                "for j in 1 2 3 4; do\n"
                                "  (end=$((SECONDS + 2)); while [ $SECONDS -lt $end ]; do /bin/true; done) &\n"
                                "done\n"
                                "wait\n");
  auto r = h.run({"kavel_hostscope", "sched", "-cmd", load}, {.private_tmp = true});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(std::filesystem::exists(kept)) << "the program never recorded a trace";

  auto latency = outside::run_capture_split({host.real, "sched", "latency", "-i", kept});
  ASSERT_EQ(latency.status, 0) << latency.error;
  std::smatch m;
  std::string latency_said = latency.output + latency.error;
  ASSERT_TRUE(std::regex_search(latency_said, m, std::regex(R"(lost events \((\d+) out of)")))
      << "the recorder lost nothing while it was stopped\n"
      << latency_said;
  std::uint64_t in_lost_records = std::stoull(m[1]);
  // The statistics' per-event lines carry no share in brackets, the lines of record counts do.
  auto stats = outside::run_capture_split({host.real, "report", "--stats", "-i", kept});
  ASSERT_EQ(stats.status, 0) << stats.error;
  std::uint64_t in_lost_samples = 0;
  static const std::regex per_event(R"(^\s*LOST_SAMPLES events:\s+(\d+)\s*$)");
  for (const auto& line : lines_of(stats.output))
    if (std::regex_match(line, m, per_event)) in_lost_samples += std::stoull(m[1]);

  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(WARNING: the recorder lost (\d+) events;)")))
      << "no count of lost events after the table\n"
      << r.output;
  EXPECT_EQ(std::stoull(m[1]), std::max(in_lost_records, in_lost_samples))
      << "LOST records: " << in_lost_records << ", LOST_SAMPLES: " << in_lost_samples;
  EXPECT_EQ(r.output.find("the recorder lost"), r.output.rfind("the recorder lost")) << "said once";
  EXPECT_THAT(r.output, Not(HasSubstr("is read through perf sched script"))) << "read directly";
}
