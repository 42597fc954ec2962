// Latency mode through the kernel engine, and the analysis of a recording made elsewhere.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <optional>
#include <thread>

#include "kavel_hostscope/lib_sched.h"
#include "kavel_hostscope/lib_sched_engine.h"
#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/progress.h"
#include "outside_tools/sched_engine.h"
#include "outside_tools/signals.h"
#include "outside_tools/wall_clock.h"
#include "support/number_format.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace {

// Ctrl+C ends the engine's run early and the table of what it saw is printed, as a recorder
// interrupted at the terminal ends its recording.
std::atomic<int> engine_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_engine_interrupt(int sig, siginfo_t* info, void* context) {
  engine_interrupts.fetch_add(1, std::memory_order_relaxed);
  lib_output::signal_handler(sig, info, context);
}

void take_record(void* context, const sched_engine_record& record) {
  static_cast<sched_engine_events*>(context)->add(record);
}

// How often the ring buffers are read, and the run's end looked for.
constexpr int kPollMs = 10;

}  // namespace

std::string lib_sched::engine_notice(const cli::record& args) {
  std::string line = recording_notice(args);
  // "Recording ..." -> "Tracing in the kernel (BPF) ...": nothing is written to disk.
  if (line.starts_with("Recording")) line = "Tracing in the kernel (BPF)" + line.substr(9);
  return line;
}

