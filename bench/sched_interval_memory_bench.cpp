// Memory of interval mode over a long run: N one-second intervals of a steady host (64 tasks
// waking and switching in, 1,000 wake-ups an interval) go through the interval replay and
// the scrape file's per-process sums, and each interval's table and scrape text are made. The
// resident memory the run adds is reported next to N: it must stay flat as N grows (an hour
// is 3,600 intervals), since an interval keeps only the tasks still waiting or off a CPU.
//
//   sched_interval_memory_bench   N = 60, 600, 3600 intervals
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kavel_hostscope/lib_sched.h"
#include "kavel_hostscope/sched_metrics.h"

namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Event n of the run: wake-ups and switch-ins of the 64 tasks in turn, 1 ms apart.
void event_of(size_t n, lib_sched::trace_info& e, std::string& comm, std::string& tid) {
  size_t task = (n / 2) % 64;
  comm = "w" + std::to_string(task);
  tid = std::to_string(1000 + task);
  e = {};
  e.timestamp = 100'000'000'000 + static_cast<std::int64_t>(n) * 500'000;
  e.context_pid = e.context_tid = "1";
  e.cpu = 1;
  if (n % 2 == 0) {
    e.type = lib_sched::trace_kind::wakeup;
    e.comm = comm;
    e.tid = tid;
    e.orig_cpu = 1;
  } else {
    e.type = lib_sched::trace_kind::context_switch;
    e.comm = "swapper/1";
    e.tid = "0";
    e.next_comm = comm;
    e.next_tid = tid;
  }
}

void BM_IntervalMemory(benchmark::State& state) {
  const auto intervals = static_cast<size_t>(state.range(0));
  constexpr size_t kPerInterval = 2000;
  lib_sched s({"sched_interval_memory_bench"});
  s.num_thread = 2;
  s.threads_per_core = 1;
  s.threads_per_node = 2;
  long added = 0;
  for (auto _ : state) {
    long before = resident_kib();
    auto replay = lib_sched::new_replay();
    sched_metrics prom("/dev/null", "bench", sched_metrics::kDefaultTop);
    std::string comm, tid;
    size_t n = 0;
    for (size_t k = 0; k < intervals; ++k) {
      size_t end = n + kPerInterval;
      auto rows = s.replay_interval(
          *replay,
          [&](lib_sched::trace_info& e) {
            if (n == end) return false;
            event_of(n++, e, comm, tid);
            return true;
          },
          std::nullopt);
      benchmark::DoNotOptimize(lib_sched::render_process_table(rows, true));
      prom.add(rows);
      benchmark::DoNotOptimize(prom.text(0, static_cast<double>(k)));
    }
    added = std::max(added, resident_kib() - before);
  }
  state.counters["rss_added_kib"] = static_cast<double>(added);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * intervals * kPerInterval));
}
BENCHMARK(BM_IntervalMemory)->Arg(60)->Arg(600)->Arg(3600)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
