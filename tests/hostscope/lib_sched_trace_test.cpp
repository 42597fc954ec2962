// The scheduler trace analysis: line reading, the thread table, the -p filter and the replay
// into task records, fed with literal `perf sched script` lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <set>
#include <sstream>

#include "kavel_hostscope/lib_sched.h"
#include "support/display_width.h"

namespace {

using task_info = lib_sched::task_info;

// Times are in milliseconds here while task_info holds integer nanoseconds, and the maps are the
// text that map_text makes, so an empty string means that no CPU or node was recorded. The tests
// fill this by position, so a new or moved field shifts the literals in every expected row.
struct row {
  std::string pid_tid, comm;
  double on_cpu, off_cpu, max_off_cpu;
  long long switches;
  double delay, max_delay;
  long long migrations;
  std::string cpu_map, numa_map;
};

double ms(std::int64_t ns) { return lib_sched::ms(ns); }

// Puts a whole row into one line, for failure messages and also as a comparison key: the filter
// test compares these strings, so a field left out here would go unchecked there.
std::string describe(const task_info& t) {
  std::ostringstream s;
  s << t.pid_tid << " " << t.comm << " on=" << ms(t.on_cpu) << " off=" << ms(t.off_cpu)
    << " maxoff=" << ms(t.max_off_cpu) << " sw=" << t.switches << " delay=" << ms(t.delay)
    << " maxdelay=" << ms(t.max_delay) << " mig=" << t.migrations << " cpus=" << lib_sched::map_text(t.cpu_map)
    << " nodes=" << lib_sched::map_text(t.numa_map);
  return s.str();
}

// Compares row by row in the given order, so the sort order of the analysis is part of what is
// checked. The listing is built first so that a wrong number of rows still shows which rows came
// out.
void expect_rows(const std::vector<task_info>& got, const std::vector<row>& want, const std::string& label) {
  std::string listing;
  for (const auto& t : got) listing += "\n  " + describe(t);
  // A fatal assertion leaves this helper only and the calling test goes on. It has to come before
  // the loop, which indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size()) << label << ": rows were" << listing;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    SCOPED_TRACE(label + ", row " + std::to_string(i) + ": " + describe(g));
    EXPECT_EQ(g.pid_tid, w.pid_tid);
    EXPECT_EQ(g.comm, w.comm);
    // The tolerance of 1e-9 ms is a millionth of a nanosecond. It absorbs the rounding of the
    // conversion to double, while a value wrong by a single nanosecond (1e-6 ms) still fails.
    EXPECT_NEAR(ms(g.on_cpu), w.on_cpu, 1e-9);
    EXPECT_NEAR(ms(g.off_cpu), w.off_cpu, 1e-9);
    EXPECT_NEAR(ms(g.max_off_cpu), w.max_off_cpu, 1e-9);
    EXPECT_EQ(g.switches, w.switches);
    EXPECT_NEAR(ms(g.delay), w.delay, 1e-9);
    EXPECT_NEAR(ms(g.max_delay), w.max_delay, 1e-9);
    EXPECT_EQ(g.migrations, w.migrations);
    EXPECT_EQ(lib_sched::map_text(g.cpu_map), w.cpu_map);
    EXPECT_EQ(lib_sched::map_text(g.numa_map), w.numa_map);
  }
}

// 16 CPUs, 2 threads per core, 2 nodes unless a test says otherwise.
lib_sched make_sched(int cpus = 16, int per_core = 2, int per_node = 8) {
  // The topology is set by hand so that node numbers follow from the arguments. threads_per_node
  // counts hardware threads, not cores: with 16, 2 and 8 a node has four cores and their eight
  // threads.
  lib_sched s({"kavel_hostscope"});
  s.num_thread = cpus;
  s.threads_per_core = per_core;
  s.threads_per_node = per_node;
  return s;
}

// Runs the whole analysis over lines held in memory. The analysis pulls its input through a
// callback, which is handed one line per call until it returns false.
std::vector<task_info> analyse(const lib_sched& s, const std::vector<std::string>& lines,
                               std::optional<std::string> pid = std::nullopt, size_t* unreadable = nullptr) {
  size_t i = 0;
  return s.analyse_trace(
      [&](std::string& line) {
        // The end of input is told by the return value, not by an empty line, because an empty
        // line is valid input that one of the tests feeds in. The index is tested before it is
        // used, so an empty vector ends at once.
        if (i == lines.size()) return false;
        line = lines[i++];
        return true;
      },
      pid, unreadable);
}

// TEST_SOURCE_DIR has to come from the build. A file that cannot be opened gives an empty vector
// and no error, so a test that depends on the content should check the number of lines first.
std::vector<std::string> fixture(const std::string& name) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/" + name);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Trace lines in the layout of `perf sched script -F pid,tid,cpu,time,event,trace --ns`.
std::string ctx(const std::string& pid_tid, int cpu, const std::string& time) {
  // The part before the bracket names the thread in whose context the line was printed, which need
  // not be the task the event is about. The text ends in "sched:" so that the callers can append
  // the tracepoint's name, giving for example "sched:sched_switch".
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%03d]", cpu);
  return pid_tid + " " + buf + " " + time + ": sched:";
}
std::string wakeup(const std::string& at, const std::string& time, const std::string& comm, const std::string& pid,
                   int target) {
  // Three digits with leading zeros, as in target_cpu=001. The context at is the waker, while comm
  // and pid name the task being woken, so such a line tells nothing about the process of the woken
  // thread.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", target);
  return ctx(at, target, time) + "sched_wakeup: comm=" + comm + " pid=" + pid + " prio=120 target_cpu=" + buf;
}
std::string sw(const std::string& at, int cpu, const std::string& time, const std::string& prev,
               const std::string& prev_pid, const std::string& next, const std::string& next_pid) {
  // The context is normally that of the leaving task, which makes the line evidence for that
  // task's process; for the entering task it tells no more than name and thread id. The leaving
  // task's state is S in every line made here.
  return ctx(at, cpu, time) + "sched_switch: prev_comm=" + prev + " prev_pid=" + prev_pid +
         " prev_prio=120 prev_state=S ==> next_comm=" + next + " next_pid=" + next_pid + " next_prio=120";
}
std::string runtime(const std::string& at, int cpu, const std::string& time, const std::string& comm,
                    const std::string& pid, const std::string& ns) {
  // The run time is passed as text and goes into the line unchanged, so a caller can choose its
  // digits freely. The process of the thread comes from at; the event itself carries just the
  // thread id in its pid field.
  return ctx(at, cpu, time) + "sched_stat_runtime: comm=" + comm + " pid=" + pid + " runtime=" + ns + " [ns]";
}
std::string fork_line(const std::string& at, const std::string& time, const std::string& pid,
                      const std::string& child) {
  // Both names are "app" whatever the tasks are called elsewhere in a trace, and the CPU is fixed
  // at 0. What a test can use from this line is the pair of ids.
  return ctx(at, 0, time) + "sched_process_fork: comm=app pid=" + pid + " child_comm=app child_pid=" + child;
}
std::string migrate(const std::string& at, const std::string& time, const std::string& comm, const std::string& pid,
                    int from, int to) {
  // The context CPU is the one the task moves away from. These CPU numbers are printed without
  // leading zeros, unlike target_cpu in a wake-up.
  return ctx(at, from, time) + "sched_migrate_task: comm=" + comm + " pid=" + pid +
         " prio=120 orig_cpu=" + std::to_string(from) + " dest_cpu=" + std::to_string(to);
}

