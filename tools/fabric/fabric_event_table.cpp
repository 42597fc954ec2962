/*
 * Turns the text of the event table into metric plans, line by line, and looks plans up by metric.
 * The first bad line ends the parsing with an exception, so a caller gets a complete table or
 * none.
 */
#include "tools/fabric/fabric_event_table.h"

#include <cmath>

#include "support/number_format.h"
#include "support/strings.h"

namespace fabric {

std::vector<metric_plan> parse_event_table(std::string_view text) {
  std::vector<metric_plan> table;
  int number = 0;
  for (std::string_view line : support::split(text, '\n')) {
    // Counted before blank and comment lines are skipped, so that errors name the true line of the
    // file.
    ++number;
    // fail does not return; the code after each check relies on that.
    auto fail = [&](const std::string& why) { throw table_error("line " + std::to_string(number) + ": " + why); };
    std::vector<std::string> w = support::to_strings(support::split_blanks(line, support::white_space));
    if (w.empty() || w[0][0] == '#') continue;
    if (w.size() < 5) fail("expected <metric> <rate|ratio> <scale> <unit> <event>...");
    metric_plan p;
    p.metric = w[0];
    if (w[1] == "rate")
      p.kind = formula::rate;
    else if (w[1] == "ratio")
      p.kind = formula::ratio;
    else
      fail("unknown formula '" + w[1] + "' (rate or ratio)");
    auto scale = support::parse_number(w[2]);
    if (!scale || !std::isfinite(*scale) || *scale <= 0) fail("the scale must be a number above 0, not '" + w[2] + "'");
    p.scale = *scale;
    p.unit = w[3];
    p.events.assign(w.begin() + 4, w.end());
    if (p.kind == formula::ratio && p.events.size() < 2) fail("a ratio needs at least two events");
    if (find_plan(table, p.metric)) fail("metric " + p.metric + " is named twice");
    table.push_back(std::move(p));
  }
  return table;
}

// Returns a copy, which stays valid when the table is gone.
std::optional<metric_plan> find_plan(const std::vector<metric_plan>& table, const std::string& metric) {
  for (const auto& p : table)
    if (p.metric == metric) return p;
  return std::nullopt;
}

}  // namespace fabric
