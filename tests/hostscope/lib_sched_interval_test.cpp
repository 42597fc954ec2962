// Interval mode's replay: the rows of each interval hold that interval's figures alone, and a
// task waiting or off a CPU as an interval ends carries that moment into the next, so that
// the intervals add up to the table of the whole run.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavel_hostscope/lib_sched.h"

namespace {

using task_info = lib_sched::task_info;

// Builds the start that the three line makers below share, such as "55/55 [001] 10.000500000:
// sched:". The time stays text, so no digit is lost to floating point.
std::string ctx(const std::string& pid_tid, int cpu, const std::string& time) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%03d]", cpu);
  return pid_tid + " " + buf + " " + time + ": sched:";
}
// The waker is 1/1 in each line, a task that no other line names. The event's CPU is set to the
// target CPU as well.
std::string wakeup(const std::string& time, const std::string& comm, const std::string& pid, int target) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", target);
  return ctx("1/1", target, time) + "sched_wakeup: comm=" + comm + " pid=" + pid + " prio=120 target_cpu=" + buf;
}
// A switch is recorded in the context of the task that leaves the CPU, so the line begins with the
// previous task's id. Process and thread id are the same number, as for a single-threaded process.
std::string sw(int cpu, const std::string& time, const std::string& prev, const std::string& prev_pid,
               const std::string& next, const std::string& next_pid) {
  return ctx(prev_pid + "/" + prev_pid, cpu, time) + "sched_switch: prev_comm=" + prev + " prev_pid=" + prev_pid +
         " prev_prio=120 prev_state=S ==> next_comm=" + next + " next_pid=" + next_pid + " next_prio=120";
}
std::string runtime(int cpu, const std::string& time, const std::string& comm, const std::string& pid,
                    const std::string& ns) {
  return ctx(pid + "/" + pid, cpu, time) + "sched_stat_runtime: comm=" + comm + " pid=" + pid + " runtime=" + ns +
         " [ns]";
}

// Two CPUs in one node cover CPUs 0 and 1, the ones the traces here use.
lib_sched make_sched() {
  lib_sched s({"kavel_hostscope"});
  s.num_thread = 2;
  s.threads_per_core = 1;
  s.threads_per_node = 2;
  return s;
}

// The returned function keeps references to `lines` and `at`, so both must outlive it. Lines that
// do not parse are passed over; false means that the lines are used up, not that one was
// unreadable.
lib_sched::event_source source(const std::vector<std::string>& lines, size_t& at) {
  return [&lines, &at](lib_sched::trace_info& event) {
    while (at < lines.size()) {
      auto rec = lib_sched::read_dump_line(lines[at++]);
      if (rec) {
        event = *rec;
        return true;
      }
    }
    return false;
  };
}

// The intervals' rows, the lines cut before each position in `cuts`.
std::vector<std::vector<task_info>> by_intervals(const lib_sched& s, const std::vector<std::string>& lines,
                                                 const std::vector<size_t>& cuts) {
  auto state = lib_sched::new_replay();
  std::vector<std::vector<task_info>> out;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(lines.size());
  for (size_t end : ends) {
    std::vector<std::string> part(lines.begin() + from, lines.begin() + end);
    size_t at = 0;
    out.push_back(s.replay_interval(*state, source(part, at), std::nullopt));
    from = end;
  }
  return out;
}

// A ping-pong of two tasks on CPU 1 with a third woken on CPU 0: every kind of pending state
// (woken and waiting, switched out and asleep) is open at one line or another.
const std::vector<std::string> workload = {
    wakeup("10.000000000", "ping", "55", 1),
    sw(1, "10.000100000", "swapper/1", "0", "ping", "55"),
    runtime(1, "10.000500000", "ping", "55", "400000"),
    wakeup("10.000600000", "pong", "56", 1),
    sw(1, "10.000700000", "ping", "55", "pong", "56"),
    wakeup("10.000800000", "far", "70", 0),
    runtime(1, "10.001700000", "pong", "56", "1000000"),
    wakeup("10.001800000", "ping", "55", 1),
    sw(1, "10.002000000", "pong", "56", "ping", "55"),
    sw(0, "10.004800000", "swapper/0", "0", "far", "70"),
    runtime(1, "10.005000000", "ping", "55", "3000000"),
    sw(1, "10.005000000", "ping", "55", "swapper/1", "0"),
    wakeup("10.008000000", "pong", "56", 1),
    sw(1, "10.009000000", "swapper/1", "0", "pong", "56"),
};

}  // namespace

