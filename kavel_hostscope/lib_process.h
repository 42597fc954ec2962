// The process resource monitor of kavel_hostscope (`process`): samples per-process CPU, memory,
// storage I/O and context-switch rates with pidstat, for every process, for given process ids
// or for a command it starts itself, optionally counts the system calls of the watched
// processes (in the kernel, or with strace where the kernel engine cannot run), and prints one
// table per sampler block (or per line). When the sampler ends it stops the tracer and the
// command and shows their output.
//
// The system calls are counted by the kernel engine (outside_tools/syscall_summary.h) unless
// it cannot run, when one WARNING line names why and strace counts them instead; -engine (or
// KAVEL_PROCESS_ENGINE) forces either.
//
// Children of a run: the sampler (always), the target (-cmd) and the tracer (-syscall, strace), each
// started from an argument vector with its standard error merged into its standard output.
// The sampler is read line by line on the calling thread; the target's and the tracer's output
// is gathered in the background and shown only in the stop sequence.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_hostscope/lib_output.h"
#include "kavel_hostscope/process_pictures.h"
#include "kavel_hostscope/report_writer.h"
#include "outside_tools/drained_child.h"
#include "outside_tools/output_file.h"
#include "outside_tools/syscall_summary.h"
#include "support/cli.h"

// Rows in flight: per report kind ("cpu", "mem", "io", "switch") the data lines gathered since
// that kind's last table, each a list of text fields.
using process_rows = std::map<std::string, std::vector<std::vector<std::string>>>;

// One report kind of the sampler.
struct process_report_kind {
  std::string name;          // "cpu"
  std::string option;        // dest of its report flag: "cpu"
  std::string sampler_flag;  // "-u"
  std::string keyword;       // text that marks its header line: "%CPU"
  int split_count;           // a data line is cut at most this many times
  std::vector<std::string> header;
};

// The four kinds in their fixed order: cpu, mem, io, switch.
const std::vector<process_report_kind>& process_report_kinds();

// One data line of the sampler: its kind and its fields as the sampler printed them (its full
// values), cut at most split_count times, the last field keeping the rest of the line.
struct process_sample {
  const process_report_kind& kind;
  std::vector<std::string_view> fields;
};

// A number of a sampler field in its column's unit: digits with a point and a sign, with the
// sampler's percent sign or size suffix (B, k or K, M, G, T: a size in kB, the sampler's unit
// for every size column). None for anything else, "nan" and "inf" included.
std::optional<double> sampler_number(std::string_view field);

// A field of the sampler's full output as its short form (`pidstat --human`) shows it, which the
// tables keep: a percentage with one decimal and "%" ("0.37" -> "0.4%"), a size in kB (VSZ,
// RSS) and a rate in kB/s (kB_rd/s, ...) with one decimal in the largest unit of 1024 that
// leaves a number from 1 (sizes from "k", rates from "B": "91692" -> "89.5M", "0.00" ->
// "0.0B"). Another column, or a field that is no plain number (already short, "nan"), as it
// is.
std::string sampler_shown_field(std::string_view column, std::string_view field);

// A date as the sampler's banner gives it.
struct sampler_date {
  int year = 0, month = 0, day = 0;
  bool operator==(const sampler_date&) const = default;
};

// The date of the sampler's banner line ("Linux 6.1 (vm) \t12/15/26 \t_x86_64_\t(2 CPU)"): its
// first field in the C locale's form MM/DD/YY (a year of this century) or in the ISO form
// YYYY-MM-DD. None for a line without one.
std::optional<sampler_date> sampler_banner_date(std::string_view banner);

// The seconds of the day of a sampler time field, "HH:MM:SS" on a 24-hour clock (as the sampler
// writes it under LC_ALL=C). None for another text.
std::optional<int> sampler_clock_seconds(std::string_view clock);

class lib_process {
 public:
  // Records the argument list (item 0: the program path) and finds the tool base directory;
  // starts nothing, touches no file.
  explicit lib_process(std::vector<std::string> argv);
  // Its writers refer to the monitor itself.
  lib_process(lib_process&&) = delete;
  lib_process& operator=(lib_process&&) = delete;

