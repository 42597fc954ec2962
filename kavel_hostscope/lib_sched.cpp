// Option checks, topology, the scheduler-statistics switch and the recording.
#include "kavel_hostscope/lib_sched.h"
#include "outside_tools/report_sink.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <thread>

#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/host_root.h"
#include "outside_tools/private_file.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/progress.h"
#include "outside_tools/restore_record.h"
#include "outside_tools/run_lock.h"
#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"
#include "support/number_format.h"
#include "support/one_shot_timer.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace {

// Interrupts seen since the handler was installed, so that one that came before the recorder
// existed can be passed on to it.
std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_interrupt(int sig, siginfo_t* info, void* context) {
  interrupts.fetch_add(1, std::memory_order_relaxed);
  lib_output::signal_handler(sig, info, context);
}

// The whole number after the last blank of the lscpu line that begins with label.
long long lscpu_count(const std::string& lscpu, const std::string& label) {
  for (std::string_view line : support::split(lscpu, '\n')) {
    if (line.substr(0, label.size()) == label) {
      auto fields = support::split_blanks(line, support::white_space);
      if (!fields.empty()) {
        if (auto v = support::parse_whole(fields.back())) return *v;
      }
      throw std::runtime_error("lscpu: no number in the line \"" + std::string(line) + "\"");
    }
  }
  throw std::runtime_error("lscpu: no line \"" + label + "\"");
}

// Waits whole seconds, less when the run is asked to stop meanwhile (then nothing starts).
void pause_seconds(long long seconds) {
  outside::pause_unless_stopped(std::chrono::duration<double>(static_cast<double>(seconds)));
  outside::throw_if_stopped();
}

// Beside the run lock: the value scheduler statistics had before a run switched them on, so
// that the next holder of the lock switches them back off should the run be killed first.
outside::restore_record schedstats_record() {
  return {"/run/kavel_hostscope-sched.state", lib_sched::schedstats_file, "scheduler statistics"};
}

// Puts back what a run killed during its recording left switched on, before this run reads
// the setting.
void restore_after_a_lost_run() {
  auto line = schedstats_record().recover(
      [](const std::string& value) { outside::write_kernel_setting(lib_sched::schedstats_file, value); });
  if (line) outside::report_sink().console(*line + "\n");
}

// Scheduler statistics on for the length of the recording, when they were off before. The
// destructor switches them back on every way out, including a recorder that cannot be
// started.
class schedstats_window {
 public:
  explicit schedstats_window(lib_sched& sched)
      : sched_(sched), switched_(sched.enable_schedstats() == lib_sched::schedstats_change::switched_on) {}
  ~schedstats_window() {
    try {
      close();
    } catch (...) {
      // Already unwinding from a failure that will be reported; nothing more can be done.
    }
  }
  void close() {
    if (!switched_) return;
    switched_ = false;
    sched_.restore_schedstats();
  }

 private:
  lib_sched& sched_;
  bool switched_;
};

}  // namespace

lib_sched::lib_sched(std::vector<std::string> args, outside::report_sink sink)
    : argv(std::move(args)), base_path(outside::tool_base_dir(argv.empty() ? "" : argv[0])), out_(sink) {}

std::string lib_sched::tool(const std::string& name) const { return base_path + "/bin/third_party/" + name; }

void lib_sched::sched_main(const cli::record& args) {
  // Every way out, an orderly exit or a failure of the analysis included, removes the trace
  // this run made (a file that took its name is not ours to remove), and only then lets the
  // next run in.
  struct run_end {
    lib_sched& sched;
    ~run_end() {
      sched.trace_.reset();
      sched.dir_.reset();
      sched.lock_.reset();
    }
  } end{*this};

  if (args.given("min_offcpu") && !args.flag("flamegraph")) out_.usage_error("-m must be used with -flame.");
  if (args.given("input")) {
    report_input(args);
  } else if (!run_engine(args)) {
    sched_record_and_report(args);
  }
  // The JSON lines are the only thing on standard output, written whole at the very end: the
  // run ends as it would had it met a reader that left, rather than with success.
  if (report.json && *report.json == "-") outside::wait_for_standard_output_reader();
}

