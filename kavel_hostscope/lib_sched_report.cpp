// The trace dump of latency mode and the task table.
#include <iostream>

#include "kavel_hostscope/lib_sched.h"
#include "outside_tools/child_process.h"
#include "outside_tools/proc_files.h"
#include "support/text_table.h"

void lib_sched::sched_report(const cli::record& args) {
  auto pid = args.given("pid") ? std::optional<std::string>(args.text("pid")) : std::nullopt;
  auto output = args.given("output") ? std::optional<std::string>(args.text("output")) : std::nullopt;
  auto dump = outside::child_process::start({tool("perf"), "sched", "script", "-i", trace_file, "-F",
                                             "pid,tid,cpu,time,event,trace", "--ns"});
  // The dump of a large host runs to tens of millions of lines: each is replayed as it
  // arrives and dropped.
  parse_output_to_table([&](std::string& line) { return dump.read_line(line); }, pid, output);
  dump.discard_output();
  dump.wait();
}

void lib_sched::parse_output_to_table(const std::function<bool(std::string&)>& next_line,
                                      const std::optional<std::string>& pid,
                                      const std::optional<std::string>& output) {
  size_t unreadable = 0;
  auto tasks = analyse_trace(next_line, pid, &unreadable);
  if (unreadable > 0)
    std::cout << "WARNING: " << unreadable << " trace lines had an unexpected layout and were skipped."
              << std::endl;
  print_process_table(tasks, output);
}

std::string lib_sched::render_process_table(const std::vector<task_info>& tasks) {
  if (tasks.empty()) return {};
  std::vector<std::string> header = {"pid/tid", "command", "on-cpu",    "off-cpu", "max off-cpu", "switch",
                                     "delay",   "max delay", "avg-delay", "migration", "cpu-map", "numa-map"};
  std::vector<std::vector<support::cell>> rows;
  rows.reserve(tasks.size());
  for (const auto& t : tasks) {
    double average = t.switches != 0 ? t.delay / static_cast<double>(t.switches) : 0.0;
    rows.push_back({t.pid_tid, t.comm, t.on_cpu, t.off_cpu, t.max_off_cpu,
                    static_cast<support::whole>(t.switches), t.delay, t.max_delay, average,
                    static_cast<support::whole>(t.migrations), t.cpu_map, t.numa_map});
  }
  support::table_style style;
  style.max_width.assign(header.size(), std::nullopt);
  style.max_width[10] = 15;  // cpu-map
  style.max_width[11] = 8;   // numa-map
  return support::render_table(header, rows, style);
}

void lib_sched::print_process_table(const std::vector<task_info>& tasks,
                                    const std::optional<std::string>& output) const {
  if (tasks.empty()) return;
  std::string text = render_process_table(tasks);
  if (!output) {
    std::cout << text << std::flush;
    return;
  }
  outside::write_file_or_throw(*output, text);
}
