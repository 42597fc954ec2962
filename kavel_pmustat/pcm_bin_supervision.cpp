#include "kavel_pmustat/pcm_bin_supervision.h"

#include "kavel_pmustat/report_formats.h"

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "kavel_pmustat/pcm_bin.h"
#include "kavel_pmustat/recording_notice.h"
#include "outside_tools/child_process.h"
#include "outside_tools/process_tree.h"
#include "outside_tools/progress.h"
#include "outside_tools/signals.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace pmustat {

namespace {

void say(const report_plan& plan, const std::string& text) { plan.sink().console(text); }

// The workload with its output drained by a thread of its own, so that a workload writing
// much never blocks on a full pipe.
struct workload {
  outside::child_process process;
  std::string output;
  std::thread drain;

  explicit workload(const std::string& command) {
    outside::spawn_options opts;
    opts.search_path = true;
    process = outside::child_process::start(split_command(command), opts);
    drain = std::thread([this] { output = process.read_all(); });
  }
  ~workload() {
    if (drain.joinable()) drain.join();
  }
};

// How a counting child is started. The counting tool writes its records unbuffered, each in
// several small writes, an interval's worth at a time: read as it comes, every record the
// reader has caught up with wakes it again. Read in bulk, a record waits at most a few
// milliseconds, far less than an interval.
outside::spawn_options counting_output() {
  outside::spawn_options opts;
  opts.bulk_output = true;
  return opts;
}

// One running child and its reader.
struct running_child {
  const counting_child* plan = nullptr;
  outside::child_process process;
  std::thread reader;

  ~running_child() {
    if (reader.joinable()) {
      process.interrupt();
      reader.join();
    }
  }
};

// Ends the collection early, from any thread: the workload is interrupted when there is one, so
// that the main thread stops the children in its usual order, and otherwise every counting
// child is, and each reader then reports what its child still delivers. Without a workload the
// main thread learns of the early end too: a child that takes the interrupt as no reason to end
// would otherwise keep its reader, and the run, waiting for ever.
class collection_end {
 public:
  collection_end(const workload* work, const std::vector<std::unique_ptr<running_child>>& children)
      : work_(work), children_(children) {}

  void now() const {
    if (work_) {
      work_->process.interrupt();
      return;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      early_ = true;
    }
    changed_.notify_all();
    for (const auto& c : children_) c->process.interrupt();
  }
  // Called by each reader as it ends, however it ends.
  void reader_done() const {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++readers_done_;
    }
    changed_.notify_all();
  }
  // Waits until the collection is ended early or every one of `readers` has ended; true for an
  // early end.
  bool await_early_end(size_t readers) const {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return early_ || readers_done_ == readers; });
    return early_;
  }

 private:
  const workload* work_;
  const std::vector<std::unique_ptr<running_child>>& children_;
  // Changed by the readers through the const reference each of them holds.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool early_ = false;
  mutable size_t readers_done_ = 0;
};

// A child that has not ended by `kill_at` is killed, and its reader then reports what it
// delivered.
void kill_stragglers(const std::vector<std::unique_ptr<running_child>>& children,
                     std::chrono::steady_clock::time_point kill_at) {
  for (const auto& c : children)
    if (!c->process.await_exit_until(kill_at)) c->process.send_signal(SIGKILL);
}

// How long an interrupted child gets to print what it counted before it is killed.
constexpr auto interrupted_child_grace = std::chrono::seconds(5);

void read_child(const supervision_plan& plan, running_child& child, const workload* work,
                const collection_end& end_collection) {
  const counting_child& c = *child.plan;
  struct done_at_end {
    const collection_end& end;
    ~done_at_end() { end.reader_done(); }
  } done{end_collection};
  sample_buffer buffer;
  std::string line;
  try {
    if (c.tool == fabric_type::fabric_tool) {
      while (child.process.read_line(line)) {
        line += '\n';
        report_df_metric_result(plan.report, line, buffer);
      }
    } else {
      // Records are read in place: a large host delivers millions a second.
      std::string_view record;
      while (child.process.next_line(record)) {
        if (report_result(plan.report, c.kind, c.event_count, record, buffer) == reader_step::stop) {
          // This reader reports no more, but the child's output is still drained: a child
          // blocked on a full pipe would never end.
          while (child.process.read_line(line)) {
          }
          return;
        }
      }
    }
    child.process.await_exit();
    if (c.tool == fabric_type::fabric_tool)
      finish_df_metric_result(plan.report, buffer);
    else
      finish_result(plan.report, c.kind, buffer);
    if (work) work->process.interrupt();
  } catch (const outside::output_error& e) {
    // The report has nowhere to go: said once, and the collection ends. The main thread ends
    // the run in order once the readers are joined; the output remembers that it failed.
    say(plan.report, e.error_line() + "\n");
    end_collection.now();
    while (child.process.read_line(line)) {
    }
  } catch (const std::exception& e) {
    say(plan.report, std::string(e.what()) + "\n");
    while (child.process.read_line(line)) {
    }
  }
}