  // Runs `process` with its parsed options; returns when the run is over. Ends the program
  // through the orderly exit after an error message. Fills in the defaults of `interval` ("1")
  // and `interval_count` ("5") in its own copy of the options.
  void process_main(const cli::record& args);
  // The tool base directory; the entry's clean-up works on it.
  std::string get_run_tmp_dir() const;

  // Ends the program through Error at the first failing rule: -cmd with -p, -syscall without
  // -cmd or -p, -count without -I, a -p item made of digits that names no process. Other -p
  // items (such as pidstat's own ALL and SELF) are left for the sampler to judge.
  void parameter_verification(const cli::record& args) const;
  // How many of the report flags cpu, mem, io, switch are set (0 to 4).
  int count_parameter_num(const cli::record& args) const;
  // How the tables of a run are printed: one table per sampler block, or each row at once.
  enum class print_style { block, line };
  // Line style when at most one report flag is set and one process is watched (`pid_num` 1);
  // block style otherwise.
  print_style check_output_format(const cli::record& args) const;

  // Starts the sampler from `sampler_args`, reads it to its end, prints the last block, says
  // which requested tables got no rows (missing_table_notes) and runs the stop sequence. On
  // a line of invalid input prints "ERROR: Invalid Input.", stops every child not yet stopped
  // and ends the program (orderly exit, status 0).
  void run_process(const std::vector<std::string>& sampler_args, const cli::record& args,
                   outside::drained_child* target, outside::drained_child* tracer);

  // What one sampler line means for the run.
  enum class line_outcome {
    taken,          // stored, shown, skipped, or a header line
    invalid_input,  // a data line before any header line: the run ends with "Invalid Input."
  };
  // Handles one sampler line (trailing white space already removed): skips blank lines and
  // lines mentioning "Linux" or "Average", switches the current kind at a header line (in
  // block style printing the rows gathered so far first) and stores a data line as a row of
  // at most split-count + 1 fields, the last keeping the rest of the line. Every field is
  // stored as support::shown_text shows it: the command name is chosen by whoever started the
  // process. In line style the row is printed at once. A data line before any header line is
  // neither stored nor shown: invalid_input. A file that cannot be written throws
  // outside::output_error.
  [[nodiscard]] line_outcome parse_process_output(const std::string& line,
                                                  const std::optional<std::string>& output_file, print_style style,
                                                  process_rows& output_data);
  // Prints the rows of the current kind as one table under its header and empties them;
  // nothing when there is no current kind or no rows. With a file the table is appended to
  // the run's output, opened once under that name (a line end after the table); otherwise it
  // goes to standard output followed by one blank, a line end and an empty line. A file that
  // cannot be opened or written throws outside::output_error.
  void print_process_output(const std::optional<std::string>& output_file, process_rows& output_data);

  // True when there is no target or it is still running.
  bool check_target_status(const outside::drained_child* target) const;

  // The "NOTE: " lines for what the run did not show, once the sampler has ended: with a
  // target that has ended and no row gathered at all, that the command ended before the first
  // sample; otherwise one line for each requested report kind (the default cpu included) that
  // got no row in the whole run.
  std::vector<std::string> missing_table_notes(const cli::record& args, const outside::drained_child* target) const;

  // The stop sequence: the tracer's half, then the target's.
  void kill_child_process(outside::drained_child* target, outside::drained_child* tracer,
                          const std::optional<std::string>& output_file);
  // Interrupts the tracer if it still runs, collects its whole output and shows the
  // system-call block (in the file when one is named); with the kernel engine instead,
  // detaches it and shows its summary in the tracer's layout (support/syscall_table.h).
  void kill_syscall_process(outside::drained_child* tracer, const std::optional<std::string>& output_file);
  // Interrupts the target if it still runs, saying so in a "NOTE: " line (its output may end in
  // its own reaction to the interrupt), collects its whole output and shows the command output
  // block.
  void kill_target_process(outside::drained_child* target);