// The server row can be checked by hand: 16.75 ms of the 17.00 ms off the CPU is the longest
// stretch and 0.25 ms the rest, and of 1.25 ms delay the longest part is 1.00 ms. CPU 3 is on node
// 0 and CPU 5 on node 1 with the default topology. Both idle tasks have no time on the CPU, so
// they keep their order of creation.
TEST(SchedTraceReplay, WorkedExampleGivesThreeRowsInOnCpuOrder) {
  auto s = make_sched();
  auto lines = fixture("worked_example.trace");
  // Stops here when the fixture is missing or was cut short, which would otherwise show up as a
  // puzzling difference in the rows.
  ASSERT_EQ(lines.size(), 8u);
  // server (302) was forked by 301, but its own line E4 says it is process 302.
  expect_rows(analyse(s, lines),
              {{"302/302", "server", 4.00, 17.00, 16.75, 1, 1.25, 1.00, 1, "3->5", "0->1"},
               {"0/0", "swapper/3", 0, 4.00, 4.00, 1, 0, 0, 0, "", ""},
               {"0/0", "swapper/5", 0, 0, 0, 1, 0, 0, 0, "", ""}},
              "no -p");
  // -p 301 keeps the child that 301 forked, with the same values.
  expect_rows(analyse(s, lines, "301"), {{"302/302", "server", 4.00, 17.00, 16.75, 1, 1.25, 1.00, 1, "3->5", "0->1"}},
              "-p 301");
}

// Fixes the layout to the character: ids and names start at the left of their column, numbers end
// at its right, and a row with empty maps stops after the migration count without trailing blanks.
// The average delay is the total over the switches, here 1.25 / 1. The literals are broken for
// line length, so the newlines are where \n stands.
TEST(SchedTraceReplay, WorkedExampleTable) {
  auto s = make_sched();
  std::string table = lib_sched::render_process_table(analyse(s, fixture("worked_example.trace")));
  EXPECT_EQ(table,
            "pid/tid  command    on-cpu  off-cpu  max off-cpu  switch  delay  max delay  avg-delay  migration  cpu-map "
            " numa-map\n"
            "-------  ---------  ------  -------  -----------  ------  -----  ---------  ---------  ---------  ------- "
            " --------\n"
            "302/302  server       4.00    17.00        16.75       1   1.25       1.00       1.25          1  3->5    "
            " 0->1\n"
            "0/0      swapper/3    0.00     4.00         4.00       1   0.00       0.00       0.00          0\n"
            "0/0      swapper/5    0.00     0.00         0.00       1   0.00       0.00       0.00          0\n");
}

// The run times of 1, 2 and 3 ms make the order of the rows certain: 600, then 502, then 501, then
// the idle task with none. Every task with a row leaves the CPU once, hence one switch each.
// Process 500 itself has no row, since a fork line alone creates none.
TEST(SchedTraceReplay, PidFilterCases) {
  // Process 500 with threads 501 and 502 (known from fork lines); an unrelated task 600.
  std::vector<std::string> base = {
      fork_line("500/500", "10.0", "500", "501"),
      fork_line("500/500", "10.0", "500", "502"),
      wakeup("600/600", "10.100000000", "app", "501", 1),
      sw("0/0", 1, "10.100100000", "swapper/1", "0", "app", "501"),
      runtime("500/501", 1, "10.101100000", "app", "501", "1000000"),
      sw("500/501", 1, "10.101100000", "app", "501", "app", "502"),
      runtime("500/502", 1, "10.103100000", "app", "502", "2000000"),
      sw("500/502", 1, "10.103100000", "app", "502", "other", "600"),
      runtime("600/600", 1, "10.106100000", "other", "600", "3000000"),
      sw("600/600", 1, "10.106100000", "other", "600", "swapper/1", "0"),
  };
  struct Case {
    const char* name;
    std::optional<std::string> pid;
    std::vector<std::pair<std::string, long long>> rows;  // comm/tid label -> switches
  } cases[] = {
      {"no filter keeps every task",
       std::nullopt,
       {{"600/600 other", 1}, {"500/502 app", 1}, {"500/501 app", 1}, {"0/0 swapper/1", 1}}},
      {"thread id keeps that thread", "502", {{"500/502 app", 1}}},
      {"process id keeps its threads", "500", {{"500/502 app", 1}, {"500/501 app", 1}}},
      {"unknown id keeps nothing", "999", {}},
      {"an item with a blank matches nothing", "600, 502", {{"600/600 other", 1}}},
      {"several items", "600,501", {{"600/600 other", 1}, {"500/501 app", 1}}},
  };
  // Two CPUs without SMT that share one node. Many tests use this smallest topology where nodes do
  // not matter, and a node map can then hold nothing but 0.
  auto s = make_sched(2, 1, 2);
  for (const auto& c : cases) {
    auto got = analyse(s, base, c.pid);
    std::vector<std::pair<std::string, long long>> labels;
    // Label and switch count are enough to tell which rows the filter kept and whether the
    // switches on lines shared with a dropped task were still counted.
    for (const auto& t : got) labels.push_back({t.pid_tid + " " + t.comm, t.switches});
    EXPECT_EQ(labels, c.rows) << c.name;
  }
}

