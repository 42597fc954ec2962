/*
 * Collects counter records into groups, one record per event of the plan, and turns each finished
 * group into a text block and, if it was measured, a CSV row. feed takes the output line by line
 * and finish closes what is left at its end; both leave the computing to close_group. Records are
 * matched to events by position alone, so they must arrive in the order of plan.events.
 */
#include "tools/fabric/fabric_report.h"

#include <fmt/format.h>

#include <cmath>

#include "support/csv_writer.h"
#include "support/number_format.h"

namespace fabric {

namespace {

std::string count_text(double v) {
  if (std::fabs(v) < 9e15 && v == std::floor(v)) return fmt::format("{}", static_cast<long long>(v));
  return support::shortest_repr(v);
}

}  // namespace

fabric_report::fabric_report(report_setup setup) : setup_(std::move(setup)) {}

std::string fabric_report::heading() const {
  std::string h = setup_.tool + " " + setup_.plan.metric;
  if (!setup_.node.empty()) h += " node " + setup_.node;
  return h;
}

std::string fabric_report::where(double start, double end) const {
  if (!setup_.interval_form) return fmt::format("whole run, {:.3f} s", end - start);
  std::string of = setup_.interval_count > 0 ? fmt::format(" of {}", setup_.interval_count) : "";
  return fmt::format("interval {}{}, {:.3f} s to {:.3f} s", index_, of, start, end);
}

std::vector<fabric_block> fabric_report::feed(std::string_view line) {
  std::vector<fabric_block> out;
  auto record = outside::parse_counter_record(line);
  if (!record) {
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) messages_.emplace_back(line);
    return out;
  }
  if (setup_.interval_form) {
    if (!record->interval) return out;  // a closing total without a time stamp adds nothing
    // A new time stamp ends a group that is still short. With three events planned and two records
    // at 1.0 s, a record at 2.0 s closes the old group as "2 of 3 counts" and starts the next.
    if (group_time_ && *record->interval != *group_time_ && !group_.empty()) out.push_back(close_group(std::nullopt));
    group_time_ = record->interval;
    group_.push_back({std::string(record->counter_value), record->event_runtime});
    if (group_.size() == setup_.plan.events.size()) out.push_back(close_group(std::nullopt));
  } else if (group_.size() < setup_.plan.events.size()) {
    // In the duration form the group waits for finish, and records beyond the number of events are
    // ignored.
    group_.push_back({std::string(record->counter_value), record->event_runtime});
  }
  return out;
}

std::vector<fabric_block> fabric_report::finish(double wall_seconds) {
  std::vector<fabric_block> out;
  if (!group_.empty()) out.push_back(close_group(wall_seconds));
  return out;
}

// Needs a group with at least one record, which both callers make sure of. wall_seconds matters in
// the duration form only.
fabric_block fabric_report::close_group(std::optional<double> wall_seconds) {
  ++index_;
  const auto& events = setup_.plan.events;
  double start = 0, end = 0;
  if (setup_.interval_form) {
    start = previous_end_;
    end = group_time_.value_or(previous_end_);
    // Moved on before any refusal, so an interval that fails still gives the next one its right
    // start.
    previous_end_ = end;
  } else {
    // The counters' own enabled time is summed over the CPUs that counted; our clock also
    // holds the counting tool's start-up, so it only stands in when the records lack it.
    end = wall_seconds.value_or(0);
    const auto& first = group_.front();
    // The runtime is in nanoseconds: 80e9 summed over 8 CPUs gives 10 s.
    if (setup_.counted_cpus > 0 && first.event_runtime && *first.event_runtime > 0)
      end = *first.event_runtime / 1e9 / setup_.counted_cpus;
  }
  std::vector<count> records = std::move(group_);
  // Emptied before the checks, so that every return below leaves a clean start for the next group.
  group_.clear();
  group_time_.reset();

  fabric_block block;
  auto refuse = [&](const std::string& why) {
    block.text = fmt::format("{}: not measured ({}): {}\n\n", heading(), where(start, end), why);
    return block;
  };
  if (records.size() < events.size())
    return refuse(fmt::format("the counting tool gave {} of {} counts", records.size(), events.size()));
  std::vector<double> counts;
  for (size_t i = 0; i < events.size(); ++i) {
    auto v = support::parse_number(records[i].value);
    if (!v) return refuse("the counting tool reports " + records[i].value + " for " + events[i]);
    counts.push_back(*v);
  }

  double value = 0;
  if (setup_.plan.kind == formula::rate) {
    double span = end - start;
    if (!(span > 0)) return refuse("no measuring time elapsed");
    double sum = 0;
    for (double c : counts) sum += c;
    // Counts of 100 and 300 with scale 0.5 over 2 s give 400 * 0.5 / 2 = 100.
    value = sum * setup_.plan.scale / span;
  } else {
    double divisor = 0;
    for (size_t i = 1; i < counts.size(); ++i) divisor += counts[i];
    if (divisor == 0) return refuse("no request was counted, so there is no average");
    // Counts of 600, 2 and 4 with scale 0.5 give 600 / 6 * 0.5 = 50.
    value = counts[0] / divisor * setup_.plan.scale;
  }

  block.measured = true;
  ++measured_;
  block.text = fmt::format("{}: {} {} ({})\n", heading(), support::fixed2(value), setup_.plan.unit, where(start, end));
  for (size_t i = 0; i < events.size(); ++i) block.text += fmt::format("  {} {}\n", events[i], count_text(counts[i]));
  block.text += "\n";
  // Drops the leading "-" of the option, so "-di" is written as "di".
  std::string metric = setup_.plan.metric.substr(1);
  block.csv = support::csv_block(
      {"Time", "Metric", "Node", "Value", "Unit"},
      {{end, metric, setup_.node.empty() ? std::string("all") : setup_.node, value, setup_.plan.unit}});
  return block;
}

}  // namespace fabric