std::string lib_sched::report_path() const { return input_path_.empty() ? trace_path() : input_path_; }

void lib_sched::sched_record_and_report(const cli::record& args) {
  sched_record(args);
  check_recorded_trace();
  if (auto notice = outside::analysis_notice(trace_->now().size)) outside::progress_line(*notice);
  if (args.flag("flamegraph"))
    draw_flame_graph(args);
  else
    sched_report(args);
  // Removed here rather than by the guard, so that a failure to remove it is reported.
  trace_->remove();
  dir_->remove();
}

std::string lib_sched::trace_path() const { return dir_ ? dir_->file(trace_name) : std::string(); }

std::string lib_sched::raw_trace_path() const { return dir_ ? dir_->file(raw_trace_name) : std::string(); }

void lib_sched::check_recorded_trace() const {
  const std::string& path = trace_->path();
  auto seen = trace_->now();
  using kind = outside::private_file::kind;
  // The recorder stops when a write fails, leaving a file cut anywhere: blaming the file's
  // layout would hide that the disk filled.
  constexpr std::uint64_t nearly_full = 1 << 20;
  if (recorder_status_.value_or(0) != 0) {
    auto room = dir_->room();
    if (room && *room < nearly_full)
      out_.Error(std::string("The recording filled its file system: ") +
                 outside::sys_error(ENOSPC, dir_->path()).what() +
                 "; free some space there, or set TMPDIR to a directory with more.");
  }
  if (seen.what == kind::missing) out_.Error("No trace was recorded: " + path + " is missing.");
  // Whatever stands there now was not written by our recorder into our file: analysing it
  // would report on someone else's recording. It goes with the run's directory.
  if (seen.what == kind::other)
    out_.Error(path + " was replaced by another file during the recording; it is not analysed.");
  if (seen.size == 0) out_.Error("No trace was recorded: " + path + " is empty.");
}

void lib_sched::sched_record(const cli::record& args) {
  // Bad usage is said before anything of the host is looked at. The JSON lines describe the
  // task table, which flame-graph mode does not make.
  if (args.flag("flamegraph") && args.given("json")) out_.usage_error("-json can not be used with -flame.");
  sched_check_env(args);
  exception_verification(args);
  get_cpu_topo();
  bool flame = args.flag("flamegraph");
  if (!args.flag("latency") && !flame && !warmup_done_) out_.sink().console("Select -latency mode by default\n");

  std::optional<long long> warmup;
  if (args.given("warmup_time")) {
    warmup = support::parse_whole_between_blanks(args.text("warmup_time"));
    if (!warmup || *warmup < 0) out_.Error("Invalid warmup value.");
  }
  // The duration is checked before anything starts rather than once the recorder runs. With
  // -cmd it sets the timer; alone it is how long `sleep` keeps the recording open, and a value
  // that `sleep` refused would end the recording at once, with nothing to show for it.
  std::optional<double> limit;
  if (args.given("duration")) {
    auto seconds = support::parse_number(args.text("duration"));
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) out_.Error("Invalid duration value.");
    if (args.given("command")) limit = *seconds;
  }
  // Two runs would switch the scheduler statistics under each other and overwrite each
  // other's restore record: a second one is turned away before it touches anything.
  const std::string lock_path = outside::host_path(run_lock_file);
  lock_ = outside::run_lock::try_take(lock_path);
  if (!lock_) {
    auto holder = outside::run_lock::holder(lock_path);
    out_.Error("Another sched run" + (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
               " is recording; try again once it has ended.");
  }
  restore_after_a_lost_run();
  // A run killed during its recording left its directory, with a recording that may be as
  // large as the disk allowed.
  outside::private_dir::remove_left_by_lost_run(run_dir_note, run_dir_prefix);
  if (warmup && !warmup_done_) pause_seconds(*warmup);

  dir_ = outside::private_dir::make(run_dir_prefix, run_dir_note);
  std::vector<std::string> recorder_args = recorder_argv(args);
  const std::string trace = flame ? raw_trace_path() : trace_path();
  trace_ = outside::private_file::create(trace);

  // The handler goes in before the kernel setting is touched: from here on an interrupt must
  // not end the program with scheduler statistics left on.
  outside::install_handler(SIGINT, &on_interrupt);
  int interrupts_before = interrupts.load();
  schedstats_window schedstats(*this);
  std::optional<outside::child_process> recorder;
  recorder.emplace(outside::child_process::start(recorder_args));
  // A Ctrl+C that came before the recorder existed did not reach it.
  if (interrupts.load() != interrupts_before) kill_specified_process(*recorder);
  outside::progress_line(recording_notice(args));
  std::optional<support::one_shot_timer> timer;
  if (limit) timer.emplace(std::chrono::duration<double>(*limit), [&] { kill_specified_process(*recorder); });
  // Nothing of the recorder's or the workload's output is shown.
  recorder->discard_output();
  if (timer) timer->cancel();
  recorder_status_ = recorder->wait();
  schedstats.close();
  // A run asked to stop analyses nothing: what was recorded is only removed.
  outside::throw_if_stopped();
}