// The unfiltered run serves as the reference, so the test holds whatever the values are. A switch
// line concerns two tasks, and a filter that stopped at the first one matching would lose a delay
// or a switch of the other; that is why the same two ids are given in both orders.
TEST(SchedTraceReplay, FilterNarrowsTheTableAndNeverChangesARow) {
  // Threads a (701) and b (702) of process 700 hand the CPU to each other; c (703), forked by
  // 700 as a process of its own, and an unrelated task 900 run beside them.
  std::vector<std::string> lines = {
      fork_line("700/700", "4.900000000", "700", "703"),
      wakeup("700/701", "5.000000000", "b", "702", 0),
      sw("700/701", 0, "5.000500000", "a", "701", "b", "702"),
      runtime("700/702", 0, "5.001500000", "b", "702", "1000000"),
      wakeup("700/702", "5.001500000", "a", "701", 0),
      sw("700/702", 0, "5.002000000", "b", "702", "a", "701"),
      wakeup("900/900", "5.002000000", "c", "703", 1),
      sw("0/0", 1, "5.002700000", "swapper/1", "0", "c", "703"),
      sw("703/703", 1, "5.003000000", "c", "703", "other", "900"),
      sw("700/701", 0, "5.004000000", "a", "701", "b", "702"),
  };
  auto s = make_sched(2, 1, 2);
  auto all = analyse(s, lines);
  // Picks rows out of a result without changing their order, so the comparison below also demands
  // that the filter keeps the order of the unfiltered rows.
  auto rows_of = [&](const std::vector<task_info>& tasks, const std::set<std::string>& tids) {
    std::vector<std::string> out;
    for (const auto& t : tasks)
      if (tids.contains(t.tid)) out.push_back(describe(t));
    return out;
  };
  auto process_700 = rows_of(all, {"701", "702", "703"});
  // Makes sure that the reference holds all three threads. Without it, a trace that gave no rows
  // would let each comparison below pass as empty against empty.
  ASSERT_EQ(process_700.size(), 3u);
  struct Case {
    const char* name;
    std::string pid;
    std::set<std::string> tids;
  } cases[] = {
      {"leaving task's item first", "701,702", {"701", "702"}},
      {"entering task's item first", "702,701", {"701", "702"}},
      {"the process keeps its threads and the process it forked", "700", {"701", "702", "703"}},
      {"the forked process alone, under its own pid", "703", {"703"}},
  };
  for (const auto& c : cases) {
    auto got = analyse(s, lines, c.pid);
    std::vector<std::string> described;
    for (const auto& t : got) described.push_back(describe(t));
    EXPECT_EQ(described, rows_of(all, c.tids)) << c.name;
  }
  // The values the filter must keep: b waited 0.5 ms for its first run, a 0.5 ms.
  for (const auto& t : all) {
    // Thread b is woken at 5.0000 and runs at 5.0005, thread a is woken at 5.0015 and runs at
    // 5.0020. When b comes back at 5.0040 no wake-up went before, so that entry adds nothing and
    // its total stays at 500,000 ns.
    if (t.tid == "701" || t.tid == "702") {
      EXPECT_EQ(t.delay, 500'000) << describe(t);
    } else if (t.tid == "703") {
      EXPECT_EQ(t.pid_tid, "703/703") << "a forked process is labelled by its own lines";
    }
  }
}

// The label has three sources in falling rank. In the first case the wake-up creates the row while
// the process is still unknown, and the thread's own line comes later, so a label fixed when the
// row is created would be wrong.
TEST(SchedTraceReplay, LabelComesFromTheThreadsOwnLinesThenItsForkThenItsId) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string label;  // of thread 801
  } cases[] = {
      {"woken by another process before its own first line",
       {wakeup("1/1", "2.000000000", "worker", "801", 0), runtime("800/801", 0, "2.001000000", "worker", "801", "5")},
       "800/801"},
      {"a forked process is its own, not its parent's",
       {fork_line("800/800", "2.000000000", "800", "801"), runtime("801/801", 0, "2.001000000", "worker", "801", "5")},
       "801/801"},
      {"only a fork line: the process that forked it",
       {fork_line("800/800", "2.000000000", "800", "801"), wakeup("800/800", "2.001000000", "worker", "801", 0)},
       "800/801"},
      {"nothing but a wake-up: the thread id twice", {wakeup("1/1", "2.000000000", "worker", "801", 0)}, "801/801"},
  };
  auto s = make_sched(2, 1, 2);
  for (const auto& c : cases) {
    auto got = analyse(s, c.lines);
    // Searched by thread id rather than taken by position, so that the test does not depend on how
    // many other rows a case yields.
    auto it = std::find_if(got.begin(), got.end(), [](const task_info& t) { return t.tid == "801"; });
    // Fatal, because the next line reads through the iterator.
    ASSERT_NE(it, got.end()) << c.name;
    EXPECT_EQ(it->pid_tid, c.label) << c.name;
  }
}

TEST(SchedTraceReplay, EachThreadKeepsTheProcessOfItsFirstOwnLineAsTheThreadTableGrows) {
  // Thousands of threads with ids of 2 to 4, 7 and 13 digits, each after one that differs
  // from it in its last digits only, each first seen in its own context between lines of
  // one busy thread (two contexts taking turns, as on a CPU), then once more in another
  // process's name: every label must name the process of the thread's first own line,
  // however often the table has grown.
  std::vector<std::string> lines;
  std::vector<std::string> ids;
  // The bases give 10 to 1009, 1000000 to 1000999 and 1000000000000 to 1000000000999. None of them
  // is 7, which is kept for the busy thread.
  for (long long base : {10LL, 1000000LL, 1000000000000LL})
    for (long long i = 0; i < 1000; ++i) ids.push_back(std::to_string(base + i));
  // Derives the process from the first half of the id's digits, so the expected label can be
  // worked out again from the id alone: "10" belongs to process 51 and "1000999" to 5100. Each
  // result starts with 5, so it cannot be mistaken for the process 9 of the contradicting line.
  auto process_of = [](const std::string& id) { return "5" + id.substr(0, id.size() / 2); };
  for (const auto& id : ids) {
    lines.push_back(runtime(process_of(id) + "/" + id, 0, "1.000000000", "worker", id, "1000"));
    lines.push_back(runtime("7/7", 0, "1.000000000", "busy", "7", "1000"));
    // A later line of the same thread under another process. It must not replace the entry made
    // two lines earlier, or the label would start with 9.
    lines.push_back(runtime("9/" + id, 0, "1.000000000", "worker", id, "1000"));
  }
  auto rows = analyse(make_sched(2, 1, 2), lines);
  // One row for every id and one for the busy thread 7. A lookup that confused two similar ids
  // would give fewer rows, one that failed to find an existing entry would give more.
  ASSERT_EQ(rows.size(), ids.size() + 1);
  for (const auto& t : rows)
    EXPECT_EQ(t.pid_tid, t.tid == "7" ? "7/7" : process_of(t.tid) + "/" + t.tid) << "thread " << t.tid;
}

// Equal run times must keep the order in which the tasks were created, so the sort has to be
// stable. In "ties among moves" tasks 1, 2 and 5 have 3 ms each and stay in that order, followed
// by task 4 with 2 ms, task 0 with 1 ms and task 3 with none.
TEST(SchedTraceReplay, RowsGoByOnCpuTimeLargestFirstAndEqualOnesInOrderOfCreation) {
  // Tasks t0, t1, ... are created in that order, each by one run-time line of the given
  // milliseconds; the rows come in the order given as task numbers.
  struct order_case {
    const char* name;
    std::vector<int> run_ms;
    std::vector<int> rows;
  } cases[] = {
      {"already in order", {5, 4, 3}, {0, 1, 2}},
      {"reversed", {1, 2, 3, 4}, {3, 2, 1, 0}},
      {"all equal", {2, 2, 2}, {0, 1, 2}},
      {"ties among moves", {1, 3, 3, 0, 2, 3}, {1, 2, 5, 4, 0, 3}},
      {"two separate swaps", {1, 2, 3, 4, 0}, {3, 2, 1, 0, 4}},
      {"one task", {7}, {0}},
  };
  auto s = make_sched(2, 1, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.run_ms.size(); ++i) {
      std::string tid = std::to_string(100 + i);
      // Six zeros turn milliseconds into the nanoseconds of a trace line, so 3 becomes 3000000.
      // For 0 the text is 0000000, which must still be read as a valid run time and create a row.
      lines.push_back(runtime(tid + "/" + tid, 0, "1.000000000", "t" + std::to_string(i), tid,
                              std::to_string(c.run_ms[i]) + "000000"));
    }
    std::vector<std::string> got;
    for (const auto& t : analyse(s, lines)) got.push_back(t.comm);
    std::vector<std::string> want;
    for (int i : c.rows) want.push_back("t" + std::to_string(i));
    EXPECT_EQ(got, want);
  }
}

// The idle task leaves at 1.000 and returns at 1.002, which gives 2 ms off the CPU. The app leaves
// on the last line and never returns, so that stretch stays open and counts for nothing. Neither
// has run time, because switches alone do not add any, and so the order of creation decides.
TEST(SchedTraceReplay, IdleTasksHaveRowsOnlyWithoutFilter) {
  std::vector<std::string> lines = {
      sw("0/0", 0, "1.000000000", "swapper/0", "0", "app", "42"),
      sw("42/42", 0, "1.002000000", "app", "42", "swapper/0", "0"),
  };
  auto s = make_sched(2, 1, 2);
  expect_rows(analyse(s, lines),
              {{"0/0", "swapper/0", 0, 2.0, 2.0, 1, 0, 0, 0, "", ""}, {"42/42", "app", 0, 0, 0, 1, 0, 0, 0, "", ""}},
              "no -p");
  expect_rows(analyse(s, lines, "42"), {{"42/42", "app", 0, 0, 0, 1, 0, 0, 0, "", ""}}, "-p 42");
}

