// Cost of one "topdown-details" sample on a reader thread: the tree of 56 nodes, and the tree
// laid out as text or CSV (what the report layer does before it writes the tree as one piece).
#include <benchmark/benchmark.h>

#include <sstream>
#include <vector>

#include "kavel_pmustat/pcm_lib_topdown.h"

namespace {

std::vector<double> sample() {
  std::vector<double> counts(101);
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = 1e6 * static_cast<double>(i + 1) + 12345;
  return counts;
}

void BM_TopdownTree(benchmark::State& state) {
  auto counts = sample();
  for (auto _ : state) benchmark::DoNotOptimize(pmustat::topdown_tree(counts));
}
BENCHMARK(BM_TopdownTree);

void BM_TopdownTreeLaidOut(benchmark::State& state) {
  auto counts = sample();
  const bool csv = state.range(0) != 0;
  for (auto _ : state) {
    std::ostringstream out;
    pmustat::print_topdown_tree(pmustat::topdown_tree(counts), out, csv);
    benchmark::DoNotOptimize(out.str());
  }
}
BENCHMARK(BM_TopdownTreeLaidOut)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
