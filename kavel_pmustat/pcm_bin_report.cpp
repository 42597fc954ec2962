#include "kavel_pmustat/pcm_bin_report.h"

#include <fmt/format.h>

#include <cmath>
#include <span>
#include <stdexcept>
#include <tuple>

#include "kavel_pmustat/pcm_lib_topdown.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/signals.h"
#include "support/division.h"
#include "support/number_format.h"
#include "support/orderly_exit.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace pmustat {

using support::cell;
using support::ratio_or_zero;
using support::whole;

namespace {

// An error the reader goes on past: one line on the console, whatever the report goes to and
// whatever the error text holds; the run ends with the failure status.
void error_line(const report_plan& plan, std::string text) {
  plan.sink().error({support::status_failed, support::line_breaks_to_blanks(std::move(text))});
}

// Runs one step of the report. A step's failure is one error line and the reader goes on with
// the next line; an output that cannot take the report ends it.
template <typename Step>
reader_step report_step(const report_plan& plan, Step&& step) {
  try {
    return step();
  } catch (const outside::output_error&) {
    throw;
  } catch (const std::exception& e) {
    error_line(plan, e.what());
  }
  return reader_step::go_on;
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Out of the way of the path of every record, whose frame it would otherwise widen.
[[noreturn, gnu::cold, gnu::noinline]] void not_a_record(std::string_view line) {
  throw std::runtime_error("ERROR: not a counter record: " + support::shown_excerpt(line));
}

// Parses a line into the reader's record, which stays valid until the next line.
const outside::counter_record& read_record(sample_buffer& buffer, std::string_view line) {
  line = without_line_end(line);
  if (!buffer.parser.parse(line, buffer.record)) not_a_record(line);
  return buffer.record;
}

// Value of a record, or none after printing why it cannot be used; the multiplexing exit
// says to stop.
counter_value usable_value(const report_plan& plan, const outside::counter_record& record) {
  counter_value v = get_counter_value(plan, record);
  if (!v.value && v.step == reader_step::go_on) error_line(plan, std::move(v.error));
  return v;
}

// The next `n` of `size` values from `pos` into out; false when one of them is unusable. Too
// few values are passed on as they are, for calculate_metric to refuse.
bool slice(const std::optional<double>* values, size_t size, size_t pos, size_t n, std::vector<double>& out) {
  out.clear();
  for (size_t i = pos; i < size && i < pos + n; ++i) {
    if (!values[i]) return false;
    out.push_back(*values[i]);
  }
  return true;
}

// A finished piece of the report: appended to the output file, or shown on the console
// without one. Once the file has failed, pieces are dropped: the failure was reported when it
// happened.
void emit(const report_plan& plan, std::string_view text) { plan.sink().report(text); }

// A table of the reader's, empty, its rows' storage kept for the tables after it.
std::vector<metric_row>& empty_table(sample_buffer& buffer, size_t m) {
  if (buffer.tables.size() <= m) buffer.tables.resize(m + 1);
  auto& table = buffer.tables[m];
  for (auto& row : table) buffer.spare_rows.push_back(std::move(row));
  table.clear();
  return table;
}

// Moves the row the metric engine made to the end of `table`; the engine's next row is made
// in the storage of a row printed before.
void take_row(sample_buffer& buffer, std::vector<metric_row>& table) {
  if (buffer.spare_rows.empty()) {
    table.emplace_back();
  } else {
    table.push_back(std::move(buffer.spare_rows.back()));
    buffer.spare_rows.pop_back();
  }
  std::swap(table.back(), buffer.result.row);
}

// Makes the metric's row in buffer.result, hands it to the writers that take rows one by one
// and says so; or hands the breakdown tree to every writer (a tree is one piece of the report,
// like a table) and returns false.
bool make_metric(const report_plan& plan, const metric_def& metric, std::span<const double> counts, double time,
                 const std::string& label, support::whole count, sample_buffer& buffer) {
  metric_result& result = buffer.result;
  calculate_metric(metric, counts, plan.setup.mode, time, label, count, result);
  if (result.output == metric_output::row) {
    const report_row row{metric, result.row, label, time};
    for (const auto& w : plan.writers) w->row(plan.setup, row);
    return true;
  }
  const report_tree tree{metric, time, label, result.tree};
  for (const auto& w : plan.writers) w->tree(plan.setup, tree);
  return false;
}

// Seconds and CPU count of a record of a child of `kind` (steps 1, 2, 4 and 5 of
// parse_line_result).
std::pair<double, whole> time_and_count(const outside::counter_record& record, child_kind kind,
                                        const report_plan& plan) {
  double count = static_cast<double>(get_aggregate_cpu_nums(record, plan));
  if (count == 0) {
    // A record that states no count stands for the CPUs, L3 instances or nodes its child counts on.
    switch (kind) {
      case child_kind::l3:
        count = ratio_or_zero(static_cast<double>(plan.l3_count_cpus), static_cast<double>(plan.threads_per_ccx));
        break;
      case child_kind::df:
        count = ratio_or_zero(static_cast<double>(plan.df_count_cpus), static_cast<double>(plan.threads_per_node));
        break;
      case child_kind::cpu:
      case child_kind::sw:
        count = static_cast<double>(plan.count_cpus);
        break;
    }
  }
  double time;
  if (record.interval) {
    time = *record.interval;
  } else {
    // Seconds per CPU: nanoseconds enabled, scaled by the share of time the counter ran.
    double runtime = record.event_runtime.value_or(0);
    double running = record.pcnt_running.value_or(0);
    time = ratio_or_zero(ratio_or_zero(runtime, running), count) / 10000000;
  }
  return {time, static_cast<whole>(count)};
}

// The aggregate label of a record, laid out in `text`.
void label_into(std::string& text, const outside::counter_record& record, const report_plan& plan) {
  const std::string_view field = plan.setup.level_field;
  text.assign(field);
  if (record.label_kind == field) {
    text += '-';
    text += record.label;
  }
}

// The number of a label written in decimal without leading zeros, below 65536: the CPUs,
// caches, nodes and sockets the counting tool labels its records with.
std::optional<std::uint32_t> small_number(std::string_view label) {
  if (label.empty() || label.size() > 5 || (label[0] == '0' && label.size() > 1)) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : label) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 0xffff) return std::nullopt;
  return n;
}