// Rows are kept per name and thread id together, so a rename starts a second row, while the label
// belongs to the thread and is the same for both. The launcher row has CPU 0 in its map from the
// wake-up's target; the worker row has empty maps, as a run-time line records no CPU.
TEST(SchedTraceReplay, RenamedTaskHasTwoRowsUnderOneLabel) {
  // Thread 801 is woken as "launcher" before anything tells its process; a fork line then
  // maps it to 800, and it runs on as "worker", in its own context of process 800.
  std::vector<std::string> lines = {
      wakeup("1/1", "2.000000000", "launcher", "801", 0),
      fork_line("800/800", "2.000500000", "800", "801"),
      runtime("800/801", 0, "2.001000000", "worker", "801", "3000000"),
  };
  auto s = make_sched(2, 1, 2);
  expect_rows(
      analyse(s, lines),
      {{"800/801", "worker", 3.0, 0, 0, 0, 0, 0, 0, "", ""}, {"800/801", "launcher", 0, 0, 0, 0, 0, 0, 0, "0", "0"}},
      "rename");
}

TEST(SchedTraceReplay, ManyTasksKeepOneRowPerNameAndThreadAsTheTableGrows) {
  // Thousands of keys that differ only in their name or only in their id, some of lengths
  // that share every byte but the last, each given its own run time: every row must keep
  // its own sum however often the lookup table has grown meanwhile.
  std::vector<std::string> lines;
  const std::vector<std::string> names = {"w", "w0", "worker-0000000", "worker-00000000", "worker-000000001"};
  const int threads = 1500;
  // The first round creates the rows while the table grows, the second has to find every one of
  // them again in the grown table. A lookup that missed one would add a second row or leave half
  // the sum behind.
  for (int round = 0; round < 2; ++round)
    for (int tid = 1000; tid < 1000 + threads; ++tid)
      for (size_t n = 0; n < names.size(); ++n)
        lines.push_back(runtime("1/" + std::to_string(tid), 0, "1.000000000", names[n], std::to_string(tid),
                                std::to_string(1000 * (tid - 999) + static_cast<int>(n))));
  auto rows = analyse(make_sched(2, 1, 2), lines);
  ASSERT_EQ(rows.size(), names.size() * threads);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& t : rows) {
    // emplace reports false for a pair that is already there, so a key that was given two rows is
    // caught by name before its sum is looked at.
    ASSERT_TRUE(seen.emplace(t.comm, t.tid).second) << t.comm << "/" << t.tid << " twice";
    size_t n = static_cast<size_t>(std::find(names.begin(), names.end(), t.comm) - names.begin());
    ASSERT_LT(n, names.size()) << t.comm;
    // The index of the name is the last digit of the run time, which makes the sum unique to its
    // key. Thread 1000 as "w" gets 1000 ns twice, so 2000; thread 2499 with the last name gets
    // 1,500,004 twice, so 3,000,008.
    EXPECT_EQ(t.on_cpu, 2 * (1000 * (std::stoll(t.tid) - 999) + static_cast<long long>(n))) << t.comm << "/" << t.tid;
  }
}

TEST(SchedTraceReplay, SwitchLeftByOwnToolsStillPutsTheEnteringTaskOnTheCpu) {
  // app (900) sleeps at 3.000, is woken at 3.010 and put on the CPU by a switch away from
  // the recorder or the program at 3.012: its 2 ms delay and 12 ms off the CPU count; the
  // leaving task gets no row.
  for (std::string own : {"perf", "perf-exec", "kavel_hostscope"}) {
    std::vector<std::string> lines = {
        sw("900/900", 0, "3.000000000", "app", "900", "swapper/0", "0"),
        wakeup("1/1", "3.010000000", "app", "900", 0),
        sw("77/77", 0, "3.012000000", own, "77", "app", "900"),
        sw("900/900", 0, "3.015000000", "app", "900", own, "77"),
    };
    auto s = make_sched(2, 1, 2);
    auto got = analyse(s, lines);
    // The two rows are the app and swapper/0, which has one as the task entering on the first
    // line. A third would be the recorder or the program.
    ASSERT_EQ(got.size(), 2u) << own;
    // Chosen by name because neither row has any run time, so the position depends on the order of
    // creation, which is not the point here.
    const auto& app = got[0].comm == "app" ? got[0] : got[1];
    EXPECT_EQ(app.delay, 2'000'000) << own;
    EXPECT_EQ(app.off_cpu, 12'000'000) << own;
    // The app leaves at 3.000 and again at 3.015. The second switch counts although the task
    // entering is one that gets no row.
    EXPECT_EQ(app.switches, 2) << own << ": a switch to the program's task still counts";
    for (const auto& t : got) EXPECT_NE(t.comm, own);
  }
}

// The app was not seen leaving before its first run, so its time off the CPU starts at the
// wake-up: 1,501 - 1 = 1,500 ns. It then leaves at 987654.1, where the short fraction means
// 100,000,000 ns and not 1 ns, and is back 3,500 ns later.
TEST(SchedTraceReplay, TimesAreExactNanosecondDifferences) {
  // Time stamps far from zero, where a difference of seconds in floating point is off by
  // parts of a nanosecond; and nine digits or fewer of fraction.
  std::vector<std::string> lines = {
      wakeup("1/1", "987654.000000001", "app", "55", 1),
      sw("0/0", 1, "987654.000001501", "swapper/1", "0", "app", "55"),
      sw("55/55", 1, "987654.1", "app", "55", "swapper/1", "0"),
      wakeup("1/1", "987654.100000000", "app", "55", 1),
      sw("0/0", 1, "987654.100003500", "swapper/1", "0", "app", "55"),
  };
  auto s = make_sched(2, 1, 2);
  auto got = analyse(s, lines, "55");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].delay, 1'500 + 3'500);
  EXPECT_EQ(got[0].max_delay, 3'500);
  EXPECT_EQ(got[0].off_cpu, 1'500 + 3'500);
  // 1,500 ns is 2 us (bucket 2 -> 3), 3,500 ns is 4 us (bucket 4 -> 7).
  EXPECT_EQ(got[0].delay_hist[1], 1u);
  // Both delays are rounded to whole microseconds before the bucket is chosen. Cutting off the
  // fraction instead would give 1 and 3 us and put both delays one bucket too low.
  EXPECT_EQ(got[0].delay_hist[2], 1u);
}

// Measured from the first wake-up the delay would be 4 ms; from the second, at 4.003, it is 1 ms,
// and the time off the CPU follows it. Two wake-ups on CPU 1 leave a single 1 in the map, and
// there is no switch because the app is never seen leaving.
TEST(SchedTraceReplay, RepeatedWakeUpCountsFromTheLastOne) {
  std::vector<std::string> lines = {
      wakeup("1/1", "4.000000000", "app", "55", 1),
      wakeup("1/1", "4.003000000", "app", "55", 1),
      sw("0/0", 1, "4.004000000", "swapper/1", "0", "app", "55"),
  };
  auto s = make_sched(2, 1, 2);
  auto got = analyse(s, lines, "55");
  expect_rows(got, {{"55/55", "app", 0, 1.0, 1.0, 0, 1.0, 1.0, 0, "1", "0"}}, "two wake-ups");
}

