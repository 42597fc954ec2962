// The report layer of the counter monitor: every line a counting child prints arrives here
// through its reader. Counter records are grouped into samples (a fixed number of records on
// the system path, a time window grouped by aggregate label on the aggregate path), turned into
// metric rows, breakdown trees or raw configuration rows, and handed as typed values to the
// run's report writers (report_writer.h), which alone make text of them. The fabric tools'
// text blocks are relayed as they are, to the output file the run opened once or the console.
//
// Everything here runs in reader threads. Each reader owns its sample_buffer; the plan is read
// only. Tables are built whole and written with one call, so reports of several readers never
// interleave inside a table. A failed write to the output file is not a fault of one line: it
// throws outside::output_error out of report_result, for the reader to end the collection.
//
// The stream of one reader runs to millions of records a second on a large host, so the path
// of a record allocates nothing once the reader's buffers have grown: the line is parsed by
// the reader's own parser into a reused record, aggregate labels are interned per reader and
// records are grouped by their label's number, metric rows and trees are made in the reader's
// own storage, and tables and trees are laid out in a reused text. (The scrape file and the
// picture keep copies of what they are given; a text cell longer than a string's own room, such
// as an aggregate label of more than 15 characters, allocates as it is copied into a row.)
//
// A record whose value is unusable ("<not supported>", "<not counted>" of a short event list, a
// value that is no number) keeps its place in its sample: the sample still ends after the same
// number of records, so the samples after it stay aligned with the counting tool's output. The
// rows that would have used the unusable value are not printed; the error line tells why.
//
// A line that is no counter record (a warning of the counting tool, a damaged record) is
// reported and skipped. When it took the place of a record, its sample is short. With an
// interval the next interval's first record shows that: the short system-wide sample, or each
// short aggregate of a window, is reported on one error line and left out, and that record
// begins the next sample or window. So a lost line costs the sample, or the aggregate's rows,
// it fell in, and never the intervals after it; the scrape file keeps the interval before.
#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_pmustat/interval_pictures.h"
#include "kavel_pmustat/label_table.h"
#include "kavel_pmustat/metrics_file.h"
#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "kavel_pmustat/pcm_lib_metrics.h"
#include "kavel_pmustat/reader_setup.h"
#include "kavel_pmustat/report_writer.h"
#include "outside_tools/counter_record.h"
#include "outside_tools/output_file.h"
#include "outside_tools/report_sink.h"
#include "support/cell.h"

namespace pmustat {

// What the report layer reads of a run's plan; fixed before the readers start. The formats
// asked for (csv, json, prom, pictures, the output file) are what `writers` was made of
// (format_writers); the layer itself hands every row and tree to the writers alone.
struct report_plan {
  std::optional<std::string> output;  // the output file's name
  bool csv = false;
  // -json: every row and tree node as a JSON line (json_rows.h) instead of a table or tree.
  bool json = false;
  // -prom: the scrape file, rewritten after every interval; none without -prom.
  std::shared_ptr<metrics_file> prom;
  // The output file, opened once for the run and written through to its end; none: the console.
  // Its first failed write ends the reader that met it (output_error passes every handler here).
  std::shared_ptr<outside::output_file> output_file;
  // With -svg: where the rows and trees are kept for the picture as they are reported.
  std::shared_ptr<interval_pictures> pictures;
  // Every piece of the report goes to each of these, in order.
  report_writers writers;
  long long count_core_events = 0;
  long long count_l3_events = 0;
  long long count_cpus = 0;
  long long l3_count_cpus = 0;
  long long df_count_cpus = 0;
  long long threads_per_ccx = 0;
  long long threads_per_node = 0;
  std::ostream* console = &outside::default_console();
  // The mode, the fabric type and the meaning of -A, -I and -m, as planning parsed them.
  reader_setup setup;

  // The one path of every piece this layer prints: the output file above, else the console.
  outside::report_sink sink() const { return outside::report_sink(*console, output_file.get()); }
};

// Time in seconds, aggregate label and the number of CPUs (L3 instances, nodes) of one record.
struct record_triple {
  double time = 0;
  std::string label;
  support::whole count = 0;
};

// The records of one aggregate label in a time window, in arrival order; an unusable value is
// kept as none. The time and CPU count are the first record's.
struct window_group {
  double time = 0;
  std::uint32_t label = 0;  // the label's number in the reader's labels
  support::whole count = 0;
  std::vector<std::optional<double>> values;
};

// One record of a configuration sample or window: its report row, or none when unusable.
struct config_entry {
  double time = 0;
  std::optional<metric_row> row;
};

// A reader's buffer: one sample or window at a time; only the part of its path is used.
struct sample_buffer {
  std::vector<std::optional<double>> values;  // metric system path, in arrival order
  // System paths with an interval: the time of the sample's first record.
  double sample_time = 0;
  // Metric aggregate path: the window's groups, in the order their labels were first met.
  // Only the first `groups_used` belong to the window; the others keep their storage.
  std::vector<window_group> groups;
  size_t groups_used = 0;
  // The groups of the window before, which the next interval's first record ended; 0 before it.
  size_t groups_before = 0;
  std::vector<config_entry> rows;  // configuration paths
  std::vector<std::string> lines;  // fabric tool block