// The reader's number of a record's aggregate label. A label that is a small number is looked up
// by that number after its first record, without laying out its text: each record of a large
// host asks for it.
std::uint32_t label_number(sample_buffer& buffer, const outside::counter_record& record, const report_plan& plan) {
  std::optional<std::uint32_t> n;
  if (record.label_kind == plan.setup.level_field) n = small_number(record.label);
  auto& by_number = buffer.label_by_number;
  if (n && *n < by_number.size() && by_number[*n] >= 0) return static_cast<std::uint32_t>(by_number[*n]);
  label_into(buffer.label_text, record, plan);
  std::uint32_t label = buffer.labels.intern(buffer.label_text);
  if (n) {
    if (*n >= by_number.size()) by_number.resize(*n + 1, -1);
    by_number[*n] = static_cast<std::int32_t>(label);
  }
  return label;
}

// The records each aggregate of a window holds for the metrics of `kind`, usable or not.
size_t records_per_group(const report_plan& plan, child_kind kind) {
  size_t records = 0;
  for (const metric_def* metric : plan.setup.metrics_of(kind)) records += metric->event_count().value_or(0);
  return records;
}

// Whether every aggregate of the window has all its records: no line of the interval was lost.
bool groups_whole(const sample_buffer& buffer, size_t records) {
  for (size_t i = 0; i < buffer.groups_used; ++i)
    if (buffer.groups[i].values.size() < records) return false;
  return true;
}

// The error line of a sample that the next interval began before it had all its records.
std::string short_sample_error(std::string_view of, double time, size_t held, size_t needed) {
  return fmt::format("ERROR: sample{} at {:.2f} s holds {} of its {} counter records and is left out", of, time, held,
                     needed);
}

