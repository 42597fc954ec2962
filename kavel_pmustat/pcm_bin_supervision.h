// Supervision of one collection: the optional workload and up to four counting children are
// started in a fixed order, one reader thread per child hands every line to the report layer as
// it arrives, the children are stopped when the workload ends and the workload when a child
// ends, and the workload's output, drained all along, is printed last.
//
// Every process is started from an argument vector (the workload is split at white space, no
// shell) and addressed through a pidfd, so no signal can reach an unrelated process that took a
// reused id once the kernel has reaped ours.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavel_pmustat/pcm_bin_report.h"

namespace pmustat {

// One counting child of the plan.
struct counting_child {
  std::vector<std::string> argv;  // empty: this child does not run
  child_kind kind = child_kind::cpu;
  long long event_count = 0;
  // The tool the child runs: the counting tool, whose records are reported, or (a fabric child
  // measuring a metric) a fabric tool, whose text blocks are relayed and which is stopped
  // through the command it times.
  fabric_type tool = fabric_type::counting_tool;
};

struct supervision_plan {
  report_plan report;
  // In the order core, L3, fabric, software: the order of starting, stopping and joining.
  std::vector<counting_child> children;
  std::optional<std::string> command;  // the workload, -cmd
  // Called right after the L3 child has started, before any reader runs (the L3 widening).
  std::function<void()> after_l3_started;
  // Called once every child has started: from then on Ctrl+C only warns.
  std::function<void()> take_over_interrupt;
};

// The workload's argument vector: the text split at runs of white space; quotes are plain text.
std::vector<std::string> split_command(const std::string& command);

// Runs the plan to its end; returns when every report is written. A child or workload that
// cannot be started throws outside::sys_error after interrupting what was started before it.
void supervise(const supervision_plan& plan);

}  // namespace pmustat
