// The reader setup: what the `collect` options that the readers depend on mean, worked out once
// while the collection is planned, before any reader starts. Each of those options (-A, -I, -m)
// has one parse here, with one error line; planning refuses the run with that line, and the
// readers only read the setup it made, so no reader parses or looks up a text per record.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_pmustat/collection_kinds.h"
#include "kavel_pmustat/pcm_lib_metric_table.h"

namespace pmustat {

// The -A objects: the system, each CPU, each CCX, each NUMA node, each socket.
enum class aggregate_level { sys, core, ccx, node, skt };

// An option text's meaning, or the error line that refuses the text (its value then none).
template <typename T>
struct option_meaning {
  std::optional<T> value;
  std::string error;
};

// The level of an -A text, matched whole ("sys,core" is none of them).
option_meaning<aggregate_level> parse_aggregate_level(std::string_view aggregate_obj);
// The field that labels an aggregate of a level in the counting tool's records: "system" (no
// such field for the system), "cpu", "cache", "node" or "socket".
std::string_view level_field_of(aggregate_level level);
// The milliseconds of an -I text: a whole number as parse_whole reads it.
option_meaning<long long> parse_interval(std::string_view interval);

// The metrics of an -m text in the order named, up to the first name that is no metric; the
// error line names that one (a trailing comma names an empty one).
struct metric_list {
  std::vector<const metric_def*> metrics;
  std::string error;
};
metric_list parse_metric_list(std::string_view metric);

struct reader_setup {
  collection_mode mode = collection_mode::system_wide;
  fabric_type df_type = fabric_type::fabric_tool;
  aggregate_level level = aggregate_level::sys;
  std::string_view level_field = "system";  // level_field_of(level)
  std::optional<long long> interval_ms;     // -I
  // -m: the readers report metric rows; otherwise configuration rows.
  bool metric_rows = false;
  // Per child kind, the metrics of the -m text it delivers, in the order named (a metric named
  // twice is computed twice).
  std::array<std::vector<const metric_def*>, 4> metrics;

  void set_level(aggregate_level l) {
    level = l;
    level_field = level_field_of(l);
  }
  // Metric mode, with the metrics of an -m text.
  void set_metrics(const std::vector<const metric_def*>& named);
  const std::vector<const metric_def*>& metrics_of(child_kind kind) const { return metrics[static_cast<size_t>(kind)]; }
};

// The option texts of a setup as typed, for a setup made from them in one step.
struct reader_options {
  std::optional<std::string> metric = std::nullopt;  // none: configuration mode
  std::string aggregate_obj = "sys";
  std::optional<std::string> interval = std::nullopt;
  collection_mode mode = collection_mode::system_wide;
  fabric_type df_type = fabric_type::fabric_tool;
};

// The setup of the texts, through the parses above. Throws std::invalid_argument, its text the
// error line, for a text they refuse.
reader_setup reader_setup_of(const reader_options& options);

}  // namespace pmustat
