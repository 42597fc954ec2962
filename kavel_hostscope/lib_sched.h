// lib_sched: the `sched` subcommand of kavel_hostscope, scheduling analysis of the whole host.
//
// It records a system-wide scheduler trace with perf and then either
//   - latency mode (-latency, the default): replays the trace event by event into one record
//     per task and prints a table of on-CPU time, off-CPU time, wake-up delay, switches,
//     migrations and the CPUs and NUMA nodes each task went through; or
//   - flame-graph mode (-flame): turns sleep and switch samples with call chains into an
//     off-CPU flame graph "<name>.svg".
//
// Sources by concern:
//   lib_sched.cpp         option checks, topology, the scheduler-statistics switch, recording
//   lib_sched_trace.cpp   typed events from `perf sched script` lines, and the one replay of
//                         typed events into task records
//   lib_sched_recording   typed events read directly from the recorder's file
//   lib_sched_report.cpp  choosing the source, the trace dump and the task table
//   lib_sched_flame.cpp   the flame-graph pipeline and its folding step
//   lib_sched_intervals   interval mode of the kernel engine (-I): each interval's table and
//                         records, and the scrape file of -prom (sched_metrics.h)
//
// The trace is analysed as a stream: memory grows with the number of tasks and threads seen
// (and, read directly, with the events of one round of the recorder), never with the length
// of the trace.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavel_hostscope/lib_output.h"
#include "kavel_hostscope/report_writer.h"
#include "outside_tools/private_dir.h"
#include "outside_tools/private_file.h"
#include "outside_tools/run_lock.h"
#include "support/cell.h"
#include "support/cli.h"
#include "support/svg_plot.h"

namespace outside {
class child_process;
class output_file;
}  // namespace outside
class sched_metrics;

class lib_sched {
 public:
  // A slot of the replay's keyed tables (tid_map, task_table), which address their entries
  // openly: an entry's position plus one (0: empty) and the upper half of its key's hash, so
  // that a probe compares the texts only on a likely match and no key is kept twice.
  struct table_slot {
    std::uint32_t index1 = 0;
    std::uint32_t tag = 0;
  };

  // Thread id -> process id, both as text; the first entry for a thread stays. The replay
  // asks whenever the thread in whose context the events are written changes, which on a busy
  // host is nearly every event.
  class tid_map {
   public:
    using value_type = std::pair<std::string, std::string>;  // thread id, process id
    using const_iterator = std::vector<value_type>::const_iterator;
    using iterator = const_iterator;

    tid_map() = default;
    tid_map(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
    // The process of tid; null when tid has no entry.
    const std::string* find(std::string_view tid) const;
    // Adds tid -> pid unless tid has an entry. The entry of tid either way, which stays where
    // it is until the next add.
    const value_type& add(std::string_view tid, std::string_view pid);
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    // The entries in the order they were added.
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    // The same entries, whatever the order in which they were added.
    bool operator==(const tid_map& other) const;

   private:
    // The position of the slot of tid: its entry's, or the empty one where it would go.
    size_t slot_of(std::uint64_t h, std::string_view tid) const;
    void grow();
    std::vector<value_type> entries_;
    std::vector<table_slot> slots_;
  };

  // What the trace says about the process of each thread, from two sources kept apart:
  // `own` from the "<pid>/<tid>" field of the lines written in the thread's own context (the
  // kernel's word on the thread's process), `forked_by` from the fork lines (the process that
  // forked it, which for a new process is its parent, not itself).
  struct thread_tables {
    tid_map own;
    tid_map forked_by;
  };

  // The kinds of scheduler event the replay tells apart; none for an event it passes over.
  enum class trace_kind {
    none,
    wakeup,          // sched_waking, sched_wakeup, sched_wakeup_new
    runtime,         // sched_stat_runtime
    context_switch,  // sched_switch
    migration,       // sched_migrate_task
    fork,            // sched_process_fork
    wait,            // sched_stat_wait, sched_stat_sleep
  };