// The rows of one system-wide sample: each metric takes its counts from the values in turn.
void system_rows(const report_plan& plan, const record_triple& triple, const std::vector<const metric_def*>& metrics,
                 sample_buffer& buffer) {
  size_t pos = 0;
  for (const metric_def* metric : metrics) {
    size_t n = metric->event_count().value_or(0);
    bool usable = slice(buffer.values.data(), buffer.values.size(), pos, n, buffer.counts);
    pos += n;
    if (!usable) continue;  // an unusable record: its error line is all this metric shows
    if (!make_metric(plan, *metric, buffer.counts, triple.time, triple.label, triple.count, buffer)) continue;
    auto& table = empty_table(buffer, 0);
    take_row(buffer, table);
    print_metric_result(plan, *metric, table);
  }
}

// Prints one interval of `kind` and then ends it for the writers: whole when `whole`, cut
// short when not or when printing it failed half-way, so that a writer that keeps intervals
// (the scrape file) only ever holds whole ones.
template <typename Print>
void print_interval(const report_plan& plan, child_kind kind, bool whole, Print&& print) {
  try {
    print();
  } catch (...) {
    for (const auto& w : plan.writers) w->interval_end(kind, false);
    throw;
  }
  for (const auto& w : plan.writers) w->interval_end(kind, whole);
}

// Whether the window being read holds a whole interval: it has at least as many aggregates as the
// window before it (when there was one), each with a record, usable or not, for every event of
// the kind's metrics. The counting tool prints an interval aggregate by aggregate, so an
// interval that the end of its stream cut short lacks records of its last aggregate, or whole
// aggregates.
bool whole_window(const report_plan& plan, const sample_buffer& buffer, child_kind kind) {
  if (buffer.groups_used == 0) return false;
  if (buffer.groups_before != 0 && buffer.groups_used < buffer.groups_before) return false;
  return groups_whole(buffer, records_per_group(plan, kind));
}

}  // namespace

const std::vector<std::string>& config_header(child_kind kind, collection_mode mode) {
  using header = std::vector<std::string>;
  static const header config_output[] = {
      {"Time", "Level", "logical-cpus", "event", "data"},
      {"Time", "Level", "l3-instances", "event", "data"},
      {"Time", "Level", "node", "event", "data"},
  };
  static const header pid_config_output[] = {
      {"OnCpuTime", "event", "data"},
      {"WallClkTime", "event", "data"},
      {"WallClkTime", "event", "data"},
  };
  static const header none;
  if (kind == child_kind::sw) return none;
  const auto row = static_cast<size_t>(kind);  // cpu, l3, df: the tables' order
  return mode == collection_mode::task ? pid_config_output[row] : config_output[row];
}

reader_step report_result(const report_plan& plan, child_kind kind, long long event_count, std::string_view line,
                          sample_buffer& buffer) {
  return report_step(plan, [&] {
    bool system_path = plan.setup.level == aggregate_level::sys;
    if (plan.setup.metric_rows) {
      if (system_path) return report_system_metric_result(plan, kind, event_count, line, buffer);
      return report_aggregate_metric_result(plan, kind, line, buffer);
    }
    if (system_path) return report_system_config_result(plan, kind, event_count, line, buffer);
    return report_aggregate_config_result(plan, kind, line, buffer);
  });
}

void finish_result(const report_plan& plan, child_kind kind, sample_buffer& buffer) {
  if (plan.setup.level == aggregate_level::sys) return;  // the end drops an incomplete sample
  report_step(plan, [&] {
    if (plan.setup.metric_rows)
      // A window that the end of the stream cut short is still printed, but the scrape file
      // keeps the interval before it.
      print_interval(plan, kind, whole_window(plan, buffer, kind),
                     [&] { calculate_aggregate_metric_result(plan, buffer, kind, window_end::stream_end); });
    else
      flush_config_window(plan, kind, buffer);
    return reader_step::go_on;
  });
}

