// Cost of one "topdown-details" sample on a reader thread: the tree of 56 nodes as the metric
// engine makes it into the reader's kept result, and the tree laid out as text or CSV into the
// kept text (what the report layer does before it writes the tree as one piece).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kavel_pmustat/pcm_lib_metrics.h"
#include "kavel_pmustat/pcm_lib_topdown.h"

namespace {

std::vector<double> sample() {
  std::vector<double> counts(101);
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = 1e6 * static_cast<double>(i + 1) + 12345;
  return counts;
}

const pmustat::metric_def& details() { return *pmustat::find_metric("topdown-details"); }

void BM_TopdownTree(benchmark::State& state) {
  auto counts = sample();
  pmustat::metric_result result;
  for (auto _ : state) {
    pmustat::calculate_metric(details(), counts, pmustat::collection_mode::system_wide, 1, "system", 8, result);
    benchmark::DoNotOptimize(result.tree.data());
  }
}
BENCHMARK(BM_TopdownTree);

void BM_TopdownTreeLaidOut(benchmark::State& state) {
  auto counts = sample();
  const bool csv = state.range(0) != 0;
  pmustat::metric_result result;
  std::string text;
  for (auto _ : state) {
    pmustat::calculate_metric(details(), counts, pmustat::collection_mode::system_wide, 1, "system", 8, result);
    text.clear();
    pmustat::append_topdown_tree(text, result.tree, csv);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TopdownTreeLaidOut)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
