// Resident memory of a collection drawn as a picture: a generated `collect -m ipc -A core -I 100
// -count 600 -svg` stream of a 256-CPU host (153,600 cells per column) is replayed as fast as
// the program reads it through the built program on a fake host, and the largest resident set
// of the run is printed with the size of the picture and whether the renderer takes it.
//
//   picture_memory [intervals] [cpus]      (root; default 600 intervals of 256 CPUs)
//
// The largest resident set is that of the largest process the run waited for (the kernel's
// figure for all reaped descendants), which is the program: the replay formats each record as
// it writes it, and the fake host's runner holds nothing.
//
// The same program serves as the replaying perf on the fake host ("--replay ...").
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "harness/fake_host.h"
#include "harness/svg_render.h"
#include "outside_tools/fd_io.h"

namespace {

const char* ipc_events[] = {"cpu-clock", "cpu/event=0x76/", "cpu/event=0xc0/", "cpu/event=0xc2/", "cpu/event=0xc3/"};

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The replaying perf: every interval's records of every CPU, one write per interval.
int replay(int cpus, int intervals, int interval_ms) {
  char buf[512];
  std::string window;
  for (int w = 1; w <= intervals; ++w) {
    window.clear();
    for (int cpu = 0; cpu < cpus; ++cpu)
      for (int e = 0; e < 5; ++e) {
        // Instructions vary by CPU and interval, so the IPC heatmap has a pattern to show.
        double value = e == 2 ? 1e6 * (1 + (cpu * 7 + w) % 23) : 1e6 * (e + 1);
        int n = std::snprintf(buf, sizeof buf,
                              "{\"interval\" : %.9f, \"cpu\" : \"%d\", \"counter-value\" : \"%.6f\", \"unit\" : \"\", "
                              "\"event\" : \"%s\", \"event-runtime\" : 100012345, \"pcnt-running\" : 100.00, "
                              "\"metric-value\" : 0.000000, \"metric-unit\" : \"\"}\n",
                              interval_ms / 1000.0 * w, cpu, value, ipc_events[e]);
        window.append(buf, static_cast<size_t>(n));
      }
    if (outside::try_write_all(2, window) != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--replay")
    return replay(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]));
  const int intervals = argc > 1 ? std::stoi(argv[1]) : 600;
  const int cpus = argc > 2 ? std::stoi(argv[2]) : 256;
  const int interval_ms = 100;
  harness::fake_host h({.cpus = cpus, .threads_per_core = 2, .ccx_threads = 16, .nodes = 2, .sockets = 2});
  h.tool(harness::dist_perf, "case \"$1\" in\n  list) ;;\n  stat) exec '" + self_path() + "' --replay " +
                                 std::to_string(cpus) + " " + std::to_string(intervals) + " " +
                                 std::to_string(interval_ms) + " ;;\nesac");
  const std::string svg = h.root() + "/ipc.svg";
  harness::run_options opts;
  opts.timeout_seconds = 600;
  auto start = std::chrono::steady_clock::now();
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-A", "core", "-I", std::to_string(interval_ms),
                  "-count", std::to_string(intervals), "-o", "/dev/null", "-svg", svg},
                 opts);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  std::error_code ec;
  auto bytes = std::filesystem::file_size(svg, ec);
  std::printf(
      "%d CPUs x %d intervals, ipc (4 columns): status %d in %.1f s, largest resident set %.1f MB, "
      "picture %.1f MB\n",
      cpus, intervals, r.status, seconds, static_cast<double>(usage.ru_maxrss) / 1024,
      ec ? 0.0 : static_cast<double>(bytes) / 1e6);
  if (r.status != 0) std::printf("%s\n", r.output.substr(0, 2000).c_str());
  auto render_start = std::chrono::steady_clock::now();
  auto render = harness::render_svg(svg);
  std::printf("renderer: %s in %.1f s%s%s\n", render.rendered ? "rendered" : "failed",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - render_start).count(),
              render.warnings.empty() ? "" : ", said: ", render.warnings.substr(0, 500).c_str());
  return r.status == 0 && render.rendered ? 0 : 1;
}
