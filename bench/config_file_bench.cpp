// Cost of reading an XML counter configuration (`collect -i`) into the counting children's
// lists: a file of n events, a third each on core, L3 and fabric sources, read from disk and
// planned by a driver on a described host. The time must grow with n, not with n squared.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kavel_pmustat/pcm_bin.h"

namespace {

// A scratch directory standing for /sys/devices, with every performance unit present, and
// the configuration files beside it.
const std::string& devices() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "config_file_bench.XXXXXX").string();
    std::string path = ::mkdtemp(tmpl.data());
    for (const char* unit : {"amd_l3", "amd_df"}) std::filesystem::create_directory(path + "/" + unit);
    return path;
  }();
  return dir;
}

std::string hex(long long v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[v % 16]);
    v /= 16;
  } while (v > 0);
  return out;
}

// A configuration of `events` events (one mask each; fabric events one constid each).
std::string configuration_file(long long events) {
  std::string path = devices() + "/events_" + std::to_string(events) + ".xml";
  if (std::filesystem::exists(path)) return path;
  std::ofstream out(path);
  out << "<counters>\n";
  const char* units[] = {"cpu", "amd_l3", "amd_df"};
  for (int u = 0; u < 3; ++u) {
    out << "<source unit=\"" << units[u] << "\">\n";
    for (long long i = u; i < events; i += 3) {
      out << "<event value=\"" << hex(i % 0xfff + 1) << "\"><mask value=\"0x" << hex(i % 0xff) << "\"/>";
      if (u == 2) out << "<constid value=\"" << hex(i % 7) << "\"/>";
      out << "</event>\n";
    }
    out << "</source>\n";
  }
  out << "</counters>\n";
  return path;
}

void BM_ConfigurationFile(benchmark::State& state) {
  const long long events = state.range(0);
  const std::string path = configuration_file(events);
  for (auto _ : state) {
    pmustat::pcm_bin bin({"/nonexistent/kavel_pmustat"}, devices());
    bin.cpu_model = bin.lib.cpu_model = 0x1910;
    bin.parse_config_file(path);
    if (bin.count_core_events + bin.count_l3_events + bin.count_df_events != events)
      state.SkipWithError("events were lost");
    benchmark::DoNotOptimize(bin.cmd_core.data());
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_ConfigurationFile)->Arg(10000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