// Tells lines to be passed over from lines that are damaged. Tool messages, empty lines and
// tracepoints that the analysis does not use must neither create a row nor be counted. The last
// line even has a good header and a known event name, but what follows the name is a message.
TEST(SchedTraceReplay, LinesThatCarryNoEvent) {
  std::vector<std::string> lines = {
      "'trace' not valid for hardware events. Ignoring.",
      "Warning: some message of the tool",
      "",
      ctx("60/60", 0, "6.000000000") + "sched_stat_iowait: comm=disk pid=60 delay=1000 [ns]",
      ctx("60/60", 0, "6.000000000") + "sched_kthread_stop: comm=kworker pid=61",
      "60/60 [000] 6.000000000: sched:sched_wakeup_new not found. Ignoring.",
  };
  auto s = make_sched(2, 1, 2);
  // Starts at a value that cannot be right, so the check for 0 also shows that the analysis writes
  // the counter.
  size_t unreadable = 99;
  EXPECT_TRUE(analyse(s, lines, std::nullopt, &unreadable).empty());
  EXPECT_EQ(unreadable, 0u);
}

// The delay field of these events is not scheduler delay and must not reach the delay column, so
// both rows are all zero. They exist so that a task seen only waiting or sleeping is still listed.
TEST(SchedTraceReplay, WaitAndSleepEventsCreateARecordOnly) {
  std::vector<std::string> lines = {
      ctx("61/61", 0, "6.000000000") + "sched_stat_sleep: comm=idler pid=61 delay=1000 [ns]",
      ctx("62/62", 0, "6.000000000") + "sched_stat_wait: comm=waiter pid=62 delay=1000 [ns]",
  };
  auto s = make_sched(2, 1, 2);
  expect_rows(analyse(s, lines),
              {{"61/61", "idler", 0, 0, 0, 0, 0, 0, 0, "", ""}, {"62/62", "waiter", 0, 0, 0, 0, 0, 0, 0, "", ""}},
              "wait and sleep");
}

// A path does not repeat the place where it already is. The moves 3 to 11 and 11 to 12 give three
// CPUs, not four, and as 3 and 11 are both on node 0 the node path is just 0->1. A move from 5 to
// 5 records the place but is no migration.
TEST(SchedTraceReplay, MigrationsAndNodes) {
  struct Case {
    const char* name;
    int cpus, per_core, per_node;
    std::vector<std::pair<int, int>> moves;
    std::string cpu_map, numa_map;
    long long migrations;
  } cases[] = {
      {"equal source and destination only fills the maps", 16, 2, 8, {{5, 5}}, "5", "1", 0},
      {"SMT siblings share the node of their core", 16, 2, 8, {{3, 11}, {11, 12}}, "3->11->12", "0->1", 2},
      {"without SMT nodes are consecutive", 8, 1, 4, {{0, 3}, {3, 4}, {4, 0}}, "0->3->4->0", "0->1->0", 3},
      {"more nodes than CPUs puts everything on node 0", 2, 1, 0, {{0, 1}}, "0->1", "0", 1},
  };
  for (const auto& c : cases) {
    auto s = make_sched(c.cpus, c.per_core, c.per_node);
    std::vector<std::string> lines;
    // All moves have the same time stamp, so the path has to follow the order of the lines.
    for (auto [from, to] : c.moves) lines.push_back(migrate("1/1", "7.0", "mover", "70", from, to));
    auto got = analyse(s, lines);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(lib_sched::map_text(got[0].cpu_map), c.cpu_map) << c.name;
    EXPECT_EQ(lib_sched::map_text(got[0].numa_map), c.numa_map) << c.name;
    EXPECT_EQ(got[0].migrations, c.migrations) << c.name;
  }
}

// With SMT the CPUs are numbered through all cores first and then through their second threads, so
// CPU 8 is the sibling of CPU 0. A node of 8 threads has 4 cores: CPU 13 is on core 13 - 8 = 5 and
// therefore on node 1. Without SMT the nodes are plain blocks of four CPUs.
TEST(SchedTraceReplay, NodeOfEachCpu) {
  auto smt = make_sched(16, 2, 8);
  std::vector<int> smt_nodes;
  for (int cpu = 0; cpu < 16; ++cpu) smt_nodes.push_back(smt.get_node_id(cpu));
  EXPECT_THAT(smt_nodes, testing::ElementsAre(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1));
  auto plain = make_sched(8, 1, 4);
  std::vector<int> plain_nodes;
  for (int cpu = 0; cpu < 8; ++cpu) plain_nodes.push_back(plain.get_node_id(cpu));
  EXPECT_THAT(plain_nodes, testing::ElementsAre(0, 0, 0, 0, 1, 1, 1, 1));
}