support::whole get_aggregate_cpu_nums(const outside::counter_record& record, const report_plan& plan) {
  if (plan.setup.mode == collection_mode::task) return 0;
  if (plan.setup.level == aggregate_level::core) return 1;
  return record.aggregate_number.value_or(0);
}

record_triple parse_line_result(const outside::counter_record& record, child_kind kind, const report_plan& plan) {
  record_triple t;
  std::tie(t.time, t.count) = time_and_count(record, kind, plan);
  label_into(t.label, record, plan);
  return t;
}

counter_value get_counter_value(const report_plan& plan, const outside::counter_record& record) {
  const std::string_view text = record.counter_value;
  if (text == "<not counted>" && (plan.count_core_events > 6 || plan.count_l3_events > 6)) {
    plan.sink().error({support::status_failed, "ERROR: Multiplexing is not supported when process is idle."});
    return {std::nullopt, {}, reader_step::stop};
  }
  if (!record.out_of_range.empty())
    return {std::nullopt, "ERROR: " + support::shown_excerpt(record.out_of_range) + " of event '" +
                              support::shown_excerpt(record.event) + "' is out of range"};
  if (record.counter_number) return {*record.counter_number, {}};
  if (auto v = support::parse_number(text)) return {*v, {}};
  return {std::nullopt, "ERROR: counter value '" + support::shown_excerpt(text) + "' of event '" +
                            support::shown_excerpt(record.event) + "' is no number"};
}

bool check_interval(double time, std::optional<double> first_time, std::optional<long long> interval_ms) {
  if (!first_time || !interval_ms) return false;
  // The counting tool stamps all records of one interval with the same time, but the steps
  // between intervals jitter around the interval (and exact steps differ from it by rounding),
  // so a step a little short of the interval is still a new interval. Half the interval lies
  // far from both.
  return time - *first_time >= static_cast<double>(*interval_ms) / 2000;
}

// With an interval, whether a record at `time` begins the next interval while the sample being
// filled, begun at `first_time`, holds fewer records than it needs (a line of it was lost): the
// short sample is then reported, for the caller to leave it out. Samples still end after their
// number of records; this finds where the next one begins after a loss, so that each sample
// after it holds the records of one interval. `first_time` becomes the time of the sample that
// the record belongs to.
bool sample_cut_short(const report_plan& plan, double time, size_t held, size_t needed, double& first_time) {
  const bool cut = held > 0 && check_interval(time, first_time, plan.setup.interval_ms);
  if (cut) error_line(plan, short_sample_error("", first_time, held, needed));
  if (held == 0 || cut) first_time = time;
  return cut;
}

reader_step report_system_metric_result(const report_plan& plan, child_kind kind, long long event_count,
                                        std::string_view line, sample_buffer& buffer) {
  if (blank(line)) return reader_step::go_on;
  const auto& record = read_record(buffer, line);
  if (plan.setup.interval_ms && sample_cut_short(plan, time_and_count(record, kind, plan).first, buffer.values.size(),
                                                 static_cast<size_t>(event_count), buffer.sample_time))
    buffer.values.clear();
  auto value = usable_value(plan, record);
  if (value.step == reader_step::stop) return reader_step::stop;
  buffer.values.push_back(value.value);
  if (static_cast<long long>(buffer.values.size()) < event_count) return reader_step::go_on;
  // The sample's values are used in place and then cleared, so the buffers keep their room; the
  // sample ends here whatever its printing meets, so the next one starts empty.
  struct emptied {
    std::vector<std::optional<double>>& values;
    ~emptied() { values.clear(); }
  } emptied_at_end{buffer.values};
  print_interval(plan, kind, true, [&] {
    system_rows(plan, parse_line_result(record, kind, plan), plan.setup.metrics_of(kind), buffer);
  });
  return reader_step::go_on;
}

