// The off-CPU flame graph through the kernel engine: the stacks kept and timed in the kernel
// (outside_tools/offcpu_stacks.h), named in user space, folded and drawn by flamegraph.pl.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <optional>
#include <thread>

#include "kavel_hostscope/lib_sched.h"
#include "kavel_hostscope/offcpu_fold.h"
#include "outside_tools/child_process.h"
#include "outside_tools/fd_io.h"
#include "outside_tools/kernel_symbols.h"
#include "outside_tools/offcpu_stacks.h"
#include "outside_tools/output_file.h"
#include "outside_tools/progress.h"
#include "outside_tools/scratch_file.h"
#include "outside_tools/signals.h"
#include "outside_tools/user_symbols.h"
#include "support/number_format.h"

namespace {

// Ctrl+C ends the collection early and the graph of what it counted is drawn, as a recorder
// interrupted at the terminal ends its recording.
std::atomic<int> flame_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_flame_interrupt(int sig, siginfo_t* info, void* context) {
  flame_interrupts.fetch_add(1, std::memory_order_relaxed);
  lib_output::signal_handler(sig, info, context);
}

// How often the run's end is looked for, and how often the processes new to the totals are
// asked for, so that the mappings of one that exits soon after are read while it still lives.
constexpr auto kStep = std::chrono::milliseconds(50);
constexpr auto kProcessScan = std::chrono::milliseconds(100);

// A return address lies just after its call, which may be the first byte of the next function
// (a call that never returns): the byte before it lies in the calling one. The innermost frame
// is where the task stood, taken as it is.
std::uint64_t call_site(std::uint64_t address, size_t depth) { return depth == 0 ? address : address - 1; }

}  // namespace

bool lib_sched::run_flame_engine(const cli::record& args, const std::string& choice, bool forced) {
  if (args.given("buffer"))
    out_.usage_error("-buffer sizes the latency engine's ring buffer; it can not be used with -flame.");
  std::optional<double> min_us;
  if (args.given("min_offcpu")) {
    if (choice == "perf" && args.given("engine"))
      out_.usage_error("-m sets the kernel engine's minimum; it can not be used with -engine perf.");
    min_us = support::parse_number(args.text("min_offcpu"));
    if (!min_us || !std::isfinite(*min_us) || *min_us < 0 || *min_us > 1e12) out_.Error("Invalid minimum value.");
  }
  if (choice == "perf") return false;
  if (args.given("json")) out_.usage_error("-json can not be used with -flame.");
  exception_verification(args);
  std::optional<long long> warmup;
  if (args.given("warmup_time")) {
    warmup = support::parse_whole_between_blanks(args.text("warmup_time"));
    if (!warmup || *warmup < 0) out_.Error("Invalid warmup value.");
  }
  double seconds = 15;
  if (args.given("duration")) {
    auto given = support::parse_number(args.text("duration"));
    if (!given || !std::isfinite(*given) || *given < 0) out_.Error("Invalid duration value.");
    seconds = *given;
  }
  get_cpu_topo();
  warmup_done_ = true;
  if (warmup) {
    outside::pause_unless_stopped(std::chrono::duration<double>(static_cast<double>(*warmup)));
    outside::throw_if_stopped();
  }

  outside::offcpu_stacks::options opts;
  opts.hidden_pid = ::getpid();
  opts.min_ns = static_cast<std::uint64_t>(std::llround(min_us.value_or(1) * 1000));
  std::optional<outside::offcpu_stacks> engine;
  try {
    engine.emplace(outside::offcpu_stacks::start(opts));
  } catch (const outside::offcpu_stacks::unavailable& e) {
    if (forced) out_.Error(std::string("The kernel engine cannot run: ") + e.what() + ".");
    out_.sink().console(std::string("WARNING: the kernel engine cannot run (") + e.what() +
                        "); recording with perf instead.\n");
    return false;
  }

  // Opened before the long work, so that an output that cannot be had is refused at once; the
  // picture replaces the file only once it is whole.
  bool default_name = !args.given("output");
  std::string svg = (default_name ? std::string("offcpu") : args.text("output")) + ".svg";
  auto svg_out = outside::output_file::open(
      svg, outside::output_file::shape::whole,
      default_name ? outside::output_file::name::default_name : outside::output_file::name::given);

  outside::install_handler(SIGINT, &on_flame_interrupt);
  int interrupts_before = flame_interrupts.load();
  outside::progress_line(engine_notice(args));
  auto start = std::chrono::steady_clock::now();
  // A duration of centuries is as good as none, and must not overflow the clock's count.
  auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 1e9)));
  outside::user_symbols users;
  auto see_new_processes = [&] {
    for (pid_t pid : engine->new_processes()) users.see(pid);
  };
  auto next_scan = start + kProcessScan;
  for (;;) {
    if (outside::stop_signal() != 0 || flame_interrupts.load() != interrupts_before) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (now >= next_scan) {
      see_new_processes();
      next_scan = now + kProcessScan;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
  }
  // The processes counted are read before the program lets go: those still alive keep their
  // mappings until they are named.
  see_new_processes();
  for (pid_t pid : engine->processes()) users.see(pid);
  engine->detach();
  outside::throw_if_stopped();

  auto totals = engine->read();
  auto lost = engine->lost();
  // The kernel's names are read while the program is still loaded: the innermost frame of
  // every stack lies in it, and without its name the nearest lower symbol would stand there.
  auto kernel = outside::kernel_symbols::of_running_kernel();
  engine.reset();
  std::vector<offcpu_fold::stack> stacks;
  stacks.reserve(totals.size());
  for (auto& t : totals) {
    offcpu_fold::stack s;
    s.comm = std::move(t.comm);
    s.ns = t.ns;
    for (size_t i = 0; i < t.kernel_frames.size(); ++i)
      s.kernel_frames.push_back(kernel.name(call_site(t.kernel_frames[i], i)));
    for (size_t i = 0; i < t.user_frames.size(); ++i)
      s.user_frames.push_back(users.name(t.pid, call_site(t.user_frames[i], i)));
    stacks.push_back(std::move(s));
  }
  std::string folded = offcpu_fold::fold(stacks);

  outside::sigpipe_ignored no_sigpipe;
  // The renderer writes into memory, not into the output: a write that fails there would go
  // unnoticed, while ours is checked.
  auto picture = outside::scratch_file::make("flame graph");
  auto to_render = outside::make_pipe();
  auto render = start_flame_renderer(to_render.read_end.get(), picture.fd());
  to_render.read_end.reset();
  outside::write_all(to_render.write_end.get(), folded);
  to_render.write_end.reset();
  render.wait();
  svg_out.write(picture.contents());
  svg_out.commit();

  if (lost.stacks > 0)
    out_.sink().console("WARNING: the kernel engine lost " + std::to_string(lost.stacks) +
                        " stacks (no room for them in its stack maps); their time is drawn without those frames\n");
  if (lost.totals > 0)
    out_.sink().console("WARNING: the kernel engine lost " + std::to_string(lost.totals) +
                        " off-CPU stretches (no room to keep them in its maps); they are missing from the graph\n");
  return true;
}