  // One typed scheduler event, as every source hands it to the replay: the dump reader (one
  // event per `perf sched script` line) and the recording reader (one per tracepoint sample of
  // the recorder's file). The views stay valid only until the source's next event.
  struct trace_info {
    trace_kind type = trace_kind::none;
    std::int64_t timestamp = 0;  // ns
    long cpu = -1;               // the CPU that recorded it; -1 when the source did not say
    // The thread in whose context the event was written: the kernel's word on its process.
    std::string_view context_pid, context_tid;
    std::string_view comm;                 // for a switch: the task leaving the CPU; for a fork: the parent
    std::string_view tid;                  // for a fork: the parent's id (the pid= value)
    long orig_cpu = 0;                     // wake-up: target CPU; migration: source CPU
    long dest_cpu = 0;                     // migration: destination CPU
    std::int64_t runtime = 0;              // run time: ns
    std::string_view next_comm, next_tid;  // switch: the task entering the CPU
    std::string_view child_tid;            // fork: the new thread
    // The source knows the task (for a switch: the leaving one) or the entering one to be the
    // program's own, by its process id: it gets no row, whatever its name.
    bool own = false, next_own = false;
  };
  // A source of typed events: fills the event and returns true, or returns false at the end.
  using event_source = std::function<bool(trace_info&)>;

  // The kind of a tracepoint of the "sched" system, by its name; none for the ones the
  // analysis does not use (sched_stat_iowait among them).
  static trace_kind tracepoint_kind(std::string_view name);

  // A time stamp that no event carries: no wake-up or switch-out pending.
  static constexpr std::int64_t no_time = -1;

  // Wake-up delays counted in log2 buckets of whole microseconds, a delay's nanoseconds
  // rounded to the nearest microsecond, halves up (1,500 ns counts as 2 us): bucket 0 holds 0
  // and 1 us, bucket k above it 2^k to 2^(k+1)-1 us. A fixed array, so a task costs the same
  // however many wake-ups it has.
  static constexpr size_t kDelayBuckets = 48;  // up to 2^48 us, nine years
  using delay_buckets = std::array<std::uint32_t, kDelayBuckets>;

  // One row of the table. Times are kept in whole nanoseconds, as the trace has them, and
  // turned into milliseconds only where they are shown.
  struct task_info {
    std::string pid_tid;  // "<pid>/<tid>", settled once the whole trace is read
    std::string tid;
    std::string comm;
    std::int64_t on_cpu = 0;                 // ns
    std::int64_t off_cpu = 0;                // ns
    std::int64_t max_off_cpu = 0;            // ns
    std::int64_t wakeup_time = no_time;      // ns
    std::int64_t switch_out_time = no_time;  // ns
    long long switches = 0;
    std::int64_t delay = 0;      // ns
    std::int64_t max_delay = 0;  // ns
    long long migrations = 0;
    std::vector<long> cpu_map;   // the CPUs the task ran on, a migration's target after its source
    std::vector<int> numa_map;   // the nodes of those CPUs, a node again only after another
    delay_buckets delay_hist{};  // the wake-up delays of `delay`, one count each
    // Interval mode: the record holds only what an earlier interval left pending (a wake-up
    // or a switch-out), no event of this interval has named the task yet.
    bool carried = false;
  };

  // Nanoseconds as the table's milliseconds.
  static double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

  // Task records keyed by name and thread id, in the order in which the keys first appeared.
  // A record found or added stays where it is only until the next add.
  class task_table {
   public:
    task_info* find(std::string_view comm, std::string_view tid);
    // The record of comm and tid; a new one (with its comm and tid set) when there is none.
    task_info& find_or_add(std::string_view comm, std::string_view tid);
    size_t size() const { return records_.size(); }
    // The records, in order of creation, moved out; the table is empty afterwards.
    std::vector<task_info> take_records();

