// The `sched` task table of one task that migrated very often: the replay of its migration
// lines and the table with its long CPU and node paths wrapped into 15 and 8 columns. Time
// and table size should grow in proportion to the number of migrations.
//
//   sched_table_bench                      125 k, 250 k and 500 k migrations
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "kavel_hostscope/lib_sched.h"

namespace {

// A trace of one task hopping between 128 CPUs on 2 nodes, one migration per line.
std::string migrations(long count) {
  std::string text;
  char buf[256];
  for (long i = 0; i < count; ++i) {
    long from = (i * 37) % 128, to = ((i + 1) * 37) % 128;
    int n = std::snprintf(buf, sizeof buf,
                          " 4000/4001  [002] %.9f: sched:sched_migrate_task: comm=hopper pid=4001 prio=120 "
                          "orig_cpu=%ld dest_cpu=%ld\n",
                          100.0 + static_cast<double>(i) * 1e-5, from, to);
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void sched_table_of_one_migrating_task(benchmark::State& state) {
  lib_sched machine({"sched_table_bench"});
  machine.num_thread = 128;
  machine.threads_per_core = 2;
  machine.threads_per_node = 64;
  const std::string trace = migrations(state.range(0));
  size_t table_bytes = 0;
  for (auto _ : state) {
    size_t pos = 0;
    auto tasks = machine.analyse_trace(
        [&](std::string& line) {
          if (pos >= trace.size()) return false;
          size_t nl = trace.find('\n', pos);
          line.assign(trace, pos, nl - pos);
          pos = nl + 1;
          return true;
        },
        std::nullopt);
    std::string table = lib_sched::render_process_table(tasks);
    table_bytes = table.size();
    benchmark::DoNotOptimize(table);
  }
  state.counters["table_MB"] = static_cast<double>(table_bytes) / 1e6;
}
BENCHMARK(sched_table_of_one_migrating_task)->Arg(125000)->Arg(250000)->Arg(500000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
