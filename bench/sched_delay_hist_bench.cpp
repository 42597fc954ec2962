// Memory of the wake-up delay distribution: a trace of N wake-ups and switch-ins of a fixed
// set of tasks is replayed into the task table, whose delays are counted in fixed buckets. The
// resident memory the replay adds is reported next to N: it must stay flat as N grows, since
// nothing is kept per wake-up.
//
//   sched_delay_hist_bench      N = 125 k, 250 k, 500 k, 1 M wake-ups of 64 tasks
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kavel_hostscope/lib_sched.h"

namespace {

// Resident set size of this process now, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Line i of the trace: wake-ups and switch-ins in turn, so every switch-in measures a delay
// (spread over the buckets from 1 us to about 16 ms).
bool trace_line(size_t i, size_t wakeups, std::string& line) {
  if (i >= 2 * wakeups) return false;
  size_t n = i / 2, task = n % 64;
  double t = 100.0 + static_cast<double>(n) * 0.001;
  char buf[256];
  if (i % 2 == 0)
    std::snprintf(buf, sizeof buf, "1/1 [000] %.9f: sched:sched_wakeup: comm=w%zu pid=%zu prio=120 target_cpu=001", t,
                  task, 1000 + task);
  else
    std::snprintf(buf, sizeof buf,
                  "0/0 [001] %.9f: sched:sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 "
                  "prev_state=R ==> next_comm=w%zu next_pid=%zu next_prio=120",
                  t + static_cast<double>(1u << (n % 15)) * 1e-6, task, 1000 + task);
  line = buf;
  return true;
}

void BM_DelayHistogramMemory(benchmark::State& state) {
  const auto wakeups = static_cast<size_t>(state.range(0));
  lib_sched s({"sched_delay_hist_bench"});
  s.num_thread = 2;
  s.threads_per_core = 1;
  s.threads_per_node = 2;
  long added = 0;
  for (auto _ : state) {
    long before = resident_kib();
    size_t i = 0;
    auto tasks = s.analyse_trace([&](std::string& line) { return trace_line(i++, wakeups, line); }, std::nullopt);
    added = std::max(added, resident_kib() - before);
    benchmark::DoNotOptimize(lib_sched::render_delay_histograms(tasks, false));
  }
  state.counters["rss_added_kib"] = static_cast<double>(added);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wakeups));
}
BENCHMARK(BM_DelayHistogramMemory)
    ->Arg(125000)
    ->Arg(250000)
    ->Arg(500000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