reader_step report_aggregate_metric_result(const report_plan& plan, child_kind kind, std::string_view line,
                                           sample_buffer& buffer) {
  if (blank(line)) return reader_step::go_on;
  const auto& record = read_record(buffer, line);
  auto [time, count] = time_and_count(record, kind, plan);
  std::optional<double> first;
  if (buffer.groups_used > 0) first = buffer.groups.front().time;
  if (check_interval(time, first, plan.setup.interval_ms)) {
    // The next interval has begun: the window holds all its aggregates, and is whole unless a
    // line of it was lost. Whatever printing it meets, this record still begins the next one.
    buffer.groups_before = buffer.groups_used;
    const bool whole = groups_whole(buffer, records_per_group(plan, kind));
    report_step(plan, [&] {
      print_interval(plan, kind, whole,
                     [&] { calculate_aggregate_metric_result(plan, buffer, kind, window_end::next_interval); });
      return reader_step::go_on;
    });
  }
  const std::uint32_t label = label_number(buffer, record, plan);
  auto value = usable_value(plan, record);
  if (value.step == reader_step::stop) return reader_step::stop;
  // Records are grouped as they arrive: a window of a large host is tens of thousands of
  // records, and grouping them at its end would go over them, and memory, twice.
  auto& group_of = buffer.group_of_label;
  if (label >= group_of.size()) group_of.resize(label + 1, -1);
  if (group_of[label] < 0) {
    if (buffer.groups_used == buffer.groups.size()) buffer.groups.emplace_back();
    group_of[label] = static_cast<std::int32_t>(buffer.groups_used);
    window_group& g = buffer.groups[buffer.groups_used++];
    g.time = time;
    g.label = label;
    g.count = count;
    g.values.clear();
  }
  buffer.groups[static_cast<size_t>(group_of[label])].values.push_back(value.value);
  return reader_step::go_on;
}

void calculate_aggregate_metric_result(const report_plan& plan, sample_buffer& buffer, child_kind kind,
                                       window_end end_of) {
  // The window ends here whatever happens while it is printed.
  struct emptied {
    sample_buffer& buffer;
    ~emptied() {
      for (size_t i = 0; i < buffer.groups_used; ++i) buffer.group_of_label[buffer.groups[i].label] = -1;
      buffer.groups_used = 0;
    }
  } emptied_at_end{buffer};
  const std::span<const window_group> groups(buffer.groups.data(), buffer.groups_used);

  const auto& metrics = plan.setup.metrics_of(kind);
  const size_t records = records_per_group(plan, kind);
  for (size_t m = 0; m < metrics.size(); ++m) empty_table(buffer, m);
  for (const auto& g : groups) {
    if (g.values.size() < records) {
      // A lost line costs its aggregate's rows, the other aggregates' rows still print. The end
      // of the stream may cut the last aggregate short: left out as a system path's last sample.
      if (end_of == window_end::next_interval)
        error_line(plan, short_sample_error(" of " + support::shown_excerpt(buffer.labels.text(g.label)), g.time,
                                            g.values.size(), records));
      continue;
    }
    size_t pos = 0;
    for (size_t m = 0; m < metrics.size(); ++m) {
      size_t n = metrics[m]->event_count().value_or(0);
      bool usable = slice(g.values.data(), g.values.size(), pos, n, buffer.counts);
      pos += n;
      if (!usable) continue;
      if (make_metric(plan, *metrics[m], buffer.counts, g.time, buffer.labels.text(g.label), g.count, buffer))
        take_row(buffer, buffer.tables[m]);
    }
  }
  for (size_t m = 0; m < metrics.size(); ++m) print_metric_result(plan, *metrics[m], buffer.tables[m]);
}

namespace {

metric_row config_row(const report_plan& plan, const outside::counter_record& record, const record_triple& t,
                      double value) {
  if (plan.setup.mode == collection_mode::task) return {t.time, std::string(record.event), value};
  return {t.time, t.label, t.count, std::string(record.event), value};
}

std::vector<metric_row> usable_rows(std::vector<config_entry>& entries) {
  std::vector<metric_row> rows;
  for (auto& e : entries)
    if (e.row) rows.push_back(std::move(*e.row));
  return rows;
}

}  // namespace