  // Kept from line to line, so that records cost no allocation once these have grown.
  outside::counter_record_parser parser;
  outside::counter_record record;
  label_table labels;
  std::string label_text;
  // Per label written as a small number, that label's number in `labels`, or -1.
  std::vector<std::int32_t> label_by_number;
  // Per label number its group in the window being read, or -1.
  std::vector<std::int32_t> group_of_label;
  std::vector<double> counts;
  // What the metric engine made last, and per metric of the reader's kind the rows of the
  // table being filled; rows of tables printed already wait in `spare_rows` with their cells.
  metric_result result;
  std::vector<std::vector<metric_row>> tables;
  std::vector<metric_row> spare_rows;
};

// What a reader does after a line: go on with the next, or stop reading for the report (the
// multiplexing exit, its message printed). A stopped reader still drains its child.
enum class reader_step { go_on, stop };

// A record's value, or the error line that tells why it cannot be used: an unusable value is
// an outcome of the counting tool, not a fault of the reader.
struct counter_value {
  std::optional<double> value;
  std::string error;  // set when there is no value and the reader goes on
  reader_step step = reader_step::go_on;
};

// Report headers of a configuration kind by mode (the metrics' are in the metric table); empty
// for a kind without configuration reports (the software child).
const std::vector<std::string>& config_header(child_kind kind, collection_mode mode);

// Entry for every line of a counting child: its kind, its event count, one line (a blank line is
// skipped). Prints any error of the line as one line and goes on; lets outside::output_error
// through. reader_step::stop after the multiplexing exit.
reader_step report_result(const report_plan& plan, child_kind kind, long long event_count, std::string_view line,
                          sample_buffer& buffer);
// The end of a counting child's stream: prints the window being read on an aggregate path (a
// system path drops an incomplete sample). The scrape file takes that window only when it is
// whole (as many aggregates as the window before, each with all its records): otherwise it
// keeps the last whole interval. Errors as report_result.
void finish_result(const report_plan& plan, child_kind kind, sample_buffer& buffer);

// Fabric tool output: lines are buffered until a line holding only a line end relays the block,
// each line followed by an empty line. Lets outside::output_error through.
void report_df_metric_result(const report_plan& plan, std::string_view line, sample_buffer& buffer);
// The end of a fabric tool's stream: relays the block being read, as a line end would. Errors as
// report_df_metric_result.
void finish_df_metric_result(const report_plan& plan, sample_buffer& buffer);

// The time, label and count of a record that a child of `kind` delivered.
record_triple parse_line_result(const outside::counter_record& record, child_kind kind, const report_plan& plan);
support::whole get_aggregate_cpu_nums(const outside::counter_record& record, const report_plan& plan);
// The value of a "counter-value" text, or why it is unusable. For the multiplexing exit, prints
// its message and returns no value with reader_step::stop.
counter_value get_counter_value(const report_plan& plan, const outside::counter_record& record);
// Whether a record at `time` starts a new window: the buffer holds records (its first one at
// `first_time`), an interval is given, and `time` lies at least half the interval past the
// first record. Records of one interval share their time; the next interval's time may come a
// little early or late. Without an interval a window lasts to the end of the stream.
bool check_interval(double time, std::optional<double> first_time, std::optional<long long> interval_ms);

// One table of a metric with its rows; nothing for a metric without rows or no rows.
void print_metric_result(const report_plan& plan, const metric_def& metric, const std::vector<metric_row>& rows);
// One table of configuration rows of a child kind (the header alone for no rows).
void print_config_result(const report_plan& plan, child_kind kind, const std::vector<metric_row>& rows);

// The pieces of report_result, for its four paths.
reader_step report_system_metric_result(const report_plan& plan, child_kind kind, long long event_count,
                                        std::string_view line, sample_buffer& buffer);
reader_step report_aggregate_metric_result(const report_plan& plan, child_kind kind, std::string_view line,
                                           sample_buffer& buffer);
reader_step report_system_config_result(const report_plan& plan, child_kind kind, long long event_count,
                                        std::string_view line, sample_buffer& buffer);
reader_step report_aggregate_config_result(const report_plan& plan, child_kind kind, std::string_view line,
                                           sample_buffer& buffer);
// Prints the buffer's configuration window (its header alone for a window of no records) and
// empties it.
void flush_config_window(const report_plan& plan, child_kind kind, sample_buffer& buffer);
// What ended a window: the next interval's first record, or the end of the stream.
enum class window_end { next_interval, stream_end };
// Prints the buffer's window (the buffer's labels name its records) and empties it; its values
// go to the interval being read of the scrape file, which the caller ends. An aggregate with
// fewer records than the metrics of `kind` use prints no rows: after the next interval's first
// record with one error line (a line of it was lost), at the end of the stream without one (the
// end cut it short, as it may cut a system path's last sample).
void calculate_aggregate_metric_result(const report_plan& plan, sample_buffer& buffer, child_kind kind,
                                       window_end end_of);

}  // namespace pmustat