   private:
    // Open addressing over the records themselves (table_slot). Every event looks a task up,
    // so this is the replay's hottest path.
    static std::uint64_t hash(std::string_view comm, std::string_view tid);
    // The slot of the key: its record's, or the empty one where it would go.
    table_slot& slot_of(std::uint64_t h, std::string_view comm, std::string_view tid);
    void grow();
    // Whether the record at position index1 - 1 (none for 0) is the one of comm and tid.
    bool holds(std::uint32_t index1, std::string_view comm, std::string_view tid) const;
    // One vector rather than a node per record, so that the finished records can be handed
    // on, and put in order, where they are.
    std::vector<task_info> records_;
    std::vector<table_slot> slots_;
    // The records of the last two tasks found, latest first, as positions plus one (0: none).
    // An event's task is most often one that the events just before named: the switch away
    // from a task follows its run time, and a migration or a switch to a task follows its
    // wake-up. Two text comparisons then take the place of a hash of both texts and a probe.
    std::array<std::uint32_t, 2> recent_{};
    // Beyond those, the last record found for each of a few tid texts, by their last digits:
    // the events of a host's busy CPUs interleave, and their tasks take turns there.
    std::array<std::uint32_t, 64> by_tid_{};
  };

  // The -p text split at "," once. It narrows the table only: every task is replayed the
  // same with or without it, and the rows it does not select are left out at the end.
  struct pid_filter {
    bool active = false;
    std::vector<std::string> items;
    static pid_filter from(const std::optional<std::string>& pid);
  };

  // The kernel files the subcommand reads and writes, as the host names them; they are opened
  // under the host root (outside_tools/host_root.h).
  static constexpr const char* cpuinfo_file = "/proc/cpuinfo";
  static constexpr const char* schedstats_file = "/proc/sys/kernel/sched_schedstats";
  // Held from before recording until the trace is gone: runs share the scheduler-statistics
  // switch and its restore record, so only one may change them at a time.
  static constexpr const char* run_lock_file = "/run/kavel_hostscope-sched.lock";
  // The recordings go into a directory of the run's own ("<temp dir>/kavel_sched.XXXXXX",
  // outside_tools/private_dir.h), never to a fixed name where a user's own recording may lie.
  // Beside the lock, the note that names it, for the next run should this one be killed.
  static constexpr const char* run_dir_prefix = "kavel_sched";
  static constexpr const char* run_dir_note = "/run/kavel_hostscope-sched.dir";
  // The names of the trace (latency mode; in flame-graph mode the processed one) and of the
  // raw trace of flame-graph mode in that directory.
  static constexpr const char* trace_name = "perf.data";
  static constexpr const char* raw_trace_name = "perf.data.raw";
  // Their paths in this run's directory; empty before sched_record has made it.
  std::string trace_path() const;
  std::string raw_trace_path() const;

  // Records the argument list (item 0: the program path); starts nothing, touches no file.
  // Reports and messages go through `sink` (a test gives one of its own).
  explicit lib_sched(std::vector<std::string> argv, outside::report_sink sink = outside::report_sink());

  // The subcommand: record, then draw or analyse, then remove the run's directory. Ends the
  // program through the orderly exit on the errors the subcommand reports: among them a run
  // refused while another one holds the lock, and a trace that is missing, empty, damaged or
  // was replaced by another file after recording. On every way out the directory this run
  // made is removed with everything in it.
  void sched_main(const cli::record& args);

  // --- recording (lib_sched.cpp) ---
  // The recording path: record with perf, check the trace, then draw or analyse it.
  void sched_record_and_report(const cli::record& args);
  // Checks, preparation and recording; returns when the recorder has ended. Takes the run lock
  // (then removes the directory of a run killed before it could), makes the run's directory
  // and the trace file, all kept for sched_main.
  void sched_record(const cli::record& args);
  // The tracepoints the chosen mode needs, asked of the perf found on PATH.
  void sched_check_env(const cli::record& args);
  // Rejects conflicting options, the first conflict in a fixed order, then a -cmd that names
  // no command.
  void exception_verification(const cli::record& args);
  // Fills num_thread, threads_per_core and threads_per_node. Throws when lscpu lacks a count.
  void get_cpu_topo();
  // The number of CPUs in /proc/cpuinfo text: its lines that contain "processor".
  static int processor_count(std::string_view cpuinfo);
  // What enable_schedstats did to the setting of scheduler statistics.
  enum class schedstats_change {
    switched_on,  // the setting read "0": restore_schedstats puts it back
    left_alone,   // any other value, or no readable setting
  };
  // Switches scheduler statistics on when they are off. While the run lock is held, the value
  // to restore is kept beside it before the switch, and removed again by the restore.
  schedstats_change enable_schedstats();
  void restore_schedstats();
  // Interrupts the recorder if it still exists.
  void kill_specified_process(const outside::child_process& recorder);
  // The recorder's argument list for the options (mode, then "--" and the workload, so that
  // no word of the workload is read as an option of the recorder).
  std::vector<std::string> recorder_argv(const cli::record& args) const;
  // The workload: -cmd split at runs of white space, else "sleep" with -d, else "sleep" "15".
  static std::vector<std::string> workload_argv(const cli::record& args);
  // The line shown on a terminal's error stream as the recorder starts: -d seconds (15 by
  // default), or until the -cmd command ends, at most -d seconds when both are given.
  static std::string recording_notice(const cli::record& args);

