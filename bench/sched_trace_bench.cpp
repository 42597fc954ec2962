// Parse and replay of scheduler trace dumps (`perf sched script` lines) into the task table,
// in lines per second; the replay alone of typed events, in events per second; and the
// recording read directly through the replay, next to the time perf itself takes to dump and to summarise the same
// trace.
//
//   sched_trace_bench                       generated trace, and a trace recorded here around
//                                           `perf bench sched messaging` (needs root)
//   KAVEL_SCHED_TRACE=<perf.data> sched_trace_bench   the real part uses that recording
//
// Before the benchmarks run, the program prints for the real trace: the wall time of
// `perf sched script` (to a pipe that is drained), of `perf sched latency`, and of the dump
// streamed through our analysis as `sched` does it, so the share the analysis adds to the
// dump can be read directly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kavel_hostscope/lib_sched.h"
#include "kavel_hostscope/lib_sched_recording.h"
#include "outside_tools/child_process.h"

namespace {

namespace fs = std::filesystem;

// A dump held in memory as one text, handed out line by line as the trace dump would be.
struct dump_text {
  std::string text;
  size_t lines = 0;
};

std::function<bool(std::string&)> reader(const dump_text& d) {
  size_t pos = 0;
  return [&d, pos](std::string& line) mutable {
    if (pos >= d.text.size()) return false;
    size_t nl = d.text.find('\n', pos);
    if (nl == std::string::npos) nl = d.text.size();
    line.assign(d.text, pos, nl - pos);
    pos = nl + 1;
    return true;
  };
}

lib_sched topology_of(int cpus, int per_core, int nodes) {
  lib_sched s({"sched_trace_bench"});
  s.num_thread = cpus;
  s.threads_per_core = per_core;
  s.threads_per_node = cpus / nodes;
  return s;
}

// A busy 128-CPU host: 6000 threads in 400 processes; each step on a CPU wakes a task, runs
// the current one, switches, and now and then migrates or forks, in the shares a real dump
// shows (run time and switch lines dominate).
dump_text generated_trace(size_t target_lines) {
  dump_text d;
  d.text.reserve(target_lines * 150);
  std::mt19937 rng(42);
  const int cpus = 128;
  const int threads = 6000;
  std::vector<int> current(cpus, 0);
  std::vector<std::string> names;
  for (int i = 0; i < threads; ++i)
    names.push_back(i % 7 == 0   ? "kworker/" + std::to_string(i % cpus) + ":1"
                    : i % 3 == 0 ? "java"
                                 : "server-" + std::to_string(i % 50));
  auto pid_of = [](int tid) { return 1000 + (tid / 15) * 15; };
  double t = 5000.0;
  char buf[512];
  // The dump's head of a line, up to the event's name, which it right-aligns with its "sched:"
  // in a field as wide as the longest ("sched:sched_stat_runtime").
  auto ctx = [&](int tid, int cpu, const char* event) {
    int n = tid == 0 ? std::snprintf(buf, sizeof buf, "    0/0     [%03d] %.9f: %24s: ", cpu, t, event)
                     : std::snprintf(buf, sizeof buf, " %5d/%-5d [%03d] %.9f: %24s: ", pid_of(tid), 1000 + tid, cpu, t,
                                     event);
    d.text.append(buf, static_cast<size_t>(n));
  };
  while (d.lines < target_lines) {
    int cpu = static_cast<int>(rng() % cpus);
    int next = static_cast<int>(rng() % threads) + 1;
    int prev = current[cpu];
    t += 0.000003;
    const std::string& next_name = names[next - 1];
    ctx(0, cpu, "sched:sched_waking");
    d.text += "comm=" + next_name + " pid=" + std::to_string(1000 + next) +
              " prio=120 target_cpu=" + std::to_string(cpu) + "\n";
    ++d.lines;
    if (prev != 0) {
      ctx(prev, cpu, "sched:sched_stat_runtime");
      d.text += "comm=" + names[prev - 1] + " pid=" + std::to_string(1000 + prev) +
                " runtime=" + std::to_string(rng() % 4000000) + " [ns]\n";
      ++d.lines;
    }
    std::string prev_name = prev == 0 ? "swapper/" + std::to_string(cpu) : names[prev - 1];
    int prev_tid = prev == 0 ? 0 : 1000 + prev;
    ctx(prev, cpu, "sched:sched_switch");
    d.text += "prev_comm=" + prev_name + " prev_pid=" + std::to_string(prev_tid) +
              " prev_prio=120 prev_state=S ==> next_comm=" + next_name + " next_pid=" + std::to_string(1000 + next) +
              " next_prio=120\n";
    ++d.lines;
    current[cpu] = next;
    if (rng() % 10 == 0) {
      int to = static_cast<int>(rng() % cpus);
      ctx(prev, cpu, "sched:sched_migrate_task");
      d.text += "comm=" + next_name + " pid=" + std::to_string(1000 + next) +
                " prio=120 orig_cpu=" + std::to_string(cpu) + " dest_cpu=" + std::to_string(to) + "\n";
      ++d.lines;
    }
    if (rng() % 200 == 0) {
      ctx(next, cpu, "sched:sched_process_fork");
      d.text += "comm=" + next_name + " pid=" + std::to_string(1000 + next) + " child_comm=" + next_name +
                " child_pid=" + std::to_string(1000 + next) + "\n";
      ++d.lines;
    }
  }
  return d;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::vector<std::string> dump_args = {"sched", "script", "-F", "pid,tid,cpu,time,event,trace", "--ns"};

std::vector<std::string> perf_command(std::vector<std::string> args, const std::string& data) {
  args.insert(args.begin(), "perf");
  args.insert(args.begin() + 3, {"-i", data});
  return args;
}

struct real_trace {
  dump_text dump;
  std::string data;
  fs::path scratch;
  bool ok = false;
};

real_trace& recorded() {
  static real_trace r = [] {
    real_trace r;
    outside::spawn_options opts;
    opts.search_path = true;
    if (const char* given = std::getenv("KAVEL_SCHED_TRACE")) {
      r.data = given;
    } else {
      std::string tmpl = (fs::temp_directory_path() / "sched_trace_bench.XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) return r;
      r.scratch = tmpl;
      r.data = tmpl + "/perf.data";
      auto rec = outside::run_capture({"perf", "sched", "record", "-o", r.data, "-a", "perf", "bench", "sched",
                                       "messaging", "-g", "10", "-l", "400"},
                                      opts);
      if (rec.status != 0) {
        std::fprintf(stderr, "recording failed (root needed):\n%s\n", rec.output.c_str());
        return r;
      }
    }
    // The dump once into memory for the benchmark; the timings below are separate runs.
    opts.err = outside::stream_mode::null;
    auto dump = outside::run_capture(perf_command(dump_args, r.data), opts);
    r.dump.text = std::move(dump.output);
    for (char c : r.dump.text) r.dump.lines += c == '\n';
    r.ok = r.dump.lines > 0;
    return r;
  }();
  return r;
}

void print_real_timings() {
  auto& r = recorded();
  if (!r.ok) return;
  outside::spawn_options opts;
  opts.search_path = true;
  opts.err = outside::stream_mode::null;
  double dump_only = 1e9, latency = 1e9, streamed = 1e9;
  auto machine = topology_of(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)), 1, 1);
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto dump = outside::child_process::start(perf_command(dump_args, r.data), opts);
    dump.discard_output();
    dump.wait();
    dump_only = std::min(dump_only, seconds_since(start));

    start = std::chrono::steady_clock::now();
    outside::run_capture(perf_command({"sched", "latency"}, r.data), opts);
    latency = std::min(latency, seconds_since(start));

    start = std::chrono::steady_clock::now();
    auto streamed_dump = outside::child_process::start(perf_command(dump_args, r.data), opts);
    auto tasks = machine.analyse_trace([&](std::string& line) { return streamed_dump.read_line(line); }, std::nullopt);
    benchmark::DoNotOptimize(tasks);
    streamed_dump.wait();
    streamed = std::min(streamed, seconds_since(start));
  }
  std::printf("recorded trace %s: %zu lines, %.1f MB of dump text\n", r.data.c_str(), r.dump.lines,
              r.dump.text.size() / 1e6);
  std::printf("  perf sched script, drained:          %8.3f s  (%.0f lines/s)\n", dump_only, r.dump.lines / dump_only);
  std::printf("  perf sched latency:                  %8.3f s\n", latency);
  std::printf("  perf sched script through analysis:  %8.3f s  (%+.1f%% over the dump alone)\n", streamed,
              100.0 * (streamed - dump_only) / dump_only);
}

