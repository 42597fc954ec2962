// Choosing the source of latency mode, the trace dump, and the task table.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "kavel_hostscope/lib_sched.h"
#include "kavel_hostscope/lib_sched_recording.h"
#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/output_file.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/scratch_file.h"
#include "outside_tools/signals.h"
#include "outside_tools/wall_clock.h"
#include "support/strings.h"
#include "support/text_table.h"
#include "support/utf8.h"

namespace {

// One line for the events of either source that had the shape of no event they named.
void warn_unreadable(const outside::report_sink& sink, size_t unreadable) {
  if (unreadable > 0)
    sink.console("WARNING: " + std::to_string(unreadable) +
                 " trace lines had an unexpected layout and were skipped.\n");
}

}  // namespace

void lib_sched::choose_report(const cli::record& args) {
  report.pid = args.given("pid") ? std::optional<std::string>(args.text("pid")) : std::nullopt;
  report.hist = args.flag("hist");
  report.per_task = report.pid.has_value();
  if (args.given("csv")) report.csv = args.text("csv");
  if (args.has("svg") && args.given("svg")) report.svg = args.text("svg");
  if (args.given("json")) report.json = args.text("json");
}

void lib_sched::sched_report(const cli::record& args) {
  choose_report(args);
  auto pid = report.pid;
  auto output = args.given("output") ? std::optional<std::string>(args.text("output")) : std::nullopt;
  const std::string path = report_path();
  if (outside::get_env(source_variable).value_or("") != "dump" && report_from_recording(path, pid, output)) return;
  // What the dump says on its error stream (a damaged trace, lost events) is kept apart: read
  // among the trace lines it would be lost, or taken for events.
  auto errors = outside::scratch_file::make("perf sched script errors");
  outside::spawn_options opts;
  opts.err = outside::stream_mode::fd;
  opts.err_fd = errors.fd();
  // Nobody watches the lines arrive, and perf writes them a few KiB at a time.
  opts.bulk_output = true;
  auto dump = outside::child_process::start(
      {tool("perf"), "sched", "script", "-i", path, "-F", "pid,tid,cpu,time,event,trace", "--ns"}, opts);
  // The dump of a large host runs to tens of millions of lines: each is replayed as it
  // arrives and dropped.
  // A line of the dump is a few hundred bytes; a longer one is damage, counted with the
  // unreadable lines rather than held whole.
  size_t overlong = 0;
  size_t unreadable = 0;
  auto tasks = analyse_trace([&](std::string& line) { return dump.read_line(line, kLongestTraceLine, overlong); }, pid,
                             &unreadable);
  dump.discard_output();
  auto status = dump.wait();
  auto said = dump_warnings(errors.contents());
  // A dump that failed has read only part of the file, or nothing: a table of that part
  // (or a CSV of its header alone) would pass for the result.
  check_dump_status(path, status, said);
  warn_unreadable(out_.sink(), unreadable + overlong);
  print_process_table(tasks, output);
  out_.sink().console_lines(said);
}

void lib_sched::check_dump_status(const std::string& path, std::optional<int> status,
                                  const std::vector<std::string>& said) const {
  if (status.value_or(0) == 0) return;
  // A dump interrupted because the run was asked to stop says nothing about the file.
  outside::throw_if_stopped();
  out_.sink().console_lines(said);
  out_.Error(path + " is damaged: perf sched script could not read it (exit status " + std::to_string(*status) + ").");
}

bool lib_sched::report_from_recording(const std::string& path, const std::optional<std::string>& pid,
                                      const std::optional<std::string>& output) {
  std::vector<task_info> tasks;
  size_t unreadable = 0;
  std::uint64_t lost = 0;
  try {
    sched_recording recording(outside::recording_file::open(path));
    tasks = analyse_events([&](trace_info& event) { return recording.next(event); }, pid);
    unreadable = recording.unreadable();
    lost = recording.lost();
  } catch (const sched_recording::unsupported& e) {
    // Nothing has been shown yet: the dump starts over from the first event.
    out_.sink().console("WARNING: " + path + " is read through perf sched script: " + e.what() + ".\n");
    return false;
  } catch (const sched_recording::damaged& e) {
    out_.Error(path + " is damaged: " + e.what() + ".");
  }
  warn_unreadable(out_.sink(), unreadable);
  print_process_table(tasks, output);
  if (lost > 0)
    out_.sink().console("WARNING: the recorder lost " + std::to_string(lost) +
                        " events; delays and off-CPU times around them may be too long\n");
  return true;
}

