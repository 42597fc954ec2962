// Throughput of the report layer on generated counting-tool streams, next to the rate of merely
// reading the same bytes from a child's pipe and splitting them into lines. Each benchmark
// reports records per second ("records/s").
//
//   system_ipc        -m ipc system-wide: samples of 5 records, one table per sample
//   no_aggr_ipc       -m ipc -A core -I: windows of 256 CPUs x 5 records, one 256-row table each
//   no_aggr_topdown   -m topdown-details -A core -I: windows of 256 x 101 records, one tree per CPU
//   csv_ipc           -m ipc -csv: one CSV block appended to the output file per sample
//   no_aggr_ipc_csv   no_aggr_ipc with -csv, the CSV file held open for the run as collect does
//   read_and_split    the no_aggr_ipc stream through `cat` and child_process::read_line
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "kavel_pmustat/pcm_bin_report.h"
#include "kavel_pmustat/report_formats.h"
#include "outside_tools/child_process.h"

namespace {

// A console that drops everything, so that terminal speed is not measured.
struct null_buffer : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};
null_buffer null_buf;
std::ostream null_console(&null_buf);

const char* ipc_events[] = {"cpu-clock", "cpu/event=0x76/", "cpu/event=0xc0/", "cpu/event=0xc2/", "cpu/event=0xc3/"};

std::string line(double interval, int cpu, const std::string& event, double value) {
  char buf[512];
  if (cpu >= 0)
    std::snprintf(buf, sizeof buf,
                  "{\"interval\" : %.9f, \"cpu\" : \"%d\", \"counter-value\" : \"%.6f\", \"unit\" : \"\", "
                  "\"event\" : \"%s\", \"event-runtime\" : 50012345, \"pcnt-running\" : 100.00, "
                  "\"metric-value\" : 0.000000, \"metric-unit\" : \"\"}\n",
                  interval, cpu, value, event.c_str());
  else
    std::snprintf(buf, sizeof buf,
                  "{\"counter-value\" : \"%.6f\", \"unit\" : \"\", \"event\" : \"%s\", "
                  "\"event-runtime\" : 50012345, \"pcnt-running\" : 100.00, \"metric-value\" : 0.000000, "
                  "\"metric-unit\" : \"\"}\n",
                  value, event.c_str());
  return buf;
}

// Windows of `cpus` CPUs, each CPU with `events` records (the ipc events, repeated as needed).
std::vector<std::string> per_cpu_stream(int windows, int cpus, int events) {
  std::vector<std::string> out;
  for (int w = 1; w <= windows; ++w)
    for (int cpu = 0; cpu < cpus; ++cpu)
      for (int e = 0; e < events; ++e)
        out.push_back(line(0.05 * w, cpu, ipc_events[e % 5], 1e6 * (e + 1) + cpu * 1000 + w));
  return out;
}

std::vector<std::string> system_stream(int samples) {
  std::vector<std::string> out;
  for (int s = 0; s < samples; ++s)
    for (int e = 0; e < 5; ++e) out.push_back(line(-1, -1, ipc_events[e], 2e9 * (e + 1) + s));
  return out;
}

pmustat::report_plan base_plan() {
  pmustat::report_plan plan;
  plan.console = &null_console;
  plan.setup = pmustat::reader_setup_of({.metric = "ipc"});
  plan.count_core_events = 5;
  plan.count_cpus = 256;
  plan.threads_per_ccx = 16;
  plan.threads_per_node = 128;
  return plan;
}

void run(benchmark::State& state, pmustat::report_plan plan, long long count, const std::vector<std::string>& stream) {
  plan.writers = pmustat::format_writers(plan);
  for (auto _ : state) {
    pmustat::sample_buffer buffer;
    for (const auto& l : stream) pmustat::report_result(plan, pmustat::child_kind::cpu, count, l, buffer);
    pmustat::finish_result(plan, pmustat::child_kind::cpu, buffer);
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(stream.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void system_ipc(benchmark::State& state) { run(state, base_plan(), 5, system_stream(20000)); }
BENCHMARK(system_ipc)->Unit(benchmark::kMillisecond);

void no_aggr_ipc(benchmark::State& state) {
  auto plan = base_plan();
  plan.setup = pmustat::reader_setup_of({.metric = "ipc", .aggregate_obj = "core", .interval = "50"});
  run(state, plan, 5, per_cpu_stream(40, 256, 5));
}
BENCHMARK(no_aggr_ipc)->Unit(benchmark::kMillisecond);

void no_aggr_topdown(benchmark::State& state) {
  auto plan = base_plan();
  plan.setup = pmustat::reader_setup_of({.metric = "topdown-details", .aggregate_obj = "core", .interval = "50"});
  plan.count_core_events = 101;
  plan.output = "/dev/null";
  plan.output_file = std::make_shared<outside::output_file>(
      outside::output_file::open(*plan.output, outside::output_file::shape::stream));
  run(state, plan, 101, per_cpu_stream(2, 256, 101));
}
BENCHMARK(no_aggr_topdown)->Unit(benchmark::kMillisecond);

void csv_ipc(benchmark::State& state) {
  auto plan = base_plan();
  char path[] = "/tmp/report_layer_bench_XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  plan.output = path;
  plan.output_file =
      std::make_shared<outside::output_file>(outside::output_file::open(path, outside::output_file::shape::stream));
  plan.csv = true;
  run(state, plan, 5, system_stream(20000));
  ::unlink(path);
}
BENCHMARK(csv_ipc)->Unit(benchmark::kMillisecond);

void no_aggr_ipc_csv(benchmark::State& state) {
  auto plan = base_plan();
  plan.setup = pmustat::reader_setup_of({.metric = "ipc", .aggregate_obj = "core", .interval = "50"});
  char path[] = "/tmp/report_layer_bench_XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  plan.output = path;
  plan.csv = true;
  plan.output_file =
      std::make_shared<outside::output_file>(outside::output_file::open(path, outside::output_file::shape::stream));
  run(state, plan, 5, per_cpu_stream(40, 256, 5));
  ::unlink(path);
}
BENCHMARK(no_aggr_ipc_csv)->Unit(benchmark::kMillisecond);

void read_and_split(benchmark::State& state) {
  auto stream = per_cpu_stream(40, 256, 5);
  char path[] = "/tmp/report_layer_bench_XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : stream) out << l;
  }
  for (auto _ : state) {
    auto child = outside::child_process::start({"/bin/cat", path});
    std::string l;
    size_t lines = 0;
    while (child.read_line(l)) ++lines;
    child.wait();
    benchmark::DoNotOptimize(lines);
  }
  ::unlink(path);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(stream.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(read_and_split)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
