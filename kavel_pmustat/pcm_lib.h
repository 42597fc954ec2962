// pcm_lib: the counter catalogue and metric engine of kavel_pmustat. It identifies the
// processor and reads its topology, names the events of every metric, appends events, timing
// options and task targets to the argument lists of the counting children, turns the counts
// of a sample into metric rows, and widens the L3 counters while counting. One object per
// run, created by pcm_bin; its operations take and return plain values.
//
// Sources by concern: pcm_lib_topology.cpp (identity and topology), pcm_lib_catalogue.cpp
// (events and argument lists), pcm_lib_l3.cpp (L3 counter widening). The metric table with
// every metric's events, formula and headers (pcm_lib_metric_table.h), the engine that runs
// the formulas (pcm_lib_metrics.h) and the pipeline breakdown tree (pcm_lib_topdown.h) are
// free functions beside the object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavel_pmustat/collection_kinds.h"
#include "outside_tools/host_root.h"

namespace pmustat {

// An argument list of a counting child: text items handed on as an argument vector.
using arg_list = std::vector<std::string>;

// Processor generations, in the form of cpu_model (family << 8 | model). Fabric metrics that
// a generation lacks are refused below its threshold; the L3 widening differs from the
// second generation on.
inline constexpr long long first_generation_threshold = 0x1900;
inline constexpr long long second_generation_threshold = 0x1910;

// The vendor identifications of the processors this program supports.
inline constexpr std::string_view accepted_vendors[] = {"KavelGenuine", "AuthenticKAVEL"};

// Counts read by get_cpu_topo, in its order.
struct cpu_topo {
  long long num_thread = 0;
  long long threads_per_core = 0;
  long long threads_per_ccx = 0;
  long long num_numa = 0;
  long long num_socket = 0;
};

// Result of the metric event operations: whether the child will run, its list, its count.
struct events_added {
  bool ok = false;
  arg_list list;
  long long count = 0;
};

// Result of parse_df_metric and parse_df_config: the fabric child's new list and df_type.
struct df_list {
  bool ok = false;
  arg_list list;
  fabric_type df_type = fabric_type::fabric_tool;
};

// The four argument lists, as the timing operations take and return them.
struct child_lists {
  arg_list core, l3, df, sw;
};

// --- pure helpers of the topology reading (literal tool output in, values out) ---

// The value that `lscpu` reports for a label: the lines of `output` that begin with `label`
// (or, with `anywhere`, contain it) are taken together, and the value is the text after the
// last blank of them (so of the last such line). Empty when no line matches.
std::string lscpu_value(std::string_view output, std::string_view label, bool anywhere);
// A decimal whole number, or a std::invalid_argument naming `what`.
long long to_whole(const std::string& text, std::string_view what);
// Number of logical CPUs in a sysfs CPU list such as "0-3,64-67" (gives 8), at most
// `host_cpus` when that is positive; a range that runs backwards adds none. An item that is
// not a number throws std::invalid_argument.
long long count_cpu_list(std::string_view list, long long host_cpus = 0);
// Number of lines of /proc/cpuinfo text that contain "processor".
long long count_processor_lines(std::string_view cpuinfo);
// The seconds text of the fabric tools for a millisecond text: 1000 -> "1.0", 50 -> "0.05".
// Throws std::invalid_argument when the text is not a whole number.
std::string seconds_text(const std::string& milliseconds);

class pcm_lib {
 public:
  // argv[0] fixes the tool base directory. The L3 unit is chosen here, from what sysfs
  // offers. `sys_devices` is where the performance-unit directories are looked up: by default
  // /sys/devices under the host root.
  explicit pcm_lib(const std::vector<std::string>& argv, std::string sys_devices = outside::host_path("/sys/devices"));

  // ---- Processor identification and topology ----
  // Refuses a foreign vendor ("ERROR: kavel_pmustat only support Kavel Platform!", then
  // orderly_exit with the failure status), stores and returns cpu_model, prints the identity unless quiet.
  long long print_cpu_vendor(bool quiet);
  // Prints the four cache sizes of CPU 0 unless quiet (then it reads nothing).
  void print_cache_size(bool quiet);
  cpu_topo get_cpu_topo();

  // ---- Event catalogue and tool arguments ----
  events_added parse_cpu_metric(const std::string& metric, arg_list list, long long count) const;
  events_added parse_l3_metric(const std::string& metric, arg_list list, long long count) const;
  // Runs the counting tool's "list software"; ok false when one of the events is missing.
  events_added parse_sw_metrics(const std::string& metric, arg_list list, long long count) const;
  // May refuse the metric for this processor generation (message, orderly_exit with the failure status).
  df_list parse_df_metric(const std::string& metric, const std::optional<std::string>& node) const;
  std::pair<bool, arg_list> parse_cpu_config(arg_list list, const std::string& unit, const std::string& event,
                                             const std::string& mask) const;
  std::pair<bool, arg_list> parse_l3_config(arg_list list, const std::string& unit, const std::string& event,
                                            const std::string& mask) const;
  df_list parse_df_config(bool isdf, arg_list list, const std::string& event, const std::string& mask,
                          const std::string& constid) const;
  arg_list set_df_register(const std::string& event, const std::string& mask, const std::string& constid) const;
  child_lists parse_internal(child_lists lists, const std::string& interval, const std::string& count,
                             fabric_type df_type) const;
  child_lists parse_duration(child_lists lists, const std::string& duration, fabric_type df_type) const;
  arg_list parse_pid(arg_list list, const std::string& pid) const;
  arg_list parse_tid(arg_list list, const std::string& tid) const;
  // "amd_df" when sysfs has it, else "kavel_df"; looked up on every call.
  std::string df_unit() const;
  bool has_l3_unit() const { return !l3_unit.empty(); }
  // The events of a metric of the table as this host counts them, in counting order: the L3
  // events on the L3 unit chosen here (none without one), a fabric metric's tool option.
  // Throws std::out_of_range for a name that is no metric.
  std::vector<std::string> metric_events(const std::string& metric) const;

  // ---- L3 counter widening (pcm_lib_l3.cpp) ----
  void set_all_core_l3(long long num_thread, long long threads_per_core, long long threads_per_ccx, bool topdown) const;

  // ---- State ----
  std::string base_path;    // tool base directory
  std::string perf_path;    // bin/third_party/perf below it
  std::string sys_devices;  // where amd_l3, kavel_l3, amd_df are looked up
  long long cpu_model = 0;  // set by print_cpu_vendor
  std::string l3_unit;      // "amd_l3" or "kavel_l3"; empty when no L3 unit exists

 private:
  // lscpu's output, read once per run.
  const std::string& lscpu_output();
  std::string lscpu_read(std::string_view label, bool anywhere);
  long long lscpu_whole(std::string_view label, bool anywhere);
  std::optional<std::string> lscpu_cache_;
};

}  // namespace pmustat
