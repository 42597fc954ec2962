// One run of a fabric counter tool: checks that this host can measure the metric, then
// counts the metric's fabric events with the counting tool and prints a block per result.
//
// Refusals: when the host has no data-fabric counter unit, lacks the chosen node, has no
// events configured for the metric or no counting tool, the tool prints one block saying so
// and ends with status 1; it never prints a number it did not measure. Argument errors: one
// line on the error stream, status 2.
//
// Measuring: the counting tool ("perf" of the tool directory, else the one on PATH) runs as
// `perf stat -j -e <event>... (-a | -C <cpus>) [-I <ms> [--interval-count <n>]] -- cat`. Its
// workload `cat` reads a pipe that only this process holds open: closing that pipe ends the
// count, and if this process dies the count ends too, so no counter is left running. In the
// duration form the command after "--" is this process's own child, and the count stops when
// it ends. SIGINT or SIGTERM stop the count and the command; the results measured so far are
// printed and the status is 0.
#pragma once

#include <string>
#include <vector>

#include "tools/fabric/fabric_request.h"

namespace fabric {

// Where the session looks for the host's devices; tests of a fake host change nothing here,
// they lay their own files over these paths in a private mount namespace.
inline constexpr const char* kFabricUnitDir = "/sys/devices/amd_df";
inline constexpr const char* kNodeDir = "/sys/devices/system/node";
inline constexpr const char* kEventTableName = "fabric_events.conf";

inline constexpr const char* kPossibleCpus = "/sys/devices/system/cpu/possible";
// The most CPUs an x86-64 kernel is built for.
inline constexpr int kMaxCpus = 8192;

// The CPUs of a kernel CPU list such as "0-3,8,10-11". Throws std::invalid_argument for text
// that is not such a list and for a CPU numbered `cpu_count` or above, before expanding it.
std::vector<int> parse_cpu_list(const std::string& text, int cpu_count = kMaxCpus);

// How many CPUs this host can have: one more than the highest of kPossibleCpus, or kMaxCpus
// when that cannot be read.
int host_cpu_count();

// The whole program: argv as main() got it. Returns the exit status.
int run_fabric_tool(tool_kind kind, const std::vector<std::string>& argv);

}  // namespace fabric