std::string lib_sched::recording_notice(const cli::record& args) {
  std::optional<double> seconds = 15;
  if (args.given("duration"))
    seconds = support::parse_number(args.text("duration"));
  else if (args.given("command"))
    seconds.reset();
  return outside::recording_notice(seconds, args.given("command"));
}

void lib_sched::sched_check_env(const cli::record& args) {
  bool flame = args.flag("flamegraph");
  std::vector<std::string> needed = flame ? std::vector<std::string>{"sched_stat_sleep", "sched_process_exit"}
                                          : std::vector<std::string>{"sched_switch", "sched_stat_runtime"};
  // One listing answers every check: perf list takes a good tenth of a second.
  outside::captured_split listing;
  bool listed = true;
  try {
    outside::spawn_options opts;
    opts.search_path = true;
    opts.in = outside::stream_mode::null;
    listing = outside::run_capture_split({"perf", "list"}, opts);
  } catch (const outside::sys_error&) {
    listed = false;  // no perf on the search path: no check refuses
  }
  for (const auto& name : needed) {
    bool found = !listed || !listing.error.empty();
    std::string wanted = "sched:" + name;
    for (std::string_view line : support::split(listing.output, '\n'))
      if (line.find(wanted) != std::string_view::npos) found = true;
    if (found) continue;
    if (flame)
      out_.Error(
          "Do not support off-cpu flamegraph on this platform. Please use kernel version higher than 4.7, "
          "and make sure CONFIG_SCHEDSTATS is enabled");
    out_.Error(
        "Do not support schedule latency monitor on this platform. Please use kernel version higher than 4.7, "
        "and make sure CONFIG_SCHEDSTATS is enabled");
  }
}

void lib_sched::exception_verification(const cli::record& args) {
  bool pid = args.given("pid");
  bool command = args.given("command");
  bool flame = args.flag("flamegraph");
  bool latency = args.flag("latency");
  if (pid && command) out_.Error("-p can not be used with -cmd.");
  if (flame && pid) out_.Error("-p can not be used with -flame.");
  if (flame && command) out_.Error("-cmd can not be used with -flame.");
  if (latency && flame) out_.Error("-latency can not be used with -flame.");
  // The histogram and the CSV describe the task table, which flame-graph mode does not make.
  if (flame && args.flag("hist")) out_.Error("-hist can not be used with -flame.");
  if (flame && args.given("csv")) out_.Error("-csv can not be used with -flame.");
  // The picture draws the histograms, and only into a file of its own.
  if (args.has("svg") && args.given("svg")) {
    if (flame) out_.usage_error("-svg can not be used with -flame.");
    if (!args.flag("hist")) out_.usage_error("-svg must be used with -hist.");
    if (args.text("svg") == "-") out_.usage_error("-svg writes a file; a picture never goes to standard output.");
  }
  // An empty workload would leave the recorder with nothing to run: it would record the whole
  // host until interrupted.
  if (command) {
    auto workload = workload_argv(args);
    if (workload.empty()) out_.Error("-cmd names no command to run.");
    // Looked up as the recorder will, before anything is recorded: a command that cannot be
    // started would otherwise end in the recorder's own puzzling complaint about an empty
    // trace.
    if (!outside::which(workload.front()))
      out_.Error("-cmd: " + support::shown_text(workload.front()) + ": command not found");
  }
}

