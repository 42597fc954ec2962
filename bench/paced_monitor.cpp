// CPU share of kavel_pmustat while it follows an interval stream in real time: a generated
// `collect -A core -I 50` stream of a 256-CPU host is replayed at its own pace through the
// built program on a fake host, and the program's CPU time over the wall time of the stream
// is printed, with how far the replay ever fell behind its schedule (a reader that cannot
// keep up fills the pipe, and the replay's writes wait).
//
//   paced_monitor [ipc|topdown-details] [intervals] [line]
//       (root; default: both, 100 intervals, each interval in one write)
//
// With "line" each record is its own write, as the counting tool writes its unbuffered
// standard error (it even writes each record in several pieces): the reader is then woken for
// every record it has caught up with, unless it waits for more to collect.
//
// The same program serves as the replaying perf on the fake host ("--pace ...").
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/fake_host.h"
#include "outside_tools/fd_io.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char* ipc_events[] = {"cpu-clock", "cpu/event=0x76/", "cpu/event=0xc0/", "cpu/event=0xc2/", "cpu/event=0xc3/"};

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// CPU seconds a process has run so far, all its threads together: the kernel's running time of
// each task, in nanoseconds, which a share of a few percent needs (the tick counts of the
// process's stat are 10 ms steps).
double cpu_seconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  if (DIR* dir = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
      double run = 0;
      if (in >> run) ns += run;
    }
    ::closedir(dir);
  }
  return ns / 1e9;
}

// User and system CPU ticks of a process, all its threads together (fields 14 and 15 of its
// stat); only their ratio is used, to split the precise running time.
std::pair<double, double> user_and_system_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t after_name = text.rfind(')');
  if (after_name == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(after_name + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return {user, system};
}

// The stream of `intervals` windows, formatted before the replay starts. Formatting while
// replaying would load the other core for the whole run, and on a host whose two cores share
// one physical core that alone slows the monitor by half; the replay itself is a write.
std::vector<std::string> windows_of(int cpus, int events, int intervals, int interval_ms) {
  std::vector<std::string> windows(static_cast<size_t>(intervals));
  char buf[512];
  for (int w = 1; w <= intervals; ++w) {
    std::string& window = windows[static_cast<size_t>(w - 1)];
    for (int cpu = 0; cpu < cpus; ++cpu)
      for (int e = 0; e < events; ++e) {
        int n = std::snprintf(buf, sizeof buf,
                              "{\"interval\" : %.9f, \"cpu\" : \"%d\", \"counter-value\" : \"%.6f\", \"unit\" : \"\", "
                              "\"event\" : \"%s\", \"event-runtime\" : 50012345, \"pcnt-running\" : 100.00, "
                              "\"metric-value\" : 0.000000, \"metric-unit\" : \"\"}\n",
                              interval_ms / 1000.0 * w, cpu, 1e6 * (e + 1) + cpu * 1000 + w, ipc_events[e % 5]);
        window.append(buf, static_cast<size_t>(n));
      }
  }
  return windows;
}

// The replaying perf: writes each interval's records at its time, then measures its parent.
int pace(int cpus, int events, int intervals, int interval_ms, bool by_line, const std::string& result) {
  const std::vector<std::string> windows = windows_of(cpus, events, intervals, interval_ms);
  pid_t monitor = ::getppid();
  double cpu_before = cpu_seconds(monitor);
  auto [user_before, system_before] = user_and_system_ticks(monitor);
  auto start = clock_type::now();
  double worst_lag_ms = 0;
  for (int w = 1; w <= intervals; ++w) {
    auto due = start + std::chrono::milliseconds(interval_ms * w);
    std::this_thread::sleep_until(due);
    std::string_view window = windows[static_cast<size_t>(w - 1)];
    if (!by_line) {
      if (outside::try_write_all(2, window) != 0) return 1;
    } else {
      for (size_t at = 0; at < window.size();) {
        size_t end = window.find('\n', at) + 1;
        if (outside::try_write_all(2, window.substr(at, end - at)) != 0) return 1;
        at = end;
      }
    }
    double lag = std::chrono::duration<double, std::milli>(clock_type::now() - due).count();
    if (lag > worst_lag_ms) worst_lag_ms = lag;
  }
  // The last interval is reported when the stream ends; give the reader the time of one
  // interval to finish the one before.
  std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  double wall = std::chrono::duration<double>(clock_type::now() - start).count();
  double cpu = cpu_seconds(monitor) - cpu_before;
  auto [user_after, system_after] = user_and_system_ticks(monitor);
  double user = user_after - user_before, system = system_after - system_before;
  double system_part = user + system > 0 ? system / (user + system) : 0;
  std::ofstream(result) << cpu << " " << wall << " " << worst_lag_ms << " " << system_part << "\n";
  return 0;
}

void measure(const std::string& metric, int intervals, bool by_line) {
  const int cpus = 256, events = metric == "ipc" ? 5 : 101, interval_ms = 50;
  harness::fake_host h({.cpus = cpus, .threads_per_core = 2, .ccx_threads = 16, .nodes = 2, .sockets = 2});
  std::string result = h.root() + "/paced.result";
  h.tool(harness::dist_perf,
         "case \"$1\" in\n"
         "  list) ;;\n"
         "  stat) exec '" +
             self_path() + "' --pace " + std::to_string(cpus) + " " + std::to_string(events) + " " +
             std::to_string(intervals) + " " + std::to_string(interval_ms) + (by_line ? " line" : " window") + " '" +
             result +
             "' ;;\n"
             "esac");
  harness::run_options opts;
  opts.timeout_seconds = intervals * interval_ms / 1000 + 60;
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", metric, "-A", "core", "-I", std::to_string(interval_ms), "-o",
                  "/dev/null"},
                 opts);
  double cpu = 0, wall = 0, lag = 0, system_part = 0;
  std::ifstream(result) >> cpu >> wall >> lag >> system_part;
  if (wall <= 0) {
    std::printf("%s: no measurement (status %d)\n%s\n", metric.c_str(), r.status, r.output.c_str());
    return;
  }
  std::printf(
      "%-16s 256 CPUs x %3d events, %d intervals of %d ms, %s: %.1f %% of one core (about %.0f %% of it "
      "in the kernel), worst lag %.0f ms\n",
      metric.c_str(), events, intervals, interval_ms, by_line ? "a write per record" : "a write per interval",
      100 * cpu / wall, 100 * system_part, lag);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--pace")
    return pace(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]),
                std::string(argv[6]) == "line", argv[7]);
  int intervals = argc > 2 ? std::stoi(argv[2]) : 100;
  bool by_line = argc > 3 && std::string(argv[3]) == "line";
  if (argc > 1) {
    measure(argv[1], intervals, by_line);
  } else {
    measure("ipc", intervals, by_line);
    measure("topdown-details", intervals, by_line);
  }
  return 0;
}