  // The tables and the system-call block written so far replace the -o file, whole; without
  // -o nothing. Until then an earlier file at the name stays as it was. The -json lines are
  // appended as the samples come, so the JSON output just ends here. Throws
  // outside::output_error.
  void finish_output();

  // From now on every data line of the sampler is also written as one JSON line into `path`
  // ("-": standard output): {"kind": "cpu", "time": 1797309422, "uid": 0, "pid": 13045,
  // "percent_usr": 0.5, ..., "command": "my worker"}, each column under its header in
  // snake_case. "time" is the Unix time of the sample in whole seconds: the sampler's time of
  // day on the date of its banner, in the host's time zone, a day later each time the clock
  // passes midnight; null when the sampler gave no date. A field that is a number is a JSON
  // number: a percentage as its number, a size in the column's unit (kB, as the sampler gives
  // it; a short "2.9M" would be 2969.6); the command is a JSON string, another text too. Throws outside::output_error
  // when the output cannot be opened.
  void json_to(const std::string& path);

  // The sampler was started at this Unix time: its first sample, which cannot come before, is
  // on the banner's date unless that would put it between a day and a half and half a day
  // earlier, when it is the day after (the sampler started before midnight, its first sample
  // came after). The run tells it as it starts the sampler; without it the first sample is
  // taken to be on the banner's date.
  void sampler_started_at(long long unix_seconds) { sampler_start_ = unix_seconds; }

  // The variable that chooses the system-call engine when -engine is not given.
  static constexpr const char* engine_variable = "KAVEL_PROCESS_ENGINE";

  // Run state, readable by tests.
  const std::string& current_type() const { return cur_type_; }
  void set_watched_processes(int n) { pid_num_ = n; }

 private:
  [[noreturn]] void fail_run(const std::string& message, outside::child_process& sampler,
                             outside::drained_child* target, outside::drained_child* tracer,
                             const std::optional<std::string>& output_file);
  // The stop sequence of a run that ends early: the sampler, then the halves not run yet.
  void stop_early(outside::child_process& sampler, outside::drained_child* target, outside::drained_child* tracer,
                  const std::optional<std::string>& output_file);
  // The -svg picture of the rows gathered, written whole once the run has ended; a failed
  // write is one ERROR line and a failed run.
  void write_picture(const cli::record& args) const;
  // Starts the kernel engine's summary; on failure says why and leaves strace to count (or,
  // when it was asked for by name, ends the run through Error). True when it runs.
  bool start_summary(const outside::syscall_summary::options& opts, bool forced);
  // The run's output under `path`, opened at the first call.
  outside::output_file& output_to(const std::string& path);
  // The Unix time of a sample stamped `clock` by the sampler; none without a banner's date.
  std::optional<long long> sample_time(std::string_view clock);

  std::vector<std::string> argv_;
  std::string base_path_;
  std::string cur_type_;                         // "" until the sampler's first header line; never reset in a run
  int pid_num_ = 100;                            // 100: all processes
  std::map<std::string, size_t> rows_gathered_;  // per report kind, over the whole run
  print_style output_format_ = print_style::block;
  // Which halves of the stop sequence have run (so an error path runs only the others).
  bool tracer_stopped_ = false;
  bool target_stopped_ = false;
  lib_output out_;
  // The -o file: opened once, written to a temporary name, put in place by finish_output().
  std::optional<outside::output_file> output_;
  // With -svg: the rows kept for the picture as they are gathered.
  std::optional<process_pictures> pictures_;
  // The forms each sample is written in besides the tables (the JSON lines, the picture's
  // rows), one added as its option is taken.
  report_writers<process_sample> sample_writers_;
  // The -json output, written line by line.
  std::optional<outside::output_file> json_;
  // The sampler's clock: the date of its banner, the midnights its time of day has passed
  // since, and its last time of day (-1: none yet).
  std::optional<sampler_date> sampler_date_;
  int sampler_days_ = 0;
  int last_clock_seconds_ = -1;
  std::optional<long long> sampler_start_;
  // The kernel engine's system-call summary, when it counts them.
  std::optional<outside::syscall_summary> summary_;
};
