// lib_process: the sampler's read loop and the stop sequence.

#include "kavel_hostscope/lib_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/wall_clock.h"
#include "support/orderly_exit.h"
#include "support/strings.h"
#include "support/syscall_table.h"
#include "support/utf8.h"

namespace {

void strip_trailing_blanks(std::string& line) {
  size_t end = line.find_last_not_of(" \t\n\v\f\r\x1c\x1d\x1e\x1f");
  line.erase(end == std::string::npos ? 0 : end + 1);
}

// The sampler's layout must not follow the user's locale or colour settings: a 12-hour clock
// (LC_TIME) splits the time into two fields, translated messages (LC_MESSAGES, LC_ALL) hide
// the "Average" lines, and colour codes glue escape sequences to the fields.
const std::vector<std::string> kSamplerEnvironment = {"LC_ALL=C", "S_COLORS=never"};

}  // namespace

bool lib_process::check_target_status(const outside::drained_child* target) const {
  return target == nullptr || target->running();
}

std::vector<std::string> lib_process::missing_table_notes(const cli::record& args,
                                                          const outside::drained_child* target) const {
  size_t all_rows = 0;
  for (const auto& [kind, rows] : rows_gathered_) all_rows += rows;
  // Every table is empty then for the same reason; one line says it.
  if (target != nullptr && !target->running() && all_rows == 0)
    return {"NOTE: the command ended before the first sample; there is no table to show."};
  std::vector<std::string> notes;
  bool none_asked = count_parameter_num(args) == 0;
  for (const auto& kind : process_report_kinds()) {
    bool asked = args.flag(kind.option) || (none_asked && kind.name == "cpu");
    auto seen = rows_gathered_.find(kind.name);
    if (asked && (seen == rows_gathered_.end() || seen->second == 0))
      notes.push_back("NOTE: the sampler gave no rows for -" + kind.option + "; its table is not shown.");
  }
  return notes;
}

void lib_process::run_process(const std::vector<std::string>& sampler_args, const cli::record& args,
                              outside::drained_child* target, outside::drained_child* tracer) {
  process_rows output_data{{"cpu", {}}, {"mem", {}}, {"io", {}}, {"switch", {}}};
  std::optional<std::string> output_file;
  if (args.given("output")) output_file = args.text("output");
  output_format_ = check_output_format(args);
  if (args.has("svg") && args.given("svg")) {
    pictures_.emplace();
    // The picture takes the sampler's full values; the table's short form would round them.
    sample_writers_.emplace_back([this](const process_sample& sample) {
      std::vector<std::string> full;
      for (auto field : sample.fields) full.push_back(support::shown_text(field));
      pictures_->add_row(sample.kind.name, sample.kind.header, full);
    });
  }

  outside::spawn_options o;
  o.env = kSamplerEnvironment;
  sampler_started_at(static_cast<long long>(outside::unix_time_seconds()));
  auto sampler = outside::child_process::start(sampler_args, o);
  lib_output::install_signal_handler();

  auto outcome = line_outcome::taken;
  try {
    std::string line;
    while (outcome == line_outcome::taken && sampler.read_line(line)) {
      // Once the command has ended its pid may be reused; what follows is not about it.
      if (!check_target_status(target)) continue;
      strip_trailing_blanks(line);
      // A task name is cut at 15 bytes by the kernel, possibly inside a character: one such
      // name must not cost the report of every other process, so it is decoded lossily.
      outcome = parse_process_output(support::lossy_utf8(line), output_file, output_format_, output_data);
    }
    if (outcome == line_outcome::taken) {
      sampler.wait();
      print_process_output(output_file, output_data);
      out_.sink().console_lines(missing_table_notes(args, target));
      kill_child_process(target, tracer, output_file);
      finish_output();
    }
  } catch (const outside::output_error& failure) {
    // The tables have nowhere to go: said once, and the run ends with its children stopped.
    out_.sink().console(failure.error_line() + "\n");
    stop_early(sampler, target, tracer, output_file);
    throw support::orderly_exit{support::status_failed};
  }
  // After the handler above, not inside its try: a file that fails while fail_run stops the
  // children must not have them stopped a second time.
  if (outcome == line_outcome::invalid_input) fail_run("Invalid Input.", sampler, target, tracer, output_file);
  write_picture(args);
}

void lib_process::write_picture(const cli::record& args) const {
  if (!pictures_) return;
  std::vector<std::string> words{"kavel_hostscope"};
  words.insert(words.end(), argv_.begin() + (argv_.empty() ? 0 : 1), argv_.end());
  support::svg::page page{"kavel_hostscope process", support::shell_command_line(words), outside::host_name()};
  try {
    outside::write_file_or_throw(args.text("svg"), pictures_->draw(page));
  } catch (const outside::output_error& failure) {
    out_.sink().console(failure.error_line() + "\n");
    throw support::orderly_exit{support::status_failed};
  }
}

void lib_process::fail_run(const std::string& message, outside::child_process& sampler, outside::drained_child* target,
                           outside::drained_child* tracer, const std::optional<std::string>& output_file) {
  out_.sink().console("ERROR: " + message + "\n");
  stop_early(sampler, target, tracer, output_file);
  if (output_ && output_->failed()) throw support::orderly_exit{support::status_failed};
  // What was written before the error stays the report, as the run leaves it.
  finish_output();
  throw support::orderly_exit{support::status_failed};
}

void lib_process::stop_early(outside::child_process& sampler, outside::drained_child* target,
                             outside::drained_child* tracer, const std::optional<std::string>& output_file) {
  // The sampler may still be mid-run here; nothing of ours is left running behind us.
  if (sampler.running()) sampler.interrupt();
  sampler.close_output();
  sampler.wait();
  auto stop_half = [&](auto&& half) {
    try {
      half();
    } catch (const outside::output_error& lost) {
      out_.sink().console(lost.error_line() + "\n");
    }
  };
  if (!tracer_stopped_) stop_half([&] { kill_syscall_process(tracer, output_file); });
  if (!target_stopped_) stop_half([&] { kill_target_process(target); });
}

void lib_process::kill_child_process(outside::drained_child* target, outside::drained_child* tracer,
                                     const std::optional<std::string>& output_file) {
  kill_syscall_process(tracer, output_file);
  kill_target_process(target);
}

void lib_process::kill_syscall_process(outside::drained_child* tracer, const std::optional<std::string>& output_file) {
  tracer_stopped_ = true;
  if (summary_) {
    summary_->detach();
    std::vector<support::syscall_row> rows;
    for (const auto& t : summary_->read()) rows.push_back({t.number, t.calls, t.errors, t.ns});
    summary_.reset();
    out_.output_syscall_process(support::syscall_table::text(std::move(rows)),
                                output_file ? &output_to(*output_file) : nullptr);
    return;
  }
  if (tracer == nullptr) return;
  if (tracer->running()) tracer->interrupt();
  // Broken UTF-8 is repaired where the block is shown: one odd byte from a traced process
  // must not cost the whole summary.
  out_.output_syscall_process(tracer->wait_and_collect(), output_file ? &output_to(*output_file) : nullptr);
}

void lib_process::kill_target_process(outside::drained_child* target) {
  target_stopped_ = true;
  if (target == nullptr) return;
  // Its output may end in its own words about the interrupt; without this line they would
  // read as the command's own failure.
  if (target->running() && target->interrupt())
    out_.sink().console("NOTE: the command was still running when sampling ended; it was stopped with SIGINT.\n");
  out_.output_target_process(target->wait_and_collect());
}