// The same lines are replayed once whole and then in pieces, and the pieces' sums must match the
// whole for each task.
TEST(SchedIntervalReplay, IntervalsAddUpToTheWholeRunWhereverTheyAreCut) {
  auto s = make_sched();
  size_t at = 0;
  auto whole = s.analyse_events(source(workload, at), std::nullopt);
  // The first cutting is a single interval. {1} cuts while ping waits for its CPU and {4} while
  // pong does. {6, 9} has far waiting through the entire second interval. The last leaves one line
  // to each interval after the first.
  const std::vector<std::vector<size_t>> cuttings = {{}, {1}, {4}, {6, 9}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}};
  for (const auto& cuts : cuttings) {
    std::string name = "cut before lines " + testing::PrintToString(cuts);
    struct sums {
      std::int64_t on = 0, off = 0, delay = 0, max_delay = 0;
      long long switches = 0, delays = 0;
    };
    // The key includes the name because the idle tasks of both CPUs share the id 0/0 and would
    // otherwise be added together.
    std::map<std::string, sums> got;
    for (const auto& rows : by_intervals(s, workload, cuts))
      for (const auto& t : rows) {
        auto& g = got[t.pid_tid + " " + t.comm];
        g.on += t.on_cpu;
        g.off += t.off_cpu;
        g.delay += t.delay;
        // The longest delay is combined as a maximum, not a sum. This matches the whole run only
        // if no delay is split at a cut.
        g.max_delay = std::max(g.max_delay, t.max_delay);
        g.switches += t.switches;
        // The sum over the buckets is the number of delays, so one lost or counted twice at a cut
        // shows even if the times agree.
        for (auto n : t.delay_hist) g.delays += static_cast<long long>(n);
      }
    ASSERT_EQ(got.size(), whole.size()) << name;
    for (const auto& t : whole) {
      auto& g = got[t.pid_tid + " " + t.comm];
      SCOPED_TRACE(name + ", task " + t.pid_tid + " " + t.comm);
      EXPECT_EQ(g.on, t.on_cpu);
      EXPECT_EQ(g.off, t.off_cpu);
      EXPECT_EQ(g.delay, t.delay);
      EXPECT_EQ(g.max_delay, t.max_delay);
      EXPECT_EQ(g.switches, t.switches);
      long long delays = 0;
      for (auto n : t.delay_hist) delays += static_cast<long long>(n);
      EXPECT_EQ(g.delays, delays);
    }
  }
}

// Each interval here holds a single line, so far's wait opens in the first, spans the second and
// closes in the third.
TEST(SchedIntervalReplay, ADelayOpenAtTheCutCountsWholeInTheIntervalWhereItEndsAndAQuietTaskHasNoRow) {
  auto s = make_sched();
  // "far" is woken in the first interval and runs in the third; the second names it nowhere.
  const std::vector<std::string> lines = {
      wakeup("10.000000000", "far", "70", 0),
      sw(1, "10.001000000", "swapper/1", "0", "ping", "55"),
      sw(0, "10.004000000", "swapper/0", "0", "far", "70"),
  };
  auto intervals = by_intervals(s, lines, {1, 2});
  ASSERT_EQ(intervals.size(), 3u);
  ASSERT_EQ(intervals[0].size(), 1u);
  EXPECT_EQ(intervals[0][0].comm, "far");
  // The wake-up alone gives far a row, but its delay stays 0 until the task gets a CPU.
  EXPECT_EQ(intervals[0][0].delay, 0);
  for (const auto& t : intervals[1]) EXPECT_NE(t.comm, "far") << "a task no event of the interval named";
  const task_info* far = nullptr;
  for (const auto& t : intervals[2])
    if (t.comm == "far") far = &t;
  // Stops the test here if far has no row, as the checks below read through the pointer.
  ASSERT_NE(far, nullptr);
  // From 10.000 s to 10.004 s, measured from the wake-up and not from the start of the third
  // interval.
  EXPECT_EQ(far->delay, 4'000'000);
  // Far is only switched in here, and that does not add to its switches.
  EXPECT_EQ(far->switches, 0);
  EXPECT_EQ(far->pid_tid, "70/70") << "the same task, labelled as before";
}
