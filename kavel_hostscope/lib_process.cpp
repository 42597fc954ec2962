// lib_process: options, argument lists and the order of starts.
#include "kavel_hostscope/lib_process.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"
#include "outside_tools/unpack.h"
#include "support/number_format.h"
#include "support/strings.h"
#include "support/syscall_table.h"
#include "support/utf8.h"

const std::vector<process_report_kind>& process_report_kinds() {
  static const std::vector<process_report_kind> kinds = {
      {"cpu",
       "cpu",
       "-u",
       "%CPU",
       9,
       {"Time", "UID", "PID", "%usr", "%system", "%guest", "%wait", "%CPU", "CPU", "Command"}},
      {"mem", "mem", "-r", "%MEM", 8, {"Time", "UID", "PID", "minflt/s", "majflt/s", "VSZ", "RSS", "%MEM", "Command"}},
      {"io", "io", "-d", "iodelay", 7, {"Time", "UID", "PID", "kB_rd/s", "kB_wr/s", "kB_ccwr/s", "iodelay", "Command"}},
      {"switch", "switch", "-w", "cswch/s", 5, {"Time", "UID", "PID", "cswch/s", "nvcswch/s", "Command"}},
  };
  return kinds;
}

lib_process::lib_process(std::vector<std::string> argv)
    : argv_(std::move(argv)), base_path_(outside::tool_base_dir(argv_.empty() ? "" : argv_[0])) {}

std::string lib_process::get_run_tmp_dir() const { return base_path_; }

void lib_process::parameter_verification(const cli::record& args) const {
  if (args.given("command") && args.given("pid")) out_.Error("-cmd and -p cannot be used simultaneously.");
  if (args.flag("syscall") && !args.given("command") && !args.given("pid"))
    out_.Error("-syscall must be used with -cmd or -p.");
  if (args.given("interval_count") && !args.given("interval")) out_.Error("-count must be used with -I.");
  if (args.has("svg") && args.given("svg") && args.text("svg") == "-")
    out_.usage_error("-svg writes a file; a picture never goes to standard output.");
  // The sampler takes both as whole seconds and counts of at least one; anything else would
  // reach it and come back as a table it cannot print, reported without naming the option.
  for (auto [option, name] : {std::pair{"-I", "interval"}, std::pair{"-count", "interval_count"}})
    if (args.given(name)) out_.positive_whole(option, args.text(name));
  // pidstat watches a process id that does not exist without a word and prints no row, which
  // would look like a process that did nothing.
  if (args.given("pid")) {
    for (const auto& item : support::to_strings(support::split(args.text("pid"), ','))) {
      if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) continue;
      auto id = support::parse_whole(item);
      if (!id || *id > std::numeric_limits<pid_t>::max() || !outside::proc_exists(static_cast<pid_t>(*id)))
        out_.Error("Process " + item + " does not exist.");
    }
  }
}

int lib_process::count_parameter_num(const cli::record& args) const {
  int n = 0;
  for (const auto& kind : process_report_kinds())
    if (args.flag(kind.option)) ++n;
  return n;
}

lib_process::print_style lib_process::check_output_format(const cli::record& args) const {
  return count_parameter_num(args) <= 1 && pid_num_ == 1 ? print_style::line : print_style::block;
}