  // --- the kernel engine (lib_sched_engine_run.cpp, lib_sched_engine.h) ---
  // The engine of latency mode when -engine is not given: "perf" records with perf, anything
  // else (or unset) takes the kernel engine where it can run. The fake hosts of the tests set
  // it, as their perf is a fake and the kernel engine would see the real host; no user option.
  static constexpr const char* engine_variable = "KAVEL_SCHED_ENGINE";
  // The ring buffers' default size, in MB (-buffer), shared out among the CPUs: on a busy host
  // of 256 CPUs, about five million events a second, it holds some 70 ms of them, seven times
  // the gap between two reads (and the reader is woken early once a CPU's is half full).
  static constexpr double default_buffer_mb = 32;
  // Latency mode through the kernel engine, when chosen: the checks of the options, then the
  // engine attached for the run's length (or the -cmd command's), its events replayed as they
  // come, the table, and the events it lost, once. False, after one WARNING naming the reason,
  // when the engine cannot run and was not forced (the recording path runs then); forced with
  // -engine bpf, that is one ERROR and the orderly exit.
  bool run_engine(const cli::record& args);
  // Flame-graph mode through the kernel engine (lib_sched_flame_engine.cpp), for run_engine:
  // the stacks of tasks that waited, timed from switch-out to switch-in in the kernel for the
  // run's length (-d, 15 s by default; Ctrl+C ends it early and the graph is still drawn),
  // named, folded and drawn as the recording path draws them, then one WARNING line for each
  // kind of loss. `choice` is the engine asked for, `forced` whether -engine bpf was given.
  // False, after the engine's one WARNING line, when it cannot run and was not forced (or with
  // "perf" chosen, at once): the recording path runs then.
  bool run_flame_engine(const cli::record& args, const std::string& choice, bool forced);
  // Interval mode (-I, lib_sched_intervals.cpp): what the options ask of each interval.
  struct interval_plan {
    double seconds = 0;
    std::optional<long long> count;  // -count; none: until -d, -cmd or Ctrl+C
    // The outputs of the run, each opened once and written after every interval: -o (the
    // tables), -csv and -json as streams, -prom whole.
    std::shared_ptr<outside::output_file> output, csv, json;
    std::shared_ptr<sched_metrics> prom;
  };
  // The checks of -I, -count, -prom and -prom-top, and the outputs opened (the scrape file
  // checked) before the engine starts.
  interval_plan plan_intervals(const cli::record& args) const;
  // One interval's rows: the table (headed by the interval's number and its start and end as
  // Unix times) with -hist its histograms, the CSV rows and JSON lines with interval_start and
  // interval_end, and the scrape file rewritten with `lost`, the engine's lost events so far.
  void write_interval(const std::vector<task_info>& tasks, interval_plan& plan, long long number, double start,
                      double end, std::uint64_t lost) const;
  // The streams of the run ended, so that a failure to keep what they hold is reported.
  void finish_intervals(interval_plan& plan) const;
  // -i FILE: the table of a recording made elsewhere, read as the recording path reads its own.
  void report_input(const cli::record& args);
  // The line shown on a terminal's error stream as the kernel engine starts.
  static std::string engine_notice(const cli::record& args);

