// The kernel engine's records merged in time order (sched_engine_events), and on this machine
// the order the per-CPU ring buffers really hand them out in, against the bound the merge
// assumes.
#include "kavel_hostscope/lib_sched_engine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "outside_tools/sched_engine.h"

namespace {

constexpr std::uint64_t W = sched_engine_events::kReorderWindow;

sched_engine_record at(std::uint64_t time, std::uint32_t tid = 1, std::uint32_t cpu = 0) {
  sched_engine_record r{};
  r.time = time;
  r.kind = SCHED_ENGINE_RUNTIME;
  r.task_tid = tid;
  r.cpu = cpu;
  return r;
}

// A step of the reader: a record of `time` from CPU `cpu`, or (cpu < 0) the horizon `time`.
struct arrival {
  std::uint64_t time;
  int cpu;
};
arrival on(int cpu, std::uint64_t time) { return {time, cpu}; }
arrival passed(std::uint64_t time) { return {time, -1}; }

}  // namespace

TEST(SchedEngineEvents, ReleasesTheCpusMergedInTimeOrderOnceTheReaderPassedEveryRingAWindowLater) {
  struct step {
    const char* name;
    std::vector<arrival> arriving;
    std::vector<std::uint64_t> before_end;  // released while the run goes on
    std::vector<std::uint64_t> at_end;      // released by the end
    std::uint64_t late;
  };
  const std::vector<step> cases = {
      {"two CPUs' runs read one after the other come out merged",
       {on(0, 10), on(0, 30), on(1, 20), on(1, 40), passed(35 + W)},
       {10, 20, 30},
       {40},
       0},
      {"nothing is a window older than the horizon yet", {on(0, 10), on(1, 20), passed(15)}, {}, {10, 20}, 0},
      {"the newest record, however new, releases nothing by itself",
       {on(0, 10), on(1, 10 + 5 * W)},
       {},
       {10, 10 + 5 * W},
       0},
      {"a record exactly a window before the horizon is released", {on(0, 1), passed(1 + W)}, {1}, {}, 0},
      {"an earlier horizon than one passed changes nothing",
       {on(0, 10), passed(20 + W), passed(5), on(0, 20), on(0, 30)},
       {10, 20},
       {30},
       0},
      {"a step back within one CPU is put right", {on(0, 100), on(0, 90), passed(100 + W)}, {90, 100}, {}, 0},
      {"a CPU whose ring holds nothing holds nothing back", {on(3, 7), passed(7 + W), on(3, 8)}, {7}, {8}, 0},
      {"a record older than one released is late, and comes next",
       {on(0, 5), on(1, 8), passed(6 + W), on(2, 2)},
       {5, 2},
       {8},
       1},
  };
  for (const auto& c : cases) {
    sched_engine_events events;
    std::uint32_t tid = 0;
    std::vector<std::uint64_t> released, ended;
    sched_engine_record r;
    for (const auto& a : c.arriving) {
      if (a.cpu < 0)
        events.passed(a.time);
      else
        events.add(at(a.time, ++tid, static_cast<std::uint32_t>(a.cpu)));
      while (events.next_record(r, false)) released.push_back(r.time);
    }
    while (events.next_record(r, true)) ended.push_back(r.time);
    EXPECT_EQ(released, c.before_end) << c.name;
    EXPECT_EQ(ended, c.at_end) << c.name;
    EXPECT_EQ(events.late(), c.late) << c.name;
    EXPECT_EQ(events.held(), 0u) << c.name;
  }
}

