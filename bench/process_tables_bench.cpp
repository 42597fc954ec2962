// Cost of one pidstat block for all processes: every line parsed, then the block laid out as
// one table and appended to a file (block style, as `process` without -p does per interval).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kavel_hostscope/lib_process.h"

namespace {

std::vector<std::string> block(int processes) {
  std::vector<std::string> lines{"",
                                 "04:35:25      UID       PID    %usr %system  %guest   %wait    %CPU   CPU  Command"};
  for (int i = 0; i < processes; ++i)
    lines.push_back("04:35:26        0     " + std::to_string(1000 + i) +
                    "    1.0%    0.0%    0.0%    0.0%    1.0%     1  kworker/1:0H-kblockd");
  return lines;
}

void BM_ProcessBlockToTable(benchmark::State& state) {
  const auto lines = block(static_cast<int>(state.range(0)));
  lib_process p({"/nonexistent/kavel_hostscope"});
  process_rows rows{{"cpu", {}}, {"mem", {}}, {"io", {}}, {"switch", {}}};
  const std::optional<std::string> file = "/dev/null";
  for (auto _ : state) {
    for (const auto& l : lines) (void)p.parse_process_output(l, file, lib_process::print_style::block, rows);
    p.print_process_output(file, rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProcessBlockToTable)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