std::vector<std::string> lib_sched::dump_warnings(std::string_view said) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < said.size();) {
    size_t end = std::min(said.find('\n', start), said.size());
    std::string_view line = said.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    // perf names, for every kind of event it did not record, the field it will not print:
    // "'trace' not valid for hardware events. Ignoring." That comes with every dump and
    // says nothing about this trace.
    if (line.empty() || line.find("Ignoring.") != std::string_view::npos) continue;
    lines.push_back("WARNING: perf sched script: " + std::string(line));
  }
  return lines;
}

void lib_sched::parse_output_to_table(const std::function<bool(std::string&)>& next_line,
                                      const std::optional<std::string>& pid, const std::optional<std::string>& output,
                                      const size_t* skipped) {
  size_t unreadable = 0;
  auto tasks = analyse_trace(next_line, pid, &unreadable);
  if (skipped) unreadable += *skipped;
  warn_unreadable(out_.sink(), unreadable);
  print_process_table(tasks, output);
}

const std::vector<lib_sched::task_column>& lib_sched::process_table_columns(bool percentiles) {
  using c = task_column;
  static const std::vector<task_column> plain = {c::pid_tid,     c::command,    c::on_cpu,  c::off_cpu,
                                                 c::max_off_cpu, c::switches,   c::delay,   c::max_delay,
                                                 c::avg_delay,   c::migrations, c::cpu_map, c::numa_map};
  static const std::vector<task_column> with_percentiles = {
      c::pid_tid,   c::command,   c::on_cpu,    c::off_cpu,   c::max_off_cpu, c::switches, c::delay,
      c::max_delay, c::avg_delay, c::p50_delay, c::p99_delay, c::migrations,  c::cpu_map,  c::numa_map};
  return percentiles ? with_percentiles : plain;
}

const char* lib_sched::column_title(task_column column) {
  switch (column) {
    case task_column::pid_tid:
      return "pid/tid";
    case task_column::command:
      return "command";
    case task_column::on_cpu:
      return "on-cpu";
    case task_column::off_cpu:
      return "off-cpu";
    case task_column::max_off_cpu:
      return "max off-cpu";
    case task_column::switches:
      return "switch";
    case task_column::delay:
      return "delay";
    case task_column::max_delay:
      return "max delay";
    case task_column::avg_delay:
      return "avg-delay";
    case task_column::p50_delay:
      return "p50 delay";
    case task_column::p99_delay:
      return "p99 delay";
    case task_column::migrations:
      return "migration";
    case task_column::cpu_map:
      return "cpu-map";
    case task_column::numa_map:
      return "numa-map";
  }
  return "";
}

std::vector<std::string> lib_sched::process_table_header(bool percentiles) {
  std::vector<std::string> header;
  for (auto column : process_table_columns(percentiles)) header.emplace_back(column_title(column));
  return header;
}