TEST(SchedEngineEvents, EqualTimesLeaveInArrivalOrderWhateverTheirCpu) {
  sched_engine_events events;
  const std::uint32_t cpus[] = {2, 0, 2, 1, 0};
  for (std::uint32_t tid = 1; tid <= 5; ++tid) events.add(at(7, tid, cpus[tid - 1]));
  sched_engine_record r;
  std::vector<std::uint32_t> tids;
  while (events.next_record(r, true)) tids.push_back(r.task_tid);
  EXPECT_EQ(tids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

// Many CPUs' runs, each read in blocks of its own, the reader's horizon advancing between its
// rounds as a real one's does: every record comes out once, all in time order, none late.
TEST(SchedEngineEvents, BlocksOfManyCpusRunsComeOutWholeAndInTimeOrder) {
  std::mt19937_64 random(37);
  constexpr std::uint32_t kCpus = 24;
  std::uint64_t clock = 100 * W;
  std::vector<std::uint64_t> last(kCpus, 0);
  sched_engine_events events;
  std::vector<std::uint64_t> out;
  size_t made = 0;
  sched_engine_record r;
  for (int round = 0; round < 200; ++round) {
    std::uint64_t round_start = clock;
    // The CPUs' records made since the last round, each CPU's in time order; some are idle.
    for (std::uint32_t cpu = 0; cpu < kCpus; ++cpu) {
      if (random() % 4 == 0) continue;
      size_t n = random() % 40;
      std::uint64_t t = std::max(last[cpu], round_start - 3 * W / 2);
      for (size_t i = 0; i < n; ++i) {
        t += random() % 50'000;
        events.add(at(t, static_cast<std::uint32_t>(made++), cpu));
      }
      last[cpu] = t;
    }
    clock += W / 3;
    events.passed(clock - W / 2);
    while (events.next_record(r, false)) out.push_back(r.time);
  }
  while (events.next_record(r, true)) out.push_back(r.time);
  EXPECT_EQ(out.size(), made);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(events.late(), 0u);
}

TEST(SchedEngineEvents, RecordsBecomeTheReplaysEventsWithTheOwnProcessMarked) {
  sched_engine_record s{};
  s.time = 1234;
  s.kind = SCHED_ENGINE_SWITCH;
  s.cpu = 3;
  s.context_tid = 41, s.context_pid = 40;
  s.task_tid = 41, s.task_pid = 40;
  s.other_tid = 77, s.other_pid = 70;
  std::strcpy(s.task_comm, "with blank");
  std::memcpy(s.other_comm, "sixteen-bytes-xy", 16);  // no terminating zero: all 16 bytes
  sched_engine_events::number_texts n;
  lib_sched::trace_info e;
  sched_engine_events::convert(s, n, e, 40);
  EXPECT_EQ(e.type, lib_sched::trace_kind::context_switch);
  EXPECT_EQ(e.timestamp, 1234);
  EXPECT_EQ(e.cpu, 3);
  EXPECT_EQ(e.context_pid, "40");
  EXPECT_EQ(e.context_tid, "41");
  EXPECT_EQ(e.comm, "with blank");
  EXPECT_EQ(e.tid, "41");
  EXPECT_EQ(e.next_comm, "sixteen-bytes-xy");
  EXPECT_EQ(e.next_tid, "77");
  EXPECT_TRUE(e.own) << "the leaving task is of the hidden process";
  EXPECT_FALSE(e.next_own);

  sched_engine_record f = s;
  f.kind = SCHED_ENGINE_FORK;
  sched_engine_events::convert(f, n, e, 0);
  EXPECT_EQ(e.type, lib_sched::trace_kind::fork);
  EXPECT_EQ(e.child_tid, "77");
  EXPECT_FALSE(e.own) << "no hidden process";
  // The same event is filled again and again: nothing of the switch before may linger.
  EXPECT_EQ(e.next_comm, "");
  EXPECT_EQ(e.next_tid, "");
  EXPECT_FALSE(e.next_own);

  sched_engine_record m{};
  m.kind = SCHED_ENGINE_MIGRATE;
  m.cpu_a = 2, m.cpu_b = 5;
  sched_engine_events::convert(m, n, e, 0);
  EXPECT_EQ(e.type, lib_sched::trace_kind::migration);
  EXPECT_EQ(e.orig_cpu, 2);
  EXPECT_EQ(e.dest_cpu, 5);
  EXPECT_EQ(e.child_tid, "") << "nothing of the fork before";

  sched_engine_record w{};
  w.kind = SCHED_ENGINE_WAKING;
  w.cpu_a = 4;
  sched_engine_events::convert(w, n, e, 0);
  EXPECT_EQ(e.type, lib_sched::trace_kind::wakeup);
  EXPECT_EQ(e.orig_cpu, 4);
  EXPECT_EQ(e.dest_cpu, 0) << "nothing of the migration before";
}

// The run time a switch carries comes out as its leaving task's run-time event just before the
// switch, at the switch's time; a switch without any is the switch alone.
TEST(SchedEngineEvents, ASwitchCarryingRunTimeBecomesTheRunTimeThenTheSwitch) {
  struct seen {
    lib_sched::trace_kind type;
    std::int64_t time, runtime;
    std::string comm, tid, next_tid;
  };
  struct step {
    const char* name;
    std::uint64_t carried;
    std::vector<lib_sched::trace_kind> types;
  };
  using k = lib_sched::trace_kind;
  const std::vector<step> cases = {
      {"run time carried", 2500, {k::runtime, k::context_switch, k::wakeup}},
      {"nothing carried", 0, {k::context_switch, k::wakeup}},
  };
  for (const auto& c : cases) {
    sched_engine_events events;
    sched_engine_record s{};
    s.time = 100;
    s.kind = SCHED_ENGINE_SWITCH;
    s.task_tid = 41, s.task_pid = 40, s.other_tid = 77, s.other_pid = 70;
    std::strcpy(s.task_comm, "leaving");
    s.value = c.carried;
    events.add(s);
    sched_engine_record w = s;
    w.time = 200;
    w.kind = SCHED_ENGINE_WAKING;
    w.value = 0;
    events.add(w);
    std::vector<seen> got;
    lib_sched::trace_info e;
    while (events.next(e, true))
      got.push_back({e.type, e.timestamp, e.runtime, std::string(e.comm), std::string(e.tid), std::string(e.next_tid)});
    std::vector<k> types;
    for (const auto& g : got) types.push_back(g.type);
    ASSERT_EQ(types, c.types) << c.name;
    if (c.carried == 0) continue;
    EXPECT_EQ(got[0].time, 100) << c.name;
    EXPECT_EQ(got[0].runtime, 2500) << c.name;
    EXPECT_EQ(got[0].tid, "41") << c.name << ": the leaving task's";
    EXPECT_EQ(got[0].comm, "leaving") << c.name;
    EXPECT_EQ(got[1].tid, "41") << c.name;
    EXPECT_EQ(got[1].next_tid, "77") << c.name;
  }
}

namespace {

// The records in the order the engine hands them out, each with the engine's horizon as it
// came: that of the poll before, the last the reader could have been told.
struct ring_order {
  const outside::sched_engine* engine = nullptr;
  std::vector<std::pair<sched_engine_record, std::uint64_t>> records;
  static void take(void* self, const sched_engine_record& r) {
    auto* me = static_cast<ring_order*>(self);
    me->records.emplace_back(r, me->engine ? me->engine->horizon() : 0);
  }
};

}  // namespace

// A switch storm on every CPU (a pipe ping-pong per CPU pair), the records kept in the order
// the engine hands them out. What the reordering window must cover: how far a record's time
// lies behind the newest of its CPU before it, and behind the horizon the reader had been
// given when the record came.
TEST(SchedEngineOnThisHost, EachCpusStepsBackAndTheStragglersBehindTheHorizonStayFarWithinTheWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for bpf()";
  ring_order seen;
  outside::sched_engine::options opts;
  opts.buffer_bytes = 64 << 20;
  opts.hidden_pid = ::getpid();
  std::optional<outside::sched_engine> engine;
  try {
    engine.emplace(outside::sched_engine::start(opts, &ring_order::take, &seen));
  } catch (const outside::sched_engine::unavailable& e) {
    GTEST_SKIP() << "the kernel engine cannot run here: " << e.what();
  }
  seen.engine = &*engine;
  // The storm runs in a child process: this one is hidden, and so would be its own threads.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> stop{false};
    unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> storm;
    for (unsigned i = 0; i < cpus; ++i)
      storm.emplace_back([&] {
        // Each byte waits for its echo, so every round trip is two switches on each side
        // whatever else the host runs.
        int there[2], back[2];
        if (::pipe(there) != 0) return;
        if (::pipe(back) != 0) {
          ::close(there[0]);
          ::close(there[1]);
          return;
        }
        std::thread peer([&] {
          char c;
          while (::read(there[0], &c, 1) == 1 && c == 'x') (void)!::write(back[1], &c, 1);
        });
        while (!stop.load()) {
          char c = 'x';
          if (::write(there[1], &c, 1) != 1 || ::read(back[0], &c, 1) != 1) break;
        }
        char end = 'q';
        (void)!::write(there[1], &end, 1);
        peer.join();
        for (int fd : {there[0], there[1], back[0], back[1]}) ::close(fd);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto& t : storm) t.join();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) engine->poll(50);
  engine->detach();
  while (engine->poll(0) > 0) {
  }
  std::uint64_t lost = engine->lost();
  engine.reset();

  ASSERT_GT(seen.records.size(), 10'000u);
  std::vector<std::uint64_t> newest;
  std::uint64_t worst = 0, straggle = 0;
  size_t own = 0, horizons = 0;
  auto hidden = static_cast<std::uint32_t>(opts.hidden_pid);
  for (const auto& [r, horizon] : seen.records) {
    if (r.cpu >= newest.size()) newest.resize(r.cpu + 1, 0);
    if (r.time < newest[r.cpu]) worst = std::max<std::uint64_t>(worst, newest[r.cpu] - r.time);
    newest[r.cpu] = std::max<std::uint64_t>(newest[r.cpu], r.time);
    if (horizon > 0) ++horizons;
    if (r.time < horizon) straggle = std::max<std::uint64_t>(straggle, horizon - r.time);
    if (r.task_pid == hidden && (r.kind != SCHED_ENGINE_SWITCH || r.other_pid == hidden)) ++own;
  }
  RecordProperty("worst_step_back_ns", std::to_string(worst));
  RecordProperty("worst_straggle_ns", std::to_string(straggle));
  std::printf("records %zu, lost %llu, worst step back on a CPU %llu ns, behind the horizon %llu ns (window %llu ns)\n",
              seen.records.size(), static_cast<unsigned long long>(lost), static_cast<unsigned long long>(worst),
              static_cast<unsigned long long>(straggle), static_cast<unsigned long long>(W));
  EXPECT_GT(horizons, seen.records.size() / 2) << "most records came after a first round over the rings";
  EXPECT_LT(worst * 10, W) << "a tenth of the window at most";
  EXPECT_LT(straggle * 10, W) << "a tenth of the window at most";
  EXPECT_EQ(own, 0u) << "the hidden process's tasks appear only as the other side of a switch";
}