  // --- latency analysis (lib_sched_trace.cpp, lib_sched_report.cpp, lib_sched_recording.h) ---
  // The environment variable that picks the source of latency mode's events. Unset (or any
  // other value): the recording is read directly (lib_sched_recording.h), and through the
  // dump only when it holds something that reader does not take, which one WARNING line
  // names. "dump": through `perf sched script` alone, as the reference the direct reader is
  // compared with (the equality tests and benchmarks set it; it is no user option).
  static constexpr const char* source_variable = "KAVEL_SCHED_SOURCE";
  // Reads the recorded trace (directly, or through the dump) and prints or writes the table.
  // Through the dump, then shows what the dump wrote on its error stream, one "WARNING: " line
  // each. Read directly, then says once how many events the recorder lost, if any; a damaged
  // file ends the run with one ERROR line.
  void sched_report(const cli::record& args);
  // The direct reading of sched_report, of the recording at `path`: the table, or for a
  // damaged file one ERROR line and the orderly exit; false, after its one WARNING line, when
  // the file is to be read through the dump instead.
  bool report_from_recording(const std::string& path, const std::optional<std::string>& pid,
                             const std::optional<std::string>& output);
  // The lines to show for what the dump wrote on its error stream: "WARNING: perf sched
  // script: " and each line, trailing blanks cut; empty lines and perf's notes on fields it
  // will not print ("... Ignoring.") are left out.
  static std::vector<std::string> dump_warnings(std::string_view said);
  // Replays the lines that next_line hands out (false: no more) and prints the table.
  // skipped, when given, is read once the lines are replayed: lines next_line passed over as
  // unreadable, counted with those of an unexpected layout.
  void parse_output_to_table(const std::function<bool(std::string&)>& next_line, const std::optional<std::string>& pid,
                             const std::optional<std::string>& output, const size_t* skipped = nullptr);
  // The longest dump line read; a longer one is skipped without being held.
  static constexpr size_t kLongestTraceLine = 64 * 1024;
  // The dump's lines through the replay: the task records ordered by on-CPU time, largest
  // first, equal ones in order of creation, each labelled (label_of) and, with a -p text, only
  // those it selects (task_selected). unreadable, when given, receives the number of event
  // lines that had the shape of no event they named.
  std::vector<task_info> analyse_trace(const std::function<bool(std::string&)>& next_line,
                                       const std::optional<std::string>& pid, size_t* unreadable = nullptr) const;
  // The dump source: one trace line as a typed event (a fork included), or nothing for a line
  // to skip. unreadable is set for a line whose event text does not fit its kind.
  static std::optional<trace_info> read_dump_line(std::string_view line, bool* unreadable = nullptr);
  // One trace line: the event, or nothing for a line to skip (a fork line has fed the thread
  // tables by then). unreadable is set for a line whose event text does not fit its kind.
  static std::optional<trace_info> parse_sched_trace(std::string_view line, thread_tables& threads,
                                                     bool* unreadable = nullptr);
  // What an event tells of the process of a thread: a fork names the forking process of the
  // child, any other event the process of the thread it was written in. The first word stays.
  static void note_threads(const trace_info& event, thread_tables& threads);
  // The one replay: every event the source hands out, in its order, into task records; then
  // ordered, labelled and filtered as analyse_trace says.
  std::vector<task_info> analyse_events(const event_source& next_event, const std::optional<std::string>& pid) const;
  // The replay of interval mode, kept from one interval to the next so that tasks keep their
  // identity (and a pending wake-up or switch-out) across intervals.
  struct replay_state;
  static std::shared_ptr<replay_state> new_replay();
  // One interval: the events the source hands out until it returns false, replayed onto the
  // state; the rows of the tasks they named, with the interval's figures alone, ordered,
  // labelled and filtered as analyse_events does. Memory holds the tasks that are waiting or
  // off a CPU at the interval's end, never the tasks of every interval.
  std::vector<task_info> replay_interval(replay_state& st, const event_source& next_event,
                                         const std::optional<std::string>& pid) const;
  // The ordering, labels and -p filter of the replay's records.
  static std::vector<task_info> finish_records(std::vector<task_info> records, const thread_tables& threads,
                                               const std::optional<std::string>& pid);
  // The row label "<pid>/<tid>" of a thread: the process its own lines name; failing that, the
  // process that forked it; failing that, the thread id twice.
  static std::string label_of(std::string_view tid, const thread_tables& threads);
  // Whether a -p filter keeps a task's row: an item equals its thread id, the process its own
  // lines name, or the process that forked it (so a process keeps the children it forked).
  // Items are compared as texts; no filter keeps every row.
  static bool task_selected(const task_info& task, const thread_tables& threads, const pid_filter& filter);
  // The switch-in half of a switch.
  void process_next_process(const trace_info& record, task_table& table) const;
  task_info& fill_cpu_id(task_info& task, long cpu) const;
  int get_node_id(long cpu) const;
  // The table through the analyser's sink: on the console, or written whole into output. An
  // empty list prints nothing there (with -p, one line on standard error says no task
  // matched); a CSV file then gets the header row alone.
  // With `report.hist` the table has the percentile columns and the delay histograms follow
  // it; with `report.csv` the same rows are also written whole into that file as CSV, through
  // the same sink.
  void print_process_table(const std::vector<task_info>& tasks, const std::optional<std::string>& output) const;
  // The forms of the table the options ask for, in the order they are written: the text table
  // (to the console, or written whole into output), the CSV, the picture, the JSON. Each
  // makes its own text from the task records.
  report_writers<std::vector<task_info>> table_writers(const std::optional<std::string>& output) const;
  // With -json, the tasks as render_process_json lays them out, through the same sink: to
  // standard output for "-", else written whole into the file.
  void write_json(const std::vector<task_info>& tasks) const;
  // The table's text (every line ended by "\n"), empty for no tasks; with percentiles, the
  // columns "p50 delay" and "p99 delay" after "avg-delay".
  static std::string render_process_table(const std::vector<task_info>& tasks, bool percentiles = false);