int lib_sched::processor_count(std::string_view cpuinfo) {
  int processors = 0;
  for (std::string_view line : support::split(cpuinfo, '\n'))
    if (line.find("processor") != std::string_view::npos) ++processors;
  return processors;
}

void lib_sched::get_cpu_topo() {
  int processors = processor_count(outside::read_kernel_file_or_throw(cpuinfo_file));
  outside::spawn_options opts;
  opts.search_path = true;
  opts.in = outside::stream_mode::null;
  std::string lscpu = outside::run_capture({"lscpu"}, opts).output;
  long long per_core = lscpu_count(lscpu, "Thread(s) per core");
  long long nodes = lscpu_count(lscpu, "NUMA node(s)");
  if (nodes <= 0) throw std::runtime_error("lscpu: " + std::to_string(nodes) + " NUMA nodes");
  num_thread = processors;
  threads_per_core = static_cast<int>(per_core);
  threads_per_node = static_cast<int>(processors / nodes);
}

lib_sched::schedstats_change lib_sched::enable_schedstats() {
  auto current = outside::read_kernel_file(schedstats_file);
  if (!current || outside::chomp(*current) != "0") return schedstats_change::left_alone;
  // Only the lock's holder keeps the record: two runs would overwrite each other's.
  if (lock_) {
    try {
      schedstats_record().write("0");
    } catch (const std::exception& e) {
      out_.sink().console(schedstats_record().unkept_warning(e) + "\n");
    }
  }
  outside::write_kernel_setting(schedstats_file, "1");
  return schedstats_change::switched_on;
}

void lib_sched::restore_schedstats() {
  outside::write_kernel_setting(schedstats_file, "0");
  if (lock_) schedstats_record().remove();
}

void lib_sched::kill_specified_process(const outside::child_process& recorder) {
  // interrupt() tests /proc/<pid> and signals through the process's own handle, so a process
  // that took over the id after the recorder ended is never hit.
  recorder.interrupt();
}

std::vector<std::string> lib_sched::workload_argv(const cli::record& args) {
  if (args.given("command")) {
    return support::to_strings(support::split_blanks(args.text("command"), support::white_space));
  }
  if (args.given("duration")) return {"sleep", args.text("duration")};
  return {"sleep", "15"};
}

std::vector<std::string> lib_sched::recorder_argv(const cli::record& args) const {
  std::vector<std::string> a;
  // Without build-id collection: the trace is analysed on the host that recorded it, and the
  // collection, once the workload has ended, writes copies of the vDSO as fixed names under
  // /tmp that a kill of the process group at that moment leaves behind.
  if (args.flag("flamegraph"))
    a = {tool("perf"),
         "record",
         "-e",
         "sched:sched_stat_sleep",
         "-e",
         "sched:sched_switch",
         "-e",
         "sched:sched_process_exit",
         "-g",
         "-o",
         raw_trace_path(),
         "--no-buildid",
         "-a"};
  else
    a = {tool("perf"), "sched", "record", "-o", trace_path(), "--no-buildid", "-a"};
  // The recorder reads options up to its first other word, so a workload that begins with
  // "-o ..." would otherwise redirect the trace.
  a.push_back("--");
  for (auto& w : workload_argv(args)) a.push_back(std::move(w));
  return a;
}
