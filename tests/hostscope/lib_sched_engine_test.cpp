// The kernel engine's records put in time order (sched_engine_events), and on this machine the
// order the ring buffer really hands them out in, against the bound the reordering assumes.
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
#include <string>
#include <thread>
#include <vector>

#include "outside_tools/sched_engine.h"

namespace {

constexpr std::uint64_t W = sched_engine_events::kReorderWindow;

sched_engine_record at(std::uint64_t time, std::uint32_t tid = 1) {
  sched_engine_record r{};
  r.time = time;
  r.kind = SCHED_ENGINE_RUNTIME;
  r.task_tid = tid;
  return r;
}

}  // namespace

TEST(SchedEngineEvents, ReleasesInTimeOrderOnceAWindowNewerRecordHasArrived) {
  struct step {
    const char* name;
    std::vector<std::uint64_t> arriving;    // times, in ring order
    std::vector<std::uint64_t> before_end;  // released while the run goes on
    std::vector<std::uint64_t> at_end;      // released by the end
    std::uint64_t late;
  };
  const std::vector<step> cases = {
      {"in order, nothing is a window old yet", {10, 20, 30}, {}, {10, 20, 30}, 0},
      {"a step back within the window is put right", {100, 90, 100 + W}, {90, 100}, {100 + W}, 0},
      {"equal times keep ring order (tids 1, 2)", {50, 50, 50 + W}, {50, 50}, {50 + W}, 0},
      {"a record newer by exactly the window releases the oldest", {1, 1 + W}, {1}, {1 + W}, 0},
      {"a record older than one released is late, and comes next", {5, 5 + W, 3 + W, 2}, {5, 2}, {3 + W, 5 + W}, 1},
  };
  for (const auto& c : cases) {
    sched_engine_events events;
    std::uint32_t tid = 0;
    std::vector<std::uint64_t> released, ended;
    sched_engine_record r;
    for (auto t : c.arriving) {
      events.add(at(t, ++tid));
      while (events.next_record(r, false)) released.push_back(r.time);
    }
    while (events.next_record(r, true)) ended.push_back(r.time);
    EXPECT_EQ(released, c.before_end) << c.name;
    EXPECT_EQ(ended, c.at_end) << c.name;
    EXPECT_EQ(events.late(), c.late) << c.name;
    EXPECT_EQ(events.held(), 0u) << c.name;
  }
}

TEST(SchedEngineEvents, EqualTimesLeaveInRingOrder) {
  sched_engine_events events;
  for (std::uint32_t tid = 1; tid <= 5; ++tid) events.add(at(7, tid));
  sched_engine_record r;
  std::vector<std::uint32_t> tids;
  while (events.next_record(r, true)) tids.push_back(r.task_tid);
  EXPECT_EQ(tids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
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

  sched_engine_record m{};
  m.kind = SCHED_ENGINE_MIGRATE;
  m.cpu_a = 2, m.cpu_b = 5;
  sched_engine_events::convert(m, n, e, 0);
  EXPECT_EQ(e.type, lib_sched::trace_kind::migration);
  EXPECT_EQ(e.orig_cpu, 2);
  EXPECT_EQ(e.dest_cpu, 5);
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

struct ring_order {
  std::vector<sched_engine_record> records;
  static void take(void* self, const sched_engine_record& r) { static_cast<ring_order*>(self)->records.push_back(r); }
};

}  // namespace

// A switch storm on every CPU (a pipe ping-pong per CPU pair), the records kept in the order
// the ring buffer hands them out. How far a record's time lies behind the newest before it is
// what the reordering window must cover.
TEST(SchedEngineOnThisHost, TheRingBuffersStepsBackInTimeStayFarWithinTheReorderWindow) {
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
  std::uint64_t newest = 0, worst = 0;
  size_t own = 0;
  auto hidden = static_cast<std::uint32_t>(opts.hidden_pid);
  for (const auto& r : seen.records) {
    if (r.time < newest) worst = std::max<std::uint64_t>(worst, newest - r.time);
    newest = std::max<std::uint64_t>(newest, r.time);
    if (r.task_pid == hidden && (r.kind != SCHED_ENGINE_SWITCH || r.other_pid == hidden)) ++own;
  }
  RecordProperty("worst_step_back_ns", std::to_string(worst));
  std::printf("records %zu, lost %llu, worst step back %llu ns (window %llu ns)\n", seen.records.size(),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(worst),
              static_cast<unsigned long long>(W));
  EXPECT_LT(worst * 10, W) << "a tenth of the window at most";
  EXPECT_EQ(own, 0u) << "the hidden process's tasks appear only as the other side of a switch";
}