  // The columns of the table, each writer placing and formatting a cell by the column it
  // belongs to rather than by where it stands.
  enum class task_column {
    pid_tid,
    command,
    on_cpu,
    off_cpu,
    max_off_cpu,
    switches,
    delay,
    max_delay,
    avg_delay,
    p50_delay,
    p99_delay,
    migrations,
    cpu_map,
    numa_map,
  };
  // The columns in display order; the two percentile columns only with `percentiles`.
  static const std::vector<task_column>& process_table_columns(bool percentiles);
  // A column's title in the text table and the CSV header ("avg-delay", "p50 delay").
  static const char* column_title(task_column column);
  // The table's header and one task's cells, shared by the text table and the CSV; the two
  // maps as map_text writes them.
  static std::vector<std::string> process_table_header(bool percentiles);
  static std::vector<support::cell> process_table_row(const task_info& task, bool percentiles);
  // A list of CPUs or nodes as the table shows it: "3->5->3", "" for none.
  template <class Number>
  static std::string map_text(const std::vector<Number>& items) {
    std::string text;
    for (const auto& item : items) {
      if (!text.empty()) text += "->";
      text += std::to_string(item);
    }
    return text;
  }

  // --- wake-up delay distribution and CSV (lib_sched_hist.cpp) ---
  // Counts one wake-up delay (ns) into its bucket; a negative one counts as 0.
  static void count_delay(delay_buckets& buckets, std::int64_t delay_ns);
  // The upper bound (us) of the bucket that holds the p-th percentile (0 < p <= 100) of the
  // counted delays; nullopt when nothing was counted.
  static std::optional<long long> delay_percentile_us(const delay_buckets& buckets, double p);
  // The histogram in log2 buckets from 0 -> 1 up to the largest bucket that holds a delay,
  // each with its count and a bar of "*" scaled to the fullest bucket; only the header line
  // when nothing was counted.
  static std::string render_delay_histogram(const delay_buckets& buckets);
  // What follows the table under -hist: one histogram of every task's delays, or with -p one
  // per task that has delays, under a line naming it.
  static std::string render_delay_histograms(const std::vector<task_info>& tasks, bool per_task);
  // The histograms of render_delay_histograms as a picture: one bar chart, or with per_task
  // one per task that has delays (a task without any has none), each bar a bucket with its
  // count, p50 and p99 marked at their buckets.
  static std::string render_delay_picture(const std::vector<task_info>& tasks, bool per_task,
                                          const support::svg::page& page);
  // The table's rows as CSV, header first; cpu-map and numa-map unwrapped.
  // With `interval` (start, end as Unix seconds) each row opens with "interval start" and
  // "interval end", and the JSON objects gain interval_start and interval_end after timestamp.
  static std::string render_process_csv(const std::vector<task_info>& tasks, bool percentiles,
                                        const std::pair<double, double>* interval = nullptr);
  // The table's rows as JSON lines, one object per task with every column under its header in
  // snake_case ("pid_tid", "command", "on_cpu", ..., times in ms as in the CSV); "command" is
  // the task's name as the trace gave it, repaired to valid UTF-8; "cpu_map" and "numa_map"
  // are arrays of the CPUs and nodes in the order the task ran on them. With percentiles, the
  // "p50_delay" and "p99_delay" columns and "delay_histogram", the task's wake-up delays as an
  // array of [low, high, count] buckets in usecs, up to the largest bucket that holds a delay.
  // Each object opens with "host" and "timestamp", the Unix time in seconds of the report.
  static std::string render_process_json(const std::vector<task_info>& tasks, bool percentiles, std::string_view host,
                                         double timestamp, const std::pair<double, double>* interval = nullptr);

