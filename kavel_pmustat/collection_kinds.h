// The kinds a collection is planned in, fixed before any reader starts: which counting child
// delivers a metric or a configuration's events, whether the run measures the whole system or
// one task, and how the fabric child counts.
#pragma once

#include <string_view>

namespace pmustat {

// The counting child that delivers a metric's records (the metric table) and that a reader
// reads (supervision): the core child, the L3 child, the fabric child, the software child.
enum class child_kind { cpu, l3, df, sw };

// The child's name as the configuration reports print it: "cpu", "amd_l3", "amd_df", "sw".
constexpr std::string_view kind_name(child_kind kind) {
  switch (kind) {
    case child_kind::cpu:
      return "cpu";
    case child_kind::l3:
      return "amd_l3";
    case child_kind::df:
      return "amd_df";
    case child_kind::sw:
      return "sw";
  }
  return "";
}

// `mode`: the whole system (0), or task mode (1): a command, a process or a thread.
enum class collection_mode { system_wide, task };

// `df_type`: the fabric child is a fabric tool measuring one metric (0), or the counting tool
// counting the fabric events of a configuration file (1). Also a fabric tool when no fabric
// child runs.
enum class fabric_type { fabric_tool, counting_tool };

}  // namespace pmustat