void flush_config_window(const report_plan& plan, child_kind kind, sample_buffer& buffer) {
  auto entries = std::move(buffer.rows);
  buffer.rows.clear();
  auto rows = usable_rows(entries);
  // A window of nothing but unusable records has shown its error lines; an empty window (a
  // child that delivered nothing) still shows its header.
  if (!rows.empty() || entries.empty()) print_config_result(plan, kind, rows);
}

reader_step report_system_config_result(const report_plan& plan, child_kind kind, long long event_count,
                                        std::string_view line, sample_buffer& buffer) {
  if (blank(line)) return reader_step::go_on;
  const auto& record = read_record(buffer, line);
  auto triple = parse_line_result(record, kind, plan);
  if (plan.setup.interval_ms &&
      sample_cut_short(plan, triple.time, buffer.rows.size(), static_cast<size_t>(event_count), buffer.sample_time))
    buffer.rows.clear();
  auto value = usable_value(plan, record);
  if (value.step == reader_step::stop) return reader_step::stop;
  std::optional<metric_row> row;
  if (value.value) row = config_row(plan, record, triple, *value.value);
  buffer.rows.push_back({triple.time, std::move(row)});
  if (static_cast<long long>(buffer.rows.size()) < event_count) return reader_step::go_on;
  auto entries = std::move(buffer.rows);
  buffer.rows.clear();
  auto rows = usable_rows(entries);
  if (!rows.empty()) print_config_result(plan, kind, rows);
  return reader_step::go_on;
}

reader_step report_aggregate_config_result(const report_plan& plan, child_kind kind, std::string_view line,
                                           sample_buffer& buffer) {
  if (blank(line)) return reader_step::go_on;
  const auto& record = read_record(buffer, line);
  auto triple = parse_line_result(record, kind, plan);
  std::optional<double> first;
  if (!buffer.rows.empty()) first = buffer.rows.front().time;
  if (check_interval(triple.time, first, plan.setup.interval_ms)) flush_config_window(plan, kind, buffer);
  auto value = usable_value(plan, record);
  if (value.step == reader_step::stop) return reader_step::stop;
  std::optional<metric_row> row;
  if (value.value) row = config_row(plan, record, triple, *value.value);
  buffer.rows.push_back({triple.time, std::move(row)});
  return reader_step::go_on;
}

void print_metric_result(const report_plan& plan, const metric_def& metric, const std::vector<metric_row>& rows) {
  const auto& header = metric_header(metric, plan.setup.mode);
  if (rows.empty() || header.empty()) return;
  const report_table table{metric.name, &metric, header, rows};
  for (const auto& w : plan.writers) w->table(plan.setup, table);
}

void print_config_result(const report_plan& plan, child_kind kind, const std::vector<metric_row>& rows) {
  const auto& header = config_header(kind, plan.setup.mode);
  const std::string_view name = kind_name(kind);
  if (header.empty()) throw std::invalid_argument("no configuration report for kind '" + std::string(name) + "'");
  const report_table table{name, nullptr, header, rows};
  for (const auto& w : plan.writers) w->table(plan.setup, table);
}

namespace {

// Relays the fabric tool's block read so far, each line followed by an empty line, and empties
// it. Errors as report_df_metric_result.
void relay_block(const report_plan& plan, sample_buffer& buffer) {
  try {
    std::string block;
    for (const auto& l : buffer.lines) {
      block += l;
      if (l.empty() || l.back() != '\n') block += '\n';
      block += '\n';
    }
    buffer.lines.clear();
    if (!block.empty()) emit(plan, block);
  } catch (const outside::output_error&) {
    throw;
  } catch (const std::exception& e) {
    error_line(plan, e.what());
  }
}

}  // namespace

void report_df_metric_result(const report_plan& plan, std::string_view line, sample_buffer& buffer) {
  if (line == "\n" || line == "\r\n")
    relay_block(plan, buffer);
  else if (!line.empty())
    buffer.lines.emplace_back(line);
}

void finish_df_metric_result(const report_plan& plan, sample_buffer& buffer) { relay_block(plan, buffer); }

}  // namespace pmustat
