// pcm_bin: the driver of kavel_pmustat. One object holds the state of one run: the argument
// list, the catalogue, the plan of a collection (which counting children run, their argument
// lists, the mode, the event and CPU counts) and the processor topology. Its operations run
// the command line, plan a collection, supervise the counting children and report their
// records.
//
// Sources by concern: pcm_bin_startup.cpp (entry, host preparation, construction),
// pcm_bin_command_line.cpp (options, dispatch, system report), pcm_bin_topology.cpp
// (topology block), pcm_bin_planning.cpp (collect_main, metrics, configuration files),
// pcm_bin_targets.cpp (CPU targets and aggregation), pcm_bin_supervision.cpp (run_perf_cmd
// and the readers). The reports of the readers are the report layer (pcm_bin_report.h),
// which reads the plan through a report_plan made from these fields.
//
// Error model: an operation that ends the program prints its message and throws
// support::orderly_exit; only the entry (func) catches it, runs the clean-up and ends.
//
// Threads: planning runs in the main thread and fills the fields below; once the reader
// threads of run_perf_cmd run, every field is only read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavel_pmustat/pcm_bin_report.h"
#include "kavel_pmustat/pcm_lib.h"
#include "outside_tools/host_root.h"
#include "outside_tools/output_file.h"
#include "support/cli.h"
#include "support/version.h"

namespace outside {
class child_process;
}

namespace pmustat {

// The entry: runs the program with an argument list whose first item is the program path
// (it fixes the tool base directory) and whose rest is the command line. Answers help, the
// version and a refused command line before anything else, and runs `system` without touching
// the host; otherwise takes the run lock, restores what a killed run left changed, prepares
// the host, runs the command line and restores the host however the run ends. Returns the exit status
// (0, or the parser's 2); an interrupt before collection takes over Ctrl+C ends the program
// by SIGINT after the restore.
int func(std::vector<std::string> args);

// The word of the version line (written between double quotes, followed by one blank).
inline constexpr std::string_view version_text = "v" KAVEL_VERSION_MAJOR_MINOR;

// The command-line parser of kavel_pmustat (top level, `system`, `collect`).
cli::parser command_line_parser();
// LD_LIBRARY_PATH as the report script sees it, given the program's own value.
std::string report_library_path(const std::optional<std::string>& current);

class pcm_bin {
 public:
  // `sys_devices` is where the catalogue looks up the performance-unit directories: by default
  // /sys/devices under the host root.
  explicit pcm_bin(std::vector<std::string> args, std::string sys_devices = outside::host_path("/sys/devices"));

  // ---- Command line and dispatch ----
  // Parses argv without its first item, prints the version or dispatches `system` or
  // `collect`. Returns what system_main returns, or nothing.
  std::optional<int> main();
  // The parse of main on its own: the options of `args` without its first item. Help, the
  // version line and the parser's refusals are answered here (orderly_exit 0 or 2), so the
  // entry can answer them before it touches the host.
  static cli::record parse_command_line(const std::vector<std::string>& args);
  // The rest of main: runs `system` or `collect` for the record parse_command_line made.
  std::optional<int> dispatch(cli::record& opts);
  // Runs the report script with the argument vector of system_argv; returns its status.
  int system_main(const cli::record& opts);
  // The report script's argument vector for a record of `system` options.
  std::vector<std::string> system_argv(const cli::record& opts) const;
  // Unpacks bin/third_party/msr-tools.zip when bin/third_party/msr-tools is missing.
  void unpack_msr_tools() const;

  // ---- Topology block ----
  // Refuses foreign processors, fills the topology fields, prints the block unless quiet. A
  // host reporting no NUMA node or no socket is refused ("ERROR: " line, orderly_exit with the failure status).
  void print_topology(bool quiet);

  // ---- Collection planning ----
  // Topology, then plan_collect, then run_perf_cmd with the finished lists.
  void collect_main(cli::record& opts);
  // Steps after the topology: validates the options in their fixed order, fills the
  // children's lists, flags, counts and mode, and returns the topdown flag. Any refusal
  // prints its message and throws orderly_exit with the failure status; so does any other failure, as one line.
  bool plan_collect(cli::record& opts);
  void parse_metric(const std::string& metric, const std::optional<std::string>& node);
  // Reads the events of the XML configuration from config_document, or, when the entry has
  // not read it yet, from the file first (read_config_file).
  void parse_config_file(const std::string& path);
  // The whole content of a configuration file. What is no regular file (a directory, a FIFO
  // with no writer, a device) is refused, and so is a file that cannot be read: one "ERROR: "
  // line, then orderly_exit with the failure status. Nothing is ever waited for, so the entry
  // reads the file before it prepares the host.
  static std::string read_config_file(const std::string& path);
  // The -i document as the entry read it; nullopt until read.
  std::optional<std::string> config_document;