bool lib_sched::run_engine(const cli::record& args) {
  std::string choice = args.given("engine") ? args.text("engine") : outside::get_env(engine_variable).value_or("");
  bool forced = args.given("engine") && choice == "bpf";
  if (args.given("engine") && choice != "bpf" && choice != "perf")
    out_.usage_error("-engine takes bpf or perf, not " + support::shown_text(choice) + ".");
  const bool intervals = args.given("interval");
  for (auto [option, name] : {std::pair{"interval_count", "-count"}, {"prom", "-prom"}, {"prom_top", "-prom-top"}})
    if (args.given(option) && !intervals) out_.usage_error(std::string(name) + " must be used with -I.");
  if (args.flag("flamegraph")) {
    if (intervals) out_.usage_error("-I can not be used with -flame.");
    return run_flame_engine(args, choice, forced);
  }
  // A recording is analysed once it ends: only the kernel engine hands out events while the
  // run goes on.
  const std::string needs_engine = "-I needs the kernel engine; a perf recording gives one table at its end.";
  if (intervals && choice == "perf") {
    if (args.given("engine")) out_.usage_error(needs_engine);
    out_.Error(needs_engine);
  }

  std::optional<double> buffer_mb;
  if (args.given("buffer")) {
    buffer_mb = support::parse_number(args.text("buffer"));
    if (!buffer_mb || !std::isfinite(*buffer_mb) || *buffer_mb <= 0 || *buffer_mb > 1 << 20)
      out_.Error("Invalid buffer value.");
  }
  if (choice == "perf") {
    if (buffer_mb && args.given("engine"))
      out_.usage_error("-buffer sizes the kernel engine's buffer; it can not be used with -engine perf.");
    return false;
  }
  exception_verification(args);
  choose_report(args);
  interval_plan plan;
  if (intervals) plan = plan_intervals(args);
  std::optional<long long> warmup;
  if (args.given("warmup_time")) {
    warmup = support::parse_whole_between_blanks(args.text("warmup_time"));
    if (!warmup || *warmup < 0) out_.Error("Invalid warmup value.");
  }
  // Without -d the run lasts 15 s, or with -cmd as long as the command (negative: no limit).
  double seconds = args.given("command") || intervals ? -1 : 15;
  if (args.given("duration")) {
    auto given = support::parse_number(args.text("duration"));
    if (!given || !std::isfinite(*given) || *given < 0) out_.Error("Invalid duration value.");
    seconds = *given;
  }
  get_cpu_topo();
  if (!args.flag("latency")) out_.sink().console("Select -latency mode by default\n");
  warmup_done_ = true;
  if (warmup) {
    outside::pause_unless_stopped(std::chrono::duration<double>(static_cast<double>(*warmup)));
    outside::throw_if_stopped();
  }

  outside::sched_engine::options opts;
  opts.buffer_bytes = static_cast<std::uint64_t>(std::ceil(buffer_mb.value_or(default_buffer_mb) * 1024 * 1024));
  opts.hidden_pid = ::getpid();
  sched_engine_events events(static_cast<std::uint32_t>(opts.hidden_pid));
  std::optional<outside::sched_engine> engine;
  try {
    engine.emplace(outside::sched_engine::start(opts, &take_record, &events));
  } catch (const outside::sched_engine::unavailable& e) {
    if (forced || intervals)
      out_.Error(std::string("The kernel engine cannot run: ") + e.what() + (intervals ? "; -I needs it." : "."));
    out_.sink().console(std::string("WARNING: the kernel engine cannot run (") + e.what() +
                        "); recording with perf instead.\n");
    return false;
  }

  outside::install_handler(SIGINT, &on_engine_interrupt);
  int interrupts_before = engine_interrupts.load();
  std::optional<outside::child_process> workload;
  if (args.given("command")) {
    outside::spawn_options so;
    so.search_path = true;
    so.out = outside::stream_mode::null;
    so.err = outside::stream_mode::null;
    // The command is the run's to end: a stop of the run interrupts it too.
    workload.emplace(outside::child_process::start(workload_argv(args), so));
  }
  outside::progress_line(engine_notice(args));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (seconds >= 0)
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  bool ended = false;
  auto over = [&] {
    if (outside::stop_signal() != 0 || engine_interrupts.load() != interrupts_before) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return true;
    return workload && !workload->running();
  };
  // The engine knows the program's tasks by their process id; a task merely named as the
  // program or a recorder (another user's perf) keeps its row.
  own_tasks_by_name = false;
  // The events are replayed while the run goes on, so that memory holds one reordering window
  // of them, never the run's.
  //
  // An interval holds the events whose own time lies in it, however late they are read: the
  // reader falls behind a busy host at times, and an interval cut when the reader reached its
  // end would hand its last events to the next one, or leave an interval without any. Its
  // events are all in once the reader has passed every CPU's ring a reordering window after
  // its end.
  std::optional<std::uint64_t> limit;  // the current interval's end, on the records' clock
  std::uint64_t passed = 0;            // the reader's horizon, on the records' clock
  std::uint64_t end_time = 0;          // when the run ended, on the records' clock
  auto next_event = [&](trace_info& event) {
    for (;;) {
      // After the end, the interval the end lies in takes everything left.
      bool last = !limit || (ended && end_time <= *limit);
      if (events.next(event, ended, last ? sched_engine_events::kNoLimit : *limit)) return true;
      if (ended) return false;
      if (!last && passed >= *limit + sched_engine_events::kReorderWindow) return false;
      if (over()) {
        end_time = outside::sched_engine::clock_now();
        engine->detach();
        // What the buffer still holds was made before the end.
        while (engine->poll(0) > 0) {
        }
        ended = true;
        continue;
      }
      int wait = kPollMs;
      if (limit) {
        std::uint64_t due = *limit + sched_engine_events::kReorderWindow;
        std::uint64_t now = outside::sched_engine::clock_now();
        wait = now >= due ? 0 : static_cast<int>(std::min<std::uint64_t>((due - now) / 1'000'000 + 1, kPollMs));
      }
      engine->poll(wait);
      passed = engine->horizon();
      events.passed(passed);
    }
  };
  std::vector<task_info> tasks;
  if (intervals) {
    auto state = new_replay();
    const auto step = static_cast<std::uint64_t>(std::llround(plan.seconds * 1e9));
    const std::uint64_t first = outside::sched_engine::clock_now();
    const double first_unix = outside::unix_time_seconds();
    auto unix_at = [&](std::uint64_t t) { return first_unix + static_cast<double>(t - first) / 1e9; };
    std::uint64_t from = first;
    limit = first + step;
    for (long long done = 1;; ++done) {
      auto rows = replay_interval(*state, next_event, report.pid);
      bool last = ended && end_time <= *limit;
      std::uint64_t to = last ? end_time : *limit;
      write_interval(rows, plan, done, unix_at(from), unix_at(to), engine->lost());
      if (last || (plan.count && done >= *plan.count)) break;
      events.closed_before(to);
      from = to;
      *limit += step;
    }
  } else {
    tasks = analyse_events(next_event, report.pid);
  }
  std::uint64_t lost = engine->lost();
  std::uint64_t late = events.late();
  engine.reset();
  // A command still running when the run ends (-d passed, Ctrl+C) is ended as a recorder ends
  // its workload: asked first, killed if it has not gone after a moment (it may ignore SIGTERM,
  // or have inherited SIGINT ignored from a shell that started it in the background).
  if (workload) {
    if (workload->running()) workload->send_signal(SIGTERM);
    for (int i = 0; i < 40 && workload->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (workload->running()) workload->send_signal(SIGKILL);
    workload->wait();
  }
  outside::throw_if_stopped();

  if (intervals) {
    finish_intervals(plan);
  } else {
    print_process_table(tasks, args.given("output") ? std::optional<std::string>(args.text("output")) : std::nullopt);
  }
  if (lost > 0)
    out_.sink().console("WARNING: the kernel engine lost " + std::to_string(lost) +
                        " events (a CPU's ring buffer was full); delays and off-CPU times around them may be too long; "
                        "a larger -buffer keeps more\n");
  if (late > 0)
    out_.sink().console(
        "WARNING: the kernel engine replayed " + std::to_string(late) +
        " events out of time order (each came after the reader had passed its CPU's buffer 10 ms later)\n");
  return true;
}

void lib_sched::report_input(const cli::record& args) {
  for (auto [option, name] : {std::pair{"duration", "-d"},
                              {"command", "-cmd"},
                              {"warmup_time", "-warmup"},
                              {"engine", "-engine"},
                              {"buffer", "-buffer"},
                              {"interval", "-I"},
                              {"interval_count", "-count"},
                              {"prom", "-prom"},
                              {"prom_top", "-prom-top"}})
    if (args.given(option))
      out_.usage_error(std::string(name) + " can not be used with -i: the recording is analysed as it is.");
  if (args.flag("flamegraph")) out_.usage_error("-flame can not be used with -i.");
  if (args.given("pid") && args.given("command")) out_.Error("-p can not be used with -cmd.");
  input_path_ = args.text("input");
  get_cpu_topo();
  if (!args.flag("latency")) out_.sink().console("Select -latency mode by default\n");
  sched_report(args);
}