std::vector<support::cell> lib_sched::process_table_row(const task_info& t, bool percentiles) {
  // In ms, as every time of the table: the upper bound of the bucket that holds the percentile.
  auto percentile_ms = [&](double p) {
    return static_cast<double>(delay_percentile_us(t.delay_hist, p).value_or(0)) / 1000.0;
  };
  std::vector<support::cell> row;
  for (auto column : process_table_columns(percentiles)) {
    switch (column) {
      case task_column::pid_tid:
        row.emplace_back(t.pid_tid);
        break;
      case task_column::command:
        row.emplace_back(support::shown_text(t.comm));
        break;
      case task_column::on_cpu:
        row.emplace_back(ms(t.on_cpu));
        break;
      case task_column::off_cpu:
        row.emplace_back(ms(t.off_cpu));
        break;
      case task_column::max_off_cpu:
        row.emplace_back(ms(t.max_off_cpu));
        break;
      case task_column::switches:
        row.emplace_back(static_cast<support::whole>(t.switches));
        break;
      case task_column::delay:
        row.emplace_back(ms(t.delay));
        break;
      case task_column::max_delay:
        row.emplace_back(ms(t.max_delay));
        break;
      case task_column::avg_delay:
        // The average is per switch, not per wake-up: a task that is preempted often shows a
        // smaller average than its wake-ups alone would give.
        row.emplace_back(t.switches != 0 ? ms(t.delay) / static_cast<double>(t.switches) : 0.0);
        break;
      case task_column::p50_delay:
        row.emplace_back(percentile_ms(50));
        break;
      case task_column::p99_delay:
        row.emplace_back(percentile_ms(99));
        break;
      case task_column::migrations:
        row.emplace_back(static_cast<support::whole>(t.migrations));
        break;
      case task_column::cpu_map:
        row.emplace_back(map_text(t.cpu_map));
        break;
      case task_column::numa_map:
        row.emplace_back(map_text(t.numa_map));
        break;
    }
  }
  return row;
}

std::string lib_sched::render_process_table(const std::vector<task_info>& tasks, bool percentiles) {
  if (tasks.empty()) return {};
  std::vector<std::string> header = process_table_header(percentiles);
  support::table_style style;
  const auto& columns = process_table_columns(percentiles);
  style.max_width.assign(header.size(), std::nullopt);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == task_column::cpu_map) style.max_width[i] = 15;
    if (columns[i] == task_column::numa_map) style.max_width[i] = 8;
  }
  // A busy host has tens of thousands of tasks: their cells are made one row at a time
  // rather than all held at once.
  std::vector<support::cell> row;
  std::string text;
  support::render_table_rows_into(
      text, header, tasks.size(),
      [&](size_t r) -> const std::vector<support::cell>& { return row = process_table_row(tasks[r], percentiles); },
      style);
  return text;
}

report_writers<std::vector<lib_sched::task_info>> lib_sched::table_writers(
    const std::optional<std::string>& output) const {
  report_writers<std::vector<task_info>> writers;
  // The text table, with -hist the histograms after it; an empty table prints nothing.
  writers.emplace_back([this, output](const std::vector<task_info>& tasks) {
    if (tasks.empty()) return;
    std::string text = render_process_table(tasks, report.hist);
    if (report.hist) text += render_delay_histograms(tasks, report.per_task);
    if (!output)
      out_.sink().report(text);
    else
      out_.sink().report_whole(*output, text);
  });
  // The CSV gets its header even without tasks, so that a file from an earlier run does not
  // pass for this one's result.
  if (report.csv)
    writers.emplace_back([this](const std::vector<task_info>& tasks) {
      out_.sink().report_whole(*report.csv, render_process_csv(tasks, report.hist));
    });
  if (report.svg) writers.emplace_back([this](const std::vector<task_info>& tasks) { write_picture(tasks); });
  if (report.json) writers.emplace_back([this](const std::vector<task_info>& tasks) { write_json(tasks); });
  return writers;
}

void lib_sched::print_process_table(const std::vector<task_info>& tasks,
                                    const std::optional<std::string>& output) const {
  if (tasks.empty() && report.pid)
    out_.sink().errors("WARNING: no task in the trace matched -p " + support::shown_text(*report.pid) + ".\n");
  write_all(table_writers(output), tasks);
}

void lib_sched::write_picture(const std::vector<task_info>& tasks) const {
  if (!report.svg) return;
  std::vector<std::string> words{"kavel_hostscope"};
  words.insert(words.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  support::svg::page page{"kavel_hostscope sched: wake-up delays", support::shell_command_line(words),
                          outside::host_name()};
  outside::write_file_or_throw(*report.svg, render_delay_picture(tasks, report.per_task, page));
}

void lib_sched::write_json(const std::vector<task_info>& tasks) const {
  if (!report.json) return;
  out_.sink().report_whole(
      outside::output_file::open_or_standard_output(*report.json, outside::output_file::shape::whole),
      render_process_json(tasks, report.hist, outside::host_name(), outside::unix_time_seconds()));
}