void BM_ParseAndReplayGenerated(benchmark::State& state) {
  static dump_text d = generated_trace(400000);
  auto machine = topology_of(128, 2, 8);
  for (auto _ : state) {
    auto tasks = machine.analyse_trace(reader(d), std::nullopt);
    benchmark::DoNotOptimize(tasks);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.lines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.text.size()));
}
BENCHMARK(BM_ParseAndReplayGenerated)->Unit(benchmark::kMillisecond);

void BM_ParseAndReplayGeneratedFiltered(benchmark::State& state) {
  static dump_text d = generated_trace(400000);
  auto machine = topology_of(128, 2, 8);
  for (auto _ : state) {
    auto tasks = machine.analyse_trace(reader(d), std::string("1015,1030,2000,2015"));
    benchmark::DoNotOptimize(tasks);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.lines));
}
BENCHMARK(BM_ParseAndReplayGeneratedFiltered)->Unit(benchmark::kMillisecond);

// The replay alone: the generated dump's events read once beforehand, handed out from memory.
void BM_ReplayTypedEvents(benchmark::State& state) {
  static dump_text d = generated_trace(400000);
  static std::vector<std::string> lines;
  static std::vector<lib_sched::trace_info> events;
  if (events.empty()) {
    auto next = reader(d);
    for (std::string line; next(line);) lines.push_back(line);
    for (const auto& line : lines)
      if (auto e = lib_sched::read_dump_line(line)) events.push_back(*e);
  }
  // Every generated line is an event; fewer would measure a lighter mix than a real dump's.
  if (events.size() != lines.size()) {
    state.SkipWithError("generated lines that are no event");
    return;
  }
  auto machine = topology_of(128, 2, 8);
  for (auto _ : state) {
    size_t i = 0;
    auto tasks = machine.analyse_events(
        [&](lib_sched::trace_info& e) {
          if (i == events.size()) return false;
          e = events[i++];
          return true;
        },
        std::nullopt);
    benchmark::DoNotOptimize(tasks);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_ReplayTypedEvents)->Unit(benchmark::kMillisecond);

// The recorded trace read directly: mapping, decoding, ordering and the replay.
void BM_ReadRecordingAndReplay(benchmark::State& state) {
  auto& r = recorded();
  if (!r.ok) {
    state.SkipWithError("no recorded trace");
    return;
  }
  auto machine = topology_of(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)), 1, 1);
  size_t events = 0;
  for (auto _ : state) {
    sched_recording recording(outside::recording_file::open(r.data));
    events = 0;
    auto tasks =
        machine.analyse_events([&](lib_sched::trace_info& e) { return recording.next(e) && ++events; }, std::nullopt);
    benchmark::DoNotOptimize(tasks);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
}
BENCHMARK(BM_ReadRecordingAndReplay)->Unit(benchmark::kMillisecond);

void BM_ParseAndReplayRecorded(benchmark::State& state) {
  auto& r = recorded();
  if (!r.ok) {
    state.SkipWithError("no recorded trace");
    return;
  }
  auto machine = topology_of(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)), 1, 1);
  for (auto _ : state) {
    auto tasks = machine.analyse_trace(reader(r.dump), std::nullopt);
    benchmark::DoNotOptimize(tasks);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * r.dump.lines));
}
BENCHMARK(BM_ParseAndReplayRecorded)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  print_real_timings();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = recorded();
  if (!r.scratch.empty()) fs::remove_all(r.scratch);
  return 0;
}
