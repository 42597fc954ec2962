// Which fabric counter events measure which metric, read from the tool's event table file.
//
// The encodings of the data-fabric events differ between processor generations, so they are
// not built in: each line of the table names one metric and how to compute it,
//
//   <metric option> rate  <scale> <unit> <event> [<event>...]
//       the counts of all events summed, times scale, per second of measuring time
//   <metric option> ratio <scale> <unit> <event> <event> [<event>...]
//       the count of the first event divided by the sum of the others, times scale
//
// where each event is written as the counting tool takes it after -e (for example
// "amd_df/event=0x7,umask=0x38/"). Blank lines and lines starting with "#" are ignored.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fabric {

enum class formula { rate, ratio };

struct metric_plan {
  std::string metric;  // "-di"
  formula kind = formula::rate;
  double scale = 1;
  std::string unit;
  std::vector<std::string> events;
};

// A line of the table that cannot be read; what() names the line number and the fault.
class table_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the whole table. Throws table_error for a malformed line or a metric named twice.
std::vector<metric_plan> parse_event_table(std::string_view text);

// The plan of one metric, if the table has it.
std::optional<metric_plan> find_plan(const std::vector<metric_plan>& table, const std::string& metric);

}  // namespace fabric
