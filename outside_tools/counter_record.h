// One counter record of the counting tool's JSON mode ("stat -j"): one JSON object per line,
// written on the tool's standard error (callers merge it into the output they read).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace outside {

struct counter_record {
  std::string counter_value;  // always text: "1234.000000", "<not counted>", "<not supported>"
  std::string event;          // as named with -e
  std::optional<double> interval;        // seconds since the start, only with -I
  std::optional<double> event_runtime;   // nanoseconds the counter was enabled
  std::optional<double> pcnt_running;    // percent of that time it was scheduled
  std::optional<long long> aggregate_number;  // CPUs summed into the record
  // Label of the aggregate: "cpu" under --no-aggr, "cache" under --per-cache, "node" under
  // --per-node, "socket" under --per-socket. Empty kind: no aggregate label in the record.
  std::string label_kind;
  std::string label;
};

// Parses one line. nullopt when the line is not a JSON object (warnings, usage text...).
// Fields that are missing stay empty; a field of the wrong JSON type is treated as missing.
std::optional<counter_record> parse_counter_record(std::string_view line);

}  // namespace outside
