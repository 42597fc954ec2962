// The command line of the fabric counter tools, as the counter monitor builds it:
//
//   fabric_latency   [-node=<n>] <metric> [-csv=<file>] (-i=<count> <seconds> | -- <command...>)
//   fabric_bandwidth            <metric> [-csv=<file>] (-i=<count> <seconds> | -- <command...>)
//
// The interval form measures <count> intervals of <seconds> each (count 0: until stopped).
// The duration form starts <command> as the tool's own child and measures until it ends.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fabric {

enum class tool_kind { bandwidth, latency };

// "fabric_bandwidth" or "fabric_latency".
const char* tool_name(tool_kind kind);
// The metric options a tool accepts, in the order its usage lists them.
const std::vector<std::string>& metric_options(tool_kind kind);

struct fabric_request {
  std::string metric;             // the option as given: "-di", "-cs0"...
  std::optional<long long> node;  // latency tool only; absent means node 0
  std::string csv_path;           // empty: no CSV
  bool interval_form = false;
  long long interval_count = 0;      // interval form: 0 means until stopped
  long long interval_ms = 0;         // interval form: the seconds given, in milliseconds
  std::vector<std::string> command;  // duration form
  bool help = false;                 // -h: print the usage and nothing else
};

// A command line the tool does not accept; what() is the one-line reason.
class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program path. Throws usage_error.
fabric_request parse_fabric_request(tool_kind kind, const std::vector<std::string>& args);

// Multi-line usage text of the tool.
std::string usage_text(tool_kind kind);

}  // namespace fabric