  // What the latency report adds to the table, from -hist, -csv and -p.
  struct report_choices {
    bool hist = false;
    bool per_task = false;           // -p given: one histogram per task
    std::optional<std::string> pid;  // the -p text
    std::optional<std::string> csv;
    std::optional<std::string> svg;   // the picture of the histograms
    std::optional<std::string> json;  // "-": standard output
  };
  report_choices report;
  // Fills `report` from the options.
  void choose_report(const cli::record& args);

  // --- flame graph (lib_sched_flame.cpp) ---
  // Inject, script, folding step, collapse, render.
  void draw_flame_graph(const cli::record& args);
  // The render step: flamegraph.pl reading folded stacks from `folded_fd` and drawing into
  // `picture_fd`; both engines' graphs are drawn by it.
  outside::child_process start_flame_renderer(int folded_fd, int picture_fd) const;
  // State the folding step carries from line to line.
  struct fold_state {
    std::string comm;
    long long period_ms = 0;
  };
  // Folds one line of `perf script` output, appending what it yields to out.
  static void fold_script_line(fold_state& state, std::string_view line, std::string& out);

  // Whether tasks named as the program or the recorder (perf, perf-exec, kavel_hostscope) get
  // no row. A recording made with perf holds the recorder's own tasks under those names; the
  // kernel engine knows the program's tasks by their process id instead, so that another
  // user's perf and a thread that calls itself so keep their rows.
  bool own_tasks_by_name = true;

  // The state of one run.
  std::vector<std::string> argv;
  std::string base_path;
  int num_thread = 0;
  int threads_per_core = 0;
  int threads_per_node = 0;

 private:
  // The replay of one event against the run's tables.
  void replay_event(replay_state& state, const trace_info& event) const;
  std::string tool(const std::string& name) const;
  // The -svg picture of the histograms, written whole (nothing without -svg).
  void write_picture(const std::vector<task_info>& tasks) const;
  // Ends the run through Error unless the trace file holds what the recorder wrote: among
  // others for a recorder that failed on a file system it filled.
  void check_recorded_trace() const;
  // Ends the run through Error when the dump of `path` ended with a failure (`status`), as
  // it does for a file it cannot read; what it said (`said`) is shown first.
  void check_dump_status(const std::string& path, std::optional<int> status,
                         const std::vector<std::string>& said) const;

  lib_output out_;
  // The run's lock, its directory and the trace file it made, from sched_record until
  // sched_main ends.
  std::optional<outside::run_lock> lock_;
  std::optional<outside::private_dir> dir_;
  std::optional<outside::private_file> trace_;
  // The recorder's exit status, once it has ended.
  std::optional<int> recorder_status_;
  // The recording the report reads: -i FILE, or the trace this run recorded.
  std::string report_path() const;
  std::string input_path_;
  // The kernel engine, before it fell back, has said the mode and waited out -warmup.
  bool warmup_done_ = false;
};