void lib_process::process_main(const cli::record& given) {
  cli::record args = given;
  const std::string third_party = base_path_ + "/bin/third_party";
  const std::string tools = third_party + "/sys_tools";

  // A question from unzip must not wait for an answer. No unzip: the missing tools are
  // reported when they cannot be started.
  outside::unpack_once(third_party + "/sys_tools.zip", tools, outside::unpack_input::none);

  std::vector<std::string> tracer_args{tools + "/strace", "-c"};
  // The sampler's full values: the tables show them in its short form themselves
  // (sampler_shown_field), while the JSON and the picture keep every digit it gave.
  std::vector<std::string> sampler_args{tools + "/pidstat"};

  parameter_verification(args);

  // Opened now, so that an output that cannot be had is refused before anything starts.
  if (args.given("output")) output_to(args.text("output"));
  if (args.given("json")) json_to(args.text("json"));

  for (const auto& kind : process_report_kinds())
    if (args.flag(kind.option)) sampler_args.push_back(kind.sampler_flag);
  if (count_parameter_num(args) == 0) sampler_args.push_back("-u");

  std::vector<std::string> pids;
  if (args.given("pid")) {
    pids = support::to_strings(support::split(args.text("pid"), ','));
    pid_num_ = static_cast<int>(pids.size());
    for (const auto& p : pids) {
      sampler_args.push_back("-p");
      sampler_args.push_back(p);
    }
  }

  // Which engine counts the system calls: the kernel's unless strace is asked for; when it
  // cannot run, strace, after one warning (or an error when it was asked for by name).
  std::string engine = args.given("engine") ? args.text("engine") : outside::get_env(engine_variable).value_or("");
  if (args.given("engine") && engine != "bpf" && engine != "strace")
    out_.usage_error("-engine takes bpf or strace, not " + support::shown_text(engine) + ".");
  if (args.given("engine") && !args.flag("syscall"))
    out_.usage_error("-engine chooses how -syscall counts; it must be used with -syscall.");
  bool in_kernel = args.flag("syscall") && engine != "strace";
  bool forced = args.given("engine") && engine == "bpf";
  bool warmup = args.given("warmup_time");

  if (in_kernel && !args.given("command")) {
    outside::syscall_summary::options opts;
    for (const auto& p : pids)
      if (auto id = support::parse_whole(p)) opts.watched.push_back(static_cast<pid_t>(*id));
    in_kernel = start_summary(opts, forced);
  } else if (in_kernel && !warmup) {
    // Attached before the command starts, so that its first calls are counted: each child
    // this process forks meanwhile is watched from its first instruction, and its children
    // in turn.
    outside::syscall_summary::options opts;
    opts.starter_pid = ::getpid();
    opts.follow_children = true;
    in_kernel = start_summary(opts, forced);
  }

  std::unique_ptr<outside::drained_child> target;
  if (args.given("command")) {
    auto command = support::to_strings(support::split_blanks(args.text("command"), support::white_space));
    if (command.empty()) throw std::runtime_error("-cmd names no command to run.");
    outside::spawn_options o;
    o.search_path = true;  // the target keeps our standard input; its output is gathered
    if (summary_) summary_->arm(true);
    target = outside::drained_child::start(command, o);
    if (summary_) summary_->arm(false);
    sampler_args.push_back("-p");
    sampler_args.push_back(std::to_string(target->pid()));
    pid_num_ = 1;
  }

  if (args.given("warmup_time")) {
    out_.sink().console("Start warmup\n");
    auto seconds = support::parse_whole_between_blanks(args.text("warmup_time"));
    if (!seconds || *seconds < 0) out_.Error("Invalid warmup Value.");
    // A stop asked for meanwhile cuts the pause short; the run then ends the usual way, with
    // the command stopped and its output shown.
    outside::pause_unless_stopped(std::chrono::seconds(*seconds));
    out_.sink().console(" Warmup complete\n");
  }

  if (!args.given("interval")) args.set("interval", std::string("1"));
  if (!args.given("interval_count")) args.set("interval_count", std::string("5"));
  sampler_args.push_back(args.text("interval"));
  sampler_args.push_back(args.text("interval_count"));

  // After a warmup the command is watched from now on, as the tracer would be.
  if (in_kernel && target && warmup) {
    outside::syscall_summary::options opts;
    opts.watched.push_back(target->pid());
    opts.follow_children = true;
    in_kernel = start_summary(opts, forced);
  }

  std::unique_ptr<outside::drained_child> tracer;
  if (args.flag("syscall") && !in_kernel) {
    if (target) {
      tracer_args.push_back("-p");
      tracer_args.push_back(std::to_string(target->pid()));
    } else {
      for (const auto& p : pids) {
        tracer_args.push_back("-p");
        tracer_args.push_back(p);
      }
    }
    tracer = outside::drained_child::start(tracer_args);
  }

  run_process(sampler_args, args, target.get(), tracer.get());
}

bool lib_process::start_summary(const outside::syscall_summary::options& opts, bool forced) {
  try {
    summary_.emplace(outside::syscall_summary::start(opts));
    return true;
  } catch (const outside::syscall_summary::unavailable& e) {
    if (forced) out_.Error(std::string("The kernel engine cannot run: ") + e.what() + ".");
    out_.sink().console(std::string("WARNING: the kernel engine cannot run (") + e.what() +
                        "); counting system calls with strace instead.\n");
    return false;
  }
}