  // ---- CPU targets and aggregation ----
  // CPU lists are built only from a topology whose quotients are whole: one that gives no
  // whole CPU numbers for the list asked for (0 threads per core, a CCX of no CPUs, NUMA nodes
  // or sockets that do not split the CPUs evenly, a node that is no whole number of CCXs, ...)
  // is refused with one "ERROR: " line naming the fault, then orderly_exit with the failure status.
  void parse_collect_obj(const std::string& collect_obj);
  void parse_core_collect_obj(const std::string& collect_obj);
  void parse_l3_collect_obj(const std::string& collect_obj);
  void parse_df_collect_obj(const std::string& collect_obj);
  // Each returns its CPU list text ("4-7,20-23,") and sets its CPU count.
  std::string parse_cores(const std::string& collect_obj, const std::string& level_word, long long threads_per_target);
  std::string parse_ccx(const std::string& collect_obj, long long ccx_per_target);
  std::string parse_node(const std::string& collect_obj, long long nodes_per_target);
  // Sets the setup's level of an aggregate object and returns the counting tool's aggregation
  // options for it (empty for "sys"); refuses an object that is no level.
  arg_list parse_aggregate_obj(const std::string& aggregate_obj);
  // Refuses, like the CPU lists, a topology in which the L3 widening cannot name one CPU of
  // every CCX: threads per core and CPUs per CCX must be at least one, and both a CCX and the
  // host must be whole numbers of cores.
  void check_l3_widening_topology() const;
  // The logical CPUs of one NUMA node or socket; refused unless the CPUs split evenly.
  long long node_threads() const;
  long long socket_threads() const;

  // ---- Child process supervision (pcm_bin_supervision.cpp) ----
  // Starts the workload (`command`, split at white space) and the running children, runs one
  // reader per child, stops the children when the workload ends, prints the workload output.
  void run_perf_cmd(const cli::record& opts, bool topdown, const arg_list& core, const arg_list& l3, const arg_list& df,
                    const arg_list& sw, const std::optional<std::string>& command);
  // Draws the kept values into the -svg file and commits it. A failed write throws
  // output_error.
  void write_picture() const;
  // What the report layer reads of this plan and the options; made once, before the readers.
  report_plan report_plan_of(const cli::record& opts) const;
  // Prints the Ctrl+C warning between empty lines; the program goes on.
  static void signal_handler(int sig);
  // From now on a Ctrl+C runs signal_handler instead of ending the program after the
  // host's restore (step 6 of run_perf_cmd). Process-wide; call from the main thread.
  static void install_signal_handler();

  // ---- State of the run (initial values as at creation) ----
  std::vector<std::string> argv;  // item 0: the program path
  pcm_lib lib;
  std::string base_path;  // tool base directory
  arg_list cmd_core;      // perf path, "stat", "-j", ...
  arg_list cmd_l3;
  arg_list cmd_sw;
  arg_list cmd_df;  // a placeholder "<base>/bin/dependency/" until a fabric source is added
  bool iscore = false, isl3 = false, isdf = false, issw = false;
  // The mode, the fabric type and the parsed -A, -I and -m that the readers read, filled in by
  // planning as it checks those options.
  reader_setup setup;
  long long count_core_events = 0, count_l3_events = 0, count_df_events = 0, count_sw_events = 0;
  long long count_cpus = 0, l3_count_cpus = 0, df_count_cpus = 0;
  // The -o or -csv output, opened once by planning and written through by every reader; none
  // for a report on the console.
  std::shared_ptr<outside::output_file> report_output;
  // The -svg picture: its file's name, checked by planning, and the values the readers keep
  // for it; the file is opened and written whole by write_picture once the collection has ended.
  std::optional<std::string> picture_path;
  std::shared_ptr<interval_pictures> pictures;
  // The -prom scrape file, checked by planning and rewritten by the readers after every
  // interval; none without -prom.
  std::shared_ptr<metrics_file> scrape_file;
  long long cpu_model = 0, num_socket = 0, num_numa = 0, num_thread = 0, threads_per_ccx = 0, threads_per_core = 0,
            threads_per_node = 0, threads_per_socket = 0;
};

}  // namespace pmustat