// The fabric tool ends when the command it times ends: that command is interrupted first, and
// the tool after it. The tool starts its command a moment after it starts itself, so it gets
// until `deadline` to do so; a tool that still has none by then is interrupted itself, since
// a command it started later would be timed without end.
void stop_fabric_tool(const outside::child_process& tool, std::chrono::steady_clock::time_point deadline) {
  pid_t tool_pid = tool.pid();
  for (;;) {
    for (pid_t pid : outside::children_of(tool_pid)) {
      if (outside::signal_child_of(pid, tool_pid, SIGINT)) {
        tool.interrupt();
        return;
      }
    }
    if (!tool.running() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tool.interrupt();
}

}  // namespace

std::vector<std::string> split_command(const std::string& command) {
  return support::to_strings(support::split_blanks(command, support::white_space));
}

void supervise(const supervision_plan& plan) {
  std::unique_ptr<workload> work;
  std::vector<std::unique_ptr<running_child>> children;
  // A failed start ends the run: what was started is interrupted and reaped, so nothing is
  // left running or unreaped behind the error message.
  auto stop_started = [&] {
    for (auto& c : children) c->process.interrupt();
    if (work) work->process.interrupt();
    for (auto& c : children) {
      c->process.close_output();
      c->process.wait();
    }
    if (work) {
      work->drain.join();
      work->process.wait();
    }
  };

  // A stop asked for during planning: nothing has started, nothing needs stopping.
  outside::throw_if_stopped();
  try {
    if (plan.command) {
      if (split_command(*plan.command).empty()) throw std::invalid_argument("ERROR: the command to run is empty");
      work = std::make_unique<workload>(*plan.command);
    }
    for (const auto& c : plan.children) {
      if (c.argv.empty()) continue;
      auto child = std::make_unique<running_child>();
      child->plan = &c;
      child->process = outside::child_process::start(c.argv, counting_output());
      children.push_back(std::move(child));
      if (c.kind == child_kind::l3 && plan.after_l3_started) plan.after_l3_started();
    }
  } catch (...) {
    stop_started();
    throw;
  }

  if (plan.take_over_interrupt) plan.take_over_interrupt();
  outside::ignore_signal(SIGCHLD);

  collection_end end_collection(work.get(), children);
  for (auto& c : children)
    c->reader = std::thread(read_child, std::cref(plan), std::ref(*c), work.get(), std::cref(end_collection));

  if (work) {
    work->process.await_exit();
    // A counting child interrupted before it has set up its own SIGINT handling dies without
    // printing what it counted: a command of a few milliseconds would leave no report at all.
    // So each is given up to a second to get there (or to end) first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto& c : children)
      if (c->plan->kind != child_kind::df) outside::await_handler(c->process.pid(), SIGINT, deadline);
    for (auto& c : children)
      if (c->plan->kind != child_kind::df) c->process.interrupt();
    for (auto& c : children) {
      if (c->plan->kind != child_kind::df) continue;
      if (c->plan->tool == fabric_type::fabric_tool) {
        try {
          stop_fabric_tool(c->process, deadline);
        } catch (const std::exception& e) {
          say(plan.report, std::string(e.what()) + "\n");
        }
      } else
        c->process.interrupt();
    }
    // A child that takes the interrupt as no reason to end (a script busy with a command of
    // its own when it came) would keep the run alive past its workload: after a few seconds
    // it is killed, and its reader reports what it delivered.
    kill_stragglers(children, std::chrono::steady_clock::now() + interrupted_child_grace);
  } else if (end_collection.await_early_end(children.size())) {
    // A reader ended the collection (its output failed) and interrupted every child: the
    // same few seconds, then the ones still running are killed.
    kill_stragglers(children, std::chrono::steady_clock::now() + interrupted_child_grace);
  }

  for (auto& c : children) c->reader.join();
  // A Ctrl+C that ended the children is answered before the run's last words, however late
  // the watch's own thread comes to it.
  outside::interrupt_watch::settle();

  if (work) {
    work->drain.join();
    say(plan.report, "\nCommand Output =>\n");
    if (auto fault = support::utf8_fault(work->output))
      say(plan.report, fmt::format("ERROR: the command's output is not valid UTF-8: byte 0x{:02x} at position {}\n",
                                   static_cast<unsigned char>(work->output[*fault]), *fault));
    else
      say(plan.report, work->output + "\n");
  }
}

}  // namespace pmustat

// ---- The driver's side: the plan of pcm_bin handed to the supervisor ----

namespace pmustat {

report_plan pcm_bin::report_plan_of(const cli::record& opts) const {
  report_plan r;
  if (opts.given("output")) r.output = opts.text("output");
  r.csv = opts.flag("csv");
  r.json = opts.given("json");
  r.prom = scrape_file;
  r.output_file = report_output;
  r.pictures = pictures;
  r.count_core_events = count_core_events;
  r.count_l3_events = count_l3_events;
  r.count_cpus = count_cpus;
  r.l3_count_cpus = l3_count_cpus;
  r.df_count_cpus = df_count_cpus;
  r.threads_per_ccx = threads_per_ccx;
  r.threads_per_node = threads_per_node;
  r.setup = setup;
  r.writers = format_writers(r);
  return r;
}

void pcm_bin::run_perf_cmd(const cli::record& opts, bool topdown, const arg_list& core, const arg_list& l3,
                           const arg_list& df, const arg_list& sw, const std::optional<std::string>& command) {
  supervision_plan plan;
  plan.report = report_plan_of(opts);
  // With -m the fabric child is a fabric tool whose text blocks are relayed; with a
  // configuration file it is the counting tool and its records are reported like the others.
  using enum fabric_type;
  plan.children = {
      {iscore ? core : arg_list{}, child_kind::cpu, count_core_events, counting_tool},
      {isl3 ? l3 : arg_list{}, child_kind::l3, count_l3_events, counting_tool},
      {isdf ? df : arg_list{}, child_kind::df, count_df_events, setup.df_type},
      {issw ? sw : arg_list{}, child_kind::sw, count_sw_events, counting_tool},
  };
  plan.command = command;
  plan.after_l3_started = [this, topdown] {
    lib.set_all_core_l3(num_thread, threads_per_core, threads_per_ccx, topdown);
  };
  plan.take_over_interrupt = [notice = recording_notice_of(opts)] {
    install_signal_handler();
    outside::progress_line(notice);
  };
  supervise(plan);
}

}  // namespace pmustat
