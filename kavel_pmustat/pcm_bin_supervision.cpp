#include "kavel_pmustat/pcm_bin_supervision.h"

#include <signal.h>

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "outside_tools/child_process.h"
#include "outside_tools/process_tree.h"

namespace pmustat {

namespace {

// Position of the first byte that breaks UTF-8, or nullopt when the text is valid.
std::optional<size_t> utf8_fault(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) return i;
    if (len == 2 && b < 0xC2) return i;  // overlong
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return i;
    if (len >= 3) {
      unsigned cp = len == 3 ? (b & 0x0F) : (b & 0x07);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return i;
    }
    i += len;
  }
  return std::nullopt;
}

void say(const report_plan& plan, const std::string& text) { *plan.console << text << std::flush; }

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

void read_child(const supervision_plan& plan, running_child& child, const workload* work) {
  const counting_child& c = *child.plan;
  sample_buffer buffer;
  std::string line;
  try {
    while (child.process.read_line(line)) {
      line += '\n';
      if (c.relays_blocks)
        report_df_metric_result(plan.report, line, buffer, 0);
      else
        report_result(plan.report, c.kind, c.event_count, line, buffer);
    }
    child.process.await_exit();
    if (c.relays_blocks)
      report_df_metric_result(plan.report, "", buffer, 1);
    else
      report_result(plan.report, c.kind, c.event_count, "", buffer);
    if (work) work->process.interrupt();
  } catch (const reader_stop&) {
    // This reader reports no more, but the child's output is still drained: a child blocked on
    // a full pipe would never end.
    while (child.process.read_line(line)) {
    }
  } catch (const std::exception& e) {
    say(plan.report, std::string(e.what()) + "\n");
    while (child.process.read_line(line)) {
    }
  }
}

// The fabric tool ends when the command it times ends: that command is interrupted first, and
// the tool after it. Without such a command neither is signalled.
void stop_fabric_tool(const outside::child_process& tool) {
  pid_t tool_pid = tool.pid();
  for (pid_t pid : outside::children_of(tool_pid)) {
    if (outside::signal_child_of(pid, tool_pid, SIGINT)) {
      tool.interrupt();
      return;
    }
  }
}

}  // namespace

std::vector<std::string> split_command(const std::string& command) {
  std::vector<std::string> argv;
  size_t i = 0;
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (i < command.size()) {
    while (i < command.size() && space(command[i])) ++i;
    size_t start = i;
    while (i < command.size() && !space(command[i])) ++i;
    if (i > start) argv.push_back(command.substr(start, i - start));
  }
  return argv;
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

  try {
    if (plan.command) {
      if (split_command(*plan.command).empty()) throw std::invalid_argument("ERROR: the command to run is empty");
      work = std::make_unique<workload>(*plan.command);
    }
    for (const auto& c : plan.children) {
      if (c.argv.empty()) continue;
      auto child = std::make_unique<running_child>();
      child->plan = &c;
      child->process = outside::child_process::start(c.argv);
      children.push_back(std::move(child));
      if (c.kind == "amd_l3" && plan.after_l3_started) plan.after_l3_started();
    }
  } catch (...) {
    stop_started();
    throw;
  }

  if (plan.take_over_interrupt) plan.take_over_interrupt();
  outside::ignore_signal(SIGCHLD);

  for (auto& c : children) c->reader = std::thread(read_child, std::cref(plan), std::ref(*c), work.get());

  if (work) {
    work->process.await_exit();
    for (auto& c : children)
      if (!(c->plan->kind == "amd_df")) c->process.interrupt();
    for (auto& c : children) {
      if (c->plan->kind != "amd_df") continue;
      if (c->plan->fabric_tool) {
        try {
          stop_fabric_tool(c->process);
        } catch (const std::exception& e) {
          say(plan.report, std::string(e.what()) + "\n");
        }
      }
      else
        c->process.interrupt();
    }
  }

  for (auto& c : children) c->reader.join();

  if (work) {
    work->drain.join();
    say(plan.report, "\nCommand Output =>\n");
    if (auto fault = utf8_fault(work->output))
      say(plan.report, fmt::format("ERROR: the command's output is not valid UTF-8: byte 0x{:02x} at position {}\n",
                                   static_cast<unsigned char>(work->output[*fault]), *fault));
    else
      say(plan.report, work->output + "\n");
  }
}

}  // namespace pmustat