// Each case gives one line and the full record expected from it. Names hold the hardest part: in
// "comm=w pid=7 prio=3 pid=40 prio=120" the name reaches up to the last pid, so the task is 40 and
// "w pid=7 prio=3" is what it is called.
TEST(SchedTraceParse, EventLinesOfEachKind) {
  using kind = lib_sched::trace_kind;
  struct Case {
    const char* name;
    std::string line;
    kind type;
    // For a switch this is the task that leaves the CPU; the one that enters is in next_comm and
    // next_tid.
    std::string comm, tid;
    // The literals put a quote between the seconds and nine digits of nanoseconds: 325.624951751
    // becomes 325'624951751, and the short 2.5 becomes 2'500'000'000.
    std::int64_t timestamp;  // ns
    // A wake-up has one CPU, its target, and that is kept in orig_cpu; dest_cpu is used by
    // migrations. Leading zeros do not make a number octal: target_cpu=011 is CPU 11, not 9.
    long orig_cpu = 0, dest_cpu = 0;
    std::int64_t runtime = 0;
    // Left empty by the cases that are not switches, so these also check that no text of the line
    // strays into the fields of the entering task.
    std::string next_comm = "", next_tid = "";
  } cases[] = {
      {"waking as printed by perf",
       " 6998/6998  [000]   325.624951751:       sched:sched_waking: comm=migration/0 pid=18 prio=0 target_cpu=000",
       kind::wakeup, "migration/0", "18", 325'624951751, 0},
      {"wakeup_new", "1/1 [001] 2.5: sched:sched_wakeup_new: comm=bash pid=7 prio=120 target_cpu=011", kind::wakeup,
       "bash", "7", 2'500'000'000, 11},
      {"run time without vruntime",
       " 6998/6998  [000]   325.624945169: sched:sched_stat_runtime: comm=perf pid=6998 runtime=42761 [ns]",
       kind::runtime, "perf", "6998", 325'624945169, 0, 0, 42761},
      {"run time with vruntime",
       "302/302 [003] 100.004250000: sched:sched_stat_runtime: comm=server pid=302 runtime=4000000 [ns] "
       "vruntime=90000000 [ns]",
       kind::runtime, "server", "302", 100'004250000, 0, 0, 4000000},
      {"switch",
       "   18/18    [000]   325.624993300:       sched:sched_switch: prev_comm=migration/0 prev_pid=18 prev_prio=0 "
       "prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120",
       kind::context_switch, "migration/0", "18", 325'624993300, 0, 0, 0, "swapper/0", "0"},
      {"switch between names with blanks",
       "5/5 [000] 1.0: sched:sched_switch: prev_comm=Web Content prev_pid=5 prev_prio=120 prev_state=R ==> "
       "next_comm=VM Thread next_pid=9 next_prio=120",
       kind::context_switch, "Web Content", "5", 1'000000000, 0, 0, 0, "VM Thread", "9"},
      {"migration",
       "18/18 [000] 325.624966178: sched:sched_migrate_task: comm=perf pid=6998 prio=120 orig_cpu=0 dest_cpu=1",
       kind::migration, "perf", "6998", 325'624966178, 0, 1},
      {"a field the template does not name joins its neighbour",
       "1/1 [000] 1.0: sched:sched_wakeup: comm=a pid=3 prio=120 success=1 target_cpu=002", kind::wakeup, "a", "3",
       1'000000000, 2},
      {"sleep", "1/1 [000] 1.0: sched:sched_stat_sleep: comm=a pid=3 delay=5 [ns]", kind::wait, "a", "3",
       1'000'000'000},
      {"a task named like another kind leaves the kind to the tracepoint's name",
       "1/1 [000] 1.0: sched:sched_stat_sleep: comm=sched_stat_runtime pid=3 delay=5 [ns]", kind::wait,
       "sched_stat_runtime", "3", 1'000'000'000},
      {"a task named like the wake-up kind",
       "1/1 [000] 1.0: sched:sched_switch: prev_comm=sched_wak prev_pid=4 prev_prio=120 prev_state=S ==> "
       "next_comm=Ignoring. next_pid=5 next_prio=120",
       kind::context_switch, "sched_wak", "4", 1'000000000, 0, 0, 0, "Ignoring.", "5"},
      {"the largest CPU number the kernel prints",
       "1/1 [000] 1.0: sched:sched_wakeup: comm=a pid=3 prio=120 target_cpu=2147483647", kind::wakeup, "a", "3",
       1'000000000, 2147483647},
      // A name is free text that may look like the fields after it: they are read from the
      // right, where the kernel wrote them.
      {"waking of a task whose name holds a pid and prio",
       "1/1 [000] 1.0: sched:sched_waking: comm=w pid=7 prio=3 pid=40 prio=120 target_cpu=001", kind::wakeup,
       "w pid=7 prio=3", "40", 1'000000000, 1},
      {"run time of a task whose name holds a pid and run time",
       "1/1 [000] 1.0: sched:sched_stat_runtime: comm=w pid=7 runtime=9 pid=40 runtime=5 [ns] vruntime=1 [ns]",
       kind::runtime, "w pid=7 runtime=9", "40", 1'000000000, 0, 0, 5},
      {"switch from a task whose name holds the next task's fields",
       "1/1 [000] 1.0: sched:sched_switch: prev_comm=x next_pid=1 y prev_pid=41 prev_prio=120 prev_state=S ==> "
       "next_comm=b next_pid=42 next_prio=120",
       kind::context_switch, "x next_pid=1 y", "41", 1'000000000, 0, 0, 0, "b", "42"},
      {"switch to a task whose name holds the next task's fields",
       "1/1 [000] 1.0: sched:sched_switch: prev_comm=b prev_pid=42 prev_prio=120 prev_state=R ==> "
       "next_comm=x next_pid=1 y next_pid=41 next_prio=120",
       kind::context_switch, "b", "42", 1'000000000, 0, 0, 0, "x next_pid=1 y", "41"},
      {"switch between two such names",
       "1/1 [000] 1.0: sched:sched_switch: prev_comm=p prev_pid=1 q prev_pid=43 prev_prio=120 prev_state=R ==> "
       "next_comm=x next_pid=1 y next_pid=41 next_prio=120",
       kind::context_switch, "p prev_pid=1 q", "43", 1'000000000, 0, 0, 0, "x next_pid=1 y", "41"},
      {"migration of a task whose name holds a pid and CPUs",
       "1/1 [000] 1.0: sched:sched_migrate_task: comm=m pid=7 orig_cpu=5 pid=44 prio=120 orig_cpu=0 dest_cpu=1",
       kind::migration, "m pid=7 orig_cpu=5", "44", 1'000000000, 0, 1},
      {"sleep of a task whose name holds a pid",
       "1/1 [000] 1.0: sched:sched_stat_sleep: comm=s pid=7 delay=1 pid=45 delay=5 [ns]", kind::wait, "s pid=7 delay=1",
       "45", 1'000'000'000},
  };
  for (const auto& c : cases) {
    // New tables for every case, so no thread learned from one line can influence the next.
    lib_sched::thread_tables tids;
    // Set to true beforehand so that the check below proves the parser clears it for a good line,
    // rather than merely leaving it alone.
    bool unreadable = true;
    auto rec = lib_sched::parse_sched_trace(c.line, tids, &unreadable);
    if (c.type == kind::none) {
      EXPECT_FALSE(rec) << c.name;
      continue;
    }
    // Ends the test before an empty result is read through.
    ASSERT_TRUE(rec) << c.name;
    EXPECT_FALSE(unreadable) << c.name;
    EXPECT_EQ(rec->type, c.type) << c.name;
    EXPECT_EQ(rec->comm, c.comm) << c.name;
    EXPECT_EQ(rec->tid, c.tid) << c.name;
    EXPECT_EQ(rec->timestamp, c.timestamp) << c.name;
    EXPECT_EQ(rec->orig_cpu, c.orig_cpu) << c.name;
    EXPECT_EQ(rec->dest_cpu, c.dest_cpu) << c.name;
    EXPECT_EQ(rec->runtime, c.runtime) << c.name;
    EXPECT_EQ(rec->next_comm, c.next_comm) << c.name;
    EXPECT_EQ(rec->next_tid, c.next_tid) << c.name;
  }
}

// Uses read_dump_line, which hands out the fork itself as a record; parse_sched_trace returns
// nothing for a fork and puts it into the thread tables instead. Taking the first match would give
// parent 1 and child 9, where the real ones are 50 and 51.
TEST(SchedTraceParse, AForkOfTasksWhoseNamesHoldItsFieldsNamesTheRealIds) {
  auto rec = lib_sched::read_dump_line(
      "1/1 [000] 1.0: sched:sched_process_fork: comm=a pid=1 b pid=50 child_comm=c child_pid=9 d child_pid=51");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->type, lib_sched::trace_kind::fork);
  EXPECT_EQ(rec->comm, "a pid=1 b");
  EXPECT_EQ(rec->tid, "50");
  EXPECT_EQ(rec->child_tid, "51");
}

// The names imitate each part that the reader looks for: a kind, the end of a tool message, the
// tracepoint prefix and the colon with the field after it. A search over the whole line instead of
// the place where the kernel writes that part would drop or misread these lines.
TEST(SchedTraceReplay, TasksNamedLikeEventKindsOrMessagesKeepTheirTimes) {
  // Any user can give a task these names; its lines must count like everyone else's.
  for (std::string name : {"sched_wak", "sched_switch", "Ignoring.", "sched:x", "a: comm=b"}) {
    std::vector<std::string> lines = {
        runtime("9/9", 0, "1.000000000", name, "9", "2000000"),
        sw("9/9", 0, "1.000000000", name, "9", "idle", "10"),
    };
    auto s = make_sched(2, 1, 2);
    size_t unreadable = 99;
    auto got = analyse(s, lines, std::nullopt, &unreadable);
    EXPECT_EQ(unreadable, 0u) << name;
    // The second row is the task "idle" that enters on the switch. It has no run time, so the
    // named task with its 2 ms comes first.
    ASSERT_EQ(got.size(), 2u) << name;
    EXPECT_EQ(got[0].comm, name);
    EXPECT_EQ(got[0].on_cpu, 2'000'000) << name;
    EXPECT_EQ(got[0].switches, 1) << name;
  }
}

TEST(SchedTraceReplay, NodeOfAFarCpuNeitherWrapsNorOverflows) {
  // A trace from a larger host names CPUs this one does not have; the node stays a count.
  struct Case {
    // In the second case a node has fewer threads than a core, so the number of cores per node
    // comes to 0 in integer division. The calculation must cope with that and still give a node
    // above 0 for a far CPU.
    int cpus, per_core, per_node;
  } cases[] = {{16, 2, 8}, {4, 2, 1}, {8, 1, 1}};
  for (const auto& c : cases) {
    auto s = make_sched(c.cpus, c.per_core, c.per_node);
    EXPECT_GT(s.get_node_id(2147483647L), 0) << c.cpus << "/" << c.per_core << "/" << c.per_node;
    // Equality is allowed because the node may stop growing at the top of the range. A smaller
    // result would mean that the arithmetic wrapped around.
    EXPECT_GE(s.get_node_id(LONG_MAX), s.get_node_id(2147483647L)) << c.cpus << "/" << c.per_core;
  }
}

// The two tables stay apart because they differ in rank: own holds what a thread's own lines say,
// forked_by what its parent's fork line says. For thread 302 they disagree, 302 against 301, and
// both entries are kept.
TEST(SchedTraceParse, ThreadTablesKeepTheFirstEntryOfEachSource) {
  lib_sched::thread_tables tids;
  EXPECT_FALSE(lib_sched::parse_sched_trace(
      "301/301 [001] 99.5: sched:sched_process_fork: comm=server pid=301 child_comm=server child_pid=302", tids));
  EXPECT_EQ(tids.forked_by, (lib_sched::tid_map{{"302", "301"}})) << "a fork line maps the child and nothing else";
  EXPECT_TRUE(tids.own.empty());
  lib_sched::parse_sched_trace("302/302 [003] 100.0: sched:sched_stat_runtime: comm=server pid=302 runtime=1 [ns]",
                               tids);
  // A wake-up tells the process of the thread that printed it. This adds 303 and must leave 302,
  // the thread being woken, as it was.
  lib_sched::parse_sched_trace("303/303 [002] 100.0: sched:sched_wakeup: comm=server pid=302 prio=120 target_cpu=003",
                               tids);
  // Thread 302 shows up under process 9 this time. The first entry wins, so own still maps it to
  // 302.
  lib_sched::parse_sched_trace("9/302 [003] 100.1: sched:sched_stat_runtime: comm=server pid=302 runtime=1 [ns]", tids);
  EXPECT_EQ(tids.own, (lib_sched::tid_map{{"302", "302"}, {"303", "303"}}));
  EXPECT_EQ(tids.forked_by, (lib_sched::tid_map{{"302", "301"}}));
}

// A known event name makes a broken line count as unreadable instead of being passed over, so the
// user can be told about it. Some values check the integer range: 4294967296 is 2 to the power of
// 32 and would become CPU 0 if cut to 32 bits, and 99999999999 seconds are about 1e20 ns, more
// than 64 bits hold.
TEST(SchedTraceParse, LinesOfTheRightKindButWrongShapeAreCountedAsUnreadable) {
  std::vector<std::string> lines = {
      "1/1 [000] 1.0: sched:sched_switch: prev_comm=a prev_pid=1",
      "1/1 [000] 1.0: sched:sched_wakeup: comm=a pid=3 prio=120 target_cpu=zero",
      "[000] 1.0: sched:sched_stat_runtime: comm=a pid=3 runtime=1 [ns]",
      "1/1 [000] soon: sched:sched_stat_runtime: comm=a pid=3 runtime=1 [ns]",
      // Numbers out of the range the kernel prints are not CPUs, times or run times.
      "1/1 [000] 1.0: sched:sched_wakeup: comm=a pid=1 prio=1 target_cpu=99999999999",
      "1/1 [000] 1.0: sched:sched_wakeup: comm=a pid=1 prio=1 target_cpu=-1",
      "1/1 [000] 1.0: sched:sched_migrate_task: comm=a pid=1 prio=1 orig_cpu=0 dest_cpu=99999999999",
      "1/1 [000] 1.0: sched:sched_migrate_task: comm=a pid=1 prio=1 orig_cpu=4294967296 dest_cpu=0",
      "1/1 [000] 1.0: sched:sched_stat_runtime: comm=a pid=3 runtime=nan [ns]",
      "1/1 [000] 1.0: sched:sched_stat_runtime: comm=a pid=3 runtime=1e999 [ns]",
      "1/1 [000] 1.0: sched:sched_stat_runtime: comm=a pid=3 runtime=-5 [ns]",
      "1/1 [000] inf: sched:sched_stat_runtime: comm=a pid=3 runtime=1 [ns]",
      "1/1 [000] -1.5: sched:sched_stat_runtime: comm=a pid=3 runtime=1 [ns]",
      "1/1 [000] 1.: sched:sched_stat_runtime: comm=a pid=3 runtime=1 [ns]",
      "1/1 [000] 1.5e3: sched:sched_stat_runtime: comm=a pid=3 runtime=1 [ns]",
      "1/1 [000] 99999999999.0: sched:sched_stat_runtime: comm=a pid=3 runtime=1 [ns]",
      "1/1 [000] 1.0: sched:sched_stat_runtime: comm=a pid=3 runtime=1.5 [ns]",
      "1/1 [000] 1.0: sched:sched_stat_runtime: comm=a pid=3 runtime=99999999999999999999 [ns]",
  };
  auto s = make_sched(2, 1, 2);
  size_t unreadable = 0;
  // No row may come from a broken line, not even one with a readable name and id, since a
  // half-read event would leave a task with wrong sums.
  EXPECT_TRUE(analyse(s, lines, std::nullopt, &unreadable).empty());
  EXPECT_EQ(unreadable, lines.size());
}

TEST(SchedTable, LongMapsWrapWithinTheirRowAndZeroSwitchesGiveZeroAverage) {
  task_info t;
  t.pid_tid = "1/2";
  t.comm = "hopper";
  // The table prints this field as it is and does not count the map, which shows five moves.
  t.migrations = 7;
  t.cpu_map = {10, 11, 12, 13, 14, 15};
  // The text 0->1->0->1->0 has 13 characters, so it breaks after eight, in the middle of an arrow.
  t.numa_map = {0, 1, 0, 1, 0};
  std::string table = lib_sched::render_process_table({t});
  std::istringstream in(table);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 4u) << table;
  // The row's first line holds the numbers and the first 15 and 8 characters of the maps.
  EXPECT_THAT(lines[2], testing::HasSubstr("10->11->12->13-"));
  EXPECT_THAT(lines[2], testing::HasSubstr("0->1->0-"));
  // With no switches the average has no divisor and must be shown as 0.00, here right before the
  // migration count.
  EXPECT_THAT(lines[2], testing::HasSubstr("0.00          7"));
  EXPECT_THAT(lines[3], testing::HasSubstr(">14->15"));
  EXPECT_THAT(lines[3], testing::HasSubstr(">1->0"));
  // A continuation line carries just the rest of the maps. Repeating the name or the numbers would
  // make it look like another task.
  EXPECT_THAT(lines[3], testing::Not(testing::HasSubstr("hopper")));
  // Without tasks there is no header either, so a caller can tell from the empty string that there
  // is nothing to print.
  EXPECT_TRUE(lib_sched::render_process_table({}).empty());
}

TEST(SchedTable, LongMigrationPathWrapsIntoLinesOfItsColumnWidth) {
  task_info t;
  t.pid_tid = "1/2";
  t.comm = "hopper";
  t.on_cpu = 4'000'000;
  t.off_cpu = 17'000'000;
  t.max_off_cpu = 16'750'000;
  t.switches = 12;
  t.delay = 1'200'000;
  t.max_delay = 1'000'000;
  t.migrations = 12;
  // The path is cut every 15 characters without regard to numbers, so 116 is split into a 1 at the
  // end of the first line and 16 at the start of the second. Joining the pieces gives the path
  // back unchanged.
  t.cpu_map = {3, 5, 42, 79, 116, 25, 62, 99, 8, 45, 82, 119, 28};
  // The renderer prints the map as given, with both zeros at the start; dropping repeated nodes is
  // the work of the replay. The path ends on the second line, after which the lines stop at the
  // CPU column without trailing blanks.
  t.numa_map = {0, 0, 1, 0, 1};
  // A plain row after the wrapped one shows that the next task starts on a line of its own, below
  // the longest of the two maps.
  task_info idle;
  idle.pid_tid = "0/0";
  idle.comm = "swapper/3";
  idle.off_cpu = 4'000'000;
  idle.max_off_cpu = 4'000'000;
  idle.switches = 1;
  EXPECT_EQ(lib_sched::render_process_table({t, idle}),
            "pid/tid  command    on-cpu  off-cpu  max off-cpu  switch  delay  max delay  avg-delay  migration  cpu-map "
            "         numa-map\n"
            "-------  ---------  ------  -------  -----------  ------  -----  ---------  ---------  ---------  "
            "---------------  --------\n"
            "1/2      hopper       4.00    17.00        16.75      12   1.20       1.00       0.10         12  "
            "3->5->42->79->1  0->0->1-\n"
            "                                                                                                  "
            "16->25->62->99-  >0->1\n"
            "                                                                                                  "
            ">8->45->82->119\n"
            "                                                                                                  ->28\n"
            "0/0      swapper/3    0.00     4.00         4.00       1   0.00       0.00       0.00          0\n");
}

TEST(SchedTable, NamesWithAccentsOrWideCharactersKeepTheColumnsAfterThemInLine) {
  // Converts milliseconds into the nanoseconds of task_info, so 2.5 becomes 2,500,000. The tasks
  // are given out of on-CPU order on purpose of no sort: the table keeps the order it receives,
  // with 0 ms before 1 ms.
  auto task = [](std::string pid_tid, std::string comm, double on_cpu_ms) {
    task_info t;
    t.pid_tid = std::move(pid_tid);
    t.comm = std::move(comm);
    t.on_cpu = static_cast<std::int64_t>(on_cpu_ms * 1e6);
    return t;
  };
  // "tâche✓" is 9 bytes and 6 columns; "漢字" 6 bytes and 4 columns.
  std::string table =
      lib_sched::render_process_table({task("7/7",
                                            "t\xc3\xa2"
                                            "che\xe2\x9c\x93",
                                            2.5),
                                       task("0/0", "swapper/3", 0), task("8/8", "\xe6\xbc\xa2\xe5\xad\x97", 1)});
  // The column is nine wide because of swapper/3, so the two other names need 3 and 5 blanks of
  // padding; counting bytes would give 0 and 3. The literal is broken after \xa2 because a hex
  // escape takes in every hex digit that follows, and the c of "che" is one.
  EXPECT_EQ(table,
            "pid/tid  command    on-cpu  off-cpu  max off-cpu  switch  delay  max delay  avg-delay  migration  cpu-map "
            " numa-map\n"
            "-------  ---------  ------  -------  -----------  ------  -----  ---------  ---------  ---------  ------- "
            " --------\n"
            "7/7      t\xc3\xa2"
            "che\xe2\x9c\x93       2.50     0.00         0.00       0   0.00       0.00       0.00          0\n"
            "0/0      swapper/3    0.00     0.00         0.00       0   0.00       0.00       0.00          0\n"
            "8/8      \xe6\xbc\xa2\xe5\xad\x97         1.00     0.00         0.00       0   0.00       0.00       0.00 "
            "         0\n");
}

TEST(SchedTable, NamesFromTheTraceAreShownRepairedAndEscapedInTableAndCsv) {
  // The kernel cuts names at 15 bytes, here inside the euro sign; a user may put a tab or an
  // escape sequence into a name.
  struct Case {
    const char* name;
    // The first name has 7 + 3 + 3 + 2 = 15 bytes, so the last euro sign lacks its final byte. The
    // two bytes left over are shown as one replacement character, U+FFFD.
    std::string comm;
    std::string shown;
  } cases[] = {
      {"cut inside a character", "worker-\xe2\x82\xac\xe2\x82\xac\xe2\x82",
       "worker-\xe2\x82\xac\xe2\x82\xac\xef\xbf\xbd"},
      {"tab", "a\tb", "a\\tb"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
  };
  for (const auto& c : cases) {
    task_info t;
    t.pid_tid = "7/7";
    t.comm = c.comm;
    std::string table = lib_sched::render_process_table({t});
    std::string csv = lib_sched::render_process_csv({t}, false);
    // Both outputs go through the same checks, since a raw control character could disturb a
    // terminal as well as a program that reads the CSV.
    for (const std::string* out : {&table, &csv}) {
      EXPECT_THAT(*out, testing::HasSubstr(c.shown)) << c.name;
      EXPECT_EQ(out->find('\t'), std::string::npos) << c.name;
      EXPECT_EQ(out->find('\x1b'), std::string::npos) << c.name;
      // Looks for the cut character left raw in front of a semicolon, which is how an unrepaired
      // name would run into the next field.
      EXPECT_EQ(out->find("\xe2\x82;"), std::string::npos) << c.name;
    }
    // The row's numbers start in the column of the header's, so the escaped name kept its width.
    std::istringstream lines(table);
    std::string header, rule, row;
    std::getline(lines, header);
    std::getline(lines, rule);
    std::getline(lines, row);
    // The column is as wide as its heading "on-cpu", six characters, and "0.00" has four and ends
    // at the right, so it starts two columns after the heading. The row is measured in display
    // columns because the replacement character and the euro signs take more bytes than columns.
    EXPECT_EQ(support::display_width(row.substr(0, row.find("0.00"))), header.find("on-cpu") + 2) << c.name << "\n"
                                                                                                  << table;
  }
}

// Known harmless notes are dropped by their wording, and everything else is passed on with a
// prefix, so a message nobody foresaw still reaches the user. Trailing white space goes, including
// the \r of a Windows line end, while leading blanks stay: "  indented" follows the blank of the
// prefix and so shows three in a row.
TEST(SchedDumpWarnings, WhatTheDumpSaysOnItsErrorStreamIsShownLineByLine) {
  struct Case {
    const char* name;
    std::string said;
    std::vector<std::string> shown;
  } cases[] = {
      {"nothing said", "", {}},
      {"the notes that come with every dump",
       "'trace' not valid for hardware events. Ignoring.\n'trace' not valid for unknown events. Ignoring.\n",
       {}},
      {"a warning among the notes",
       "'trace' not valid for software events. Ignoring.\nWarning:\nProcessed 10 events and lost 2 chunks!\n",
       {"WARNING: perf sched script: Warning:", "WARNING: perf sched script: Processed 10 events and lost 2 chunks!"}},
      {"blank lines and trailing blanks dropped, leading ones kept",
       "\n  indented \r\n\t\n",
       {"WARNING: perf sched script:   indented"}},
      {"last line without a line end",
       "failed to open /tmp/perf.data",
       {"WARNING: perf sched script: failed to open /tmp/perf.data"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lib_sched::dump_warnings(c.said), c.shown) << c.name;
}

}  // namespace
