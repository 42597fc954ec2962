/*
 * Turns the option texts of a collection into one reader_setup. Each text goes through its own
 * parse, which yields a meaning or an error line, and reader_setup_of throws the first error line
 * it meets. The level is read before the interval and the interval before the metrics, so of
 * several bad texts the earliest in that order is named.
 */
#include "kavel_pmustat/reader_setup.h"

#include <stdexcept>

#include "support/number_format.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace pmustat {

namespace {

struct level_of {
  std::string_view object, field;
  aggregate_level level;
};

// level_field_of indexes this table by the enum's value, so the rows must keep the order of
// aggregate_level: ccx is 2 and finds "cache" in the third row.
constexpr level_of levels[] = {
    {"sys", "system", aggregate_level::sys}, {"core", "cpu", aggregate_level::core},
    {"ccx", "cache", aggregate_level::ccx},  {"node", "node", aggregate_level::node},
    {"skt", "socket", aggregate_level::skt},
};

template <typename T>
T value_or_throw(option_meaning<T> meaning) {
  if (!meaning.value) throw std::invalid_argument(meaning.error);
  return *meaning.value;
}

}  // namespace

// The whole match must run first, because "core" also contains itself and the second loop would
// refuse it. "sys,core" is refused in that loop, "cpu" by the last return.
option_meaning<aggregate_level> parse_aggregate_level(std::string_view aggregate_obj) {
  for (const auto& l : levels)
    if (l.object == aggregate_obj) return {l.level, {}};
  // A text that holds a level's name is taken for several levels at once.
  for (const auto& l : levels)
    if (aggregate_obj.find(l.object) != std::string_view::npos)
      return {std::nullopt, "ERROR: core/ccx/node/skt cannot be selected at the same time"};
  return {std::nullopt, "ERROR: Unknown input aggregate object."};
}

std::string_view level_field_of(aggregate_level level) { return levels[static_cast<size_t>(level)].field; }

option_meaning<long long> parse_interval(std::string_view interval) {
  if (auto ms = support::parse_whole(interval)) return {*ms, {}};
  return {std::nullopt,
          "ERROR: interval '" + support::shown_excerpt(interval) + "' is not a whole number of milliseconds"};
}

metric_list parse_metric_list(std::string_view metric) {
  metric_list list;
  for (std::string_view item : support::split(metric, ',')) {
    const metric_def* m = find_metric(item);
    if (!m) {
      list.error = "ERROR: do not support '" + support::shown_excerpt(item) +
                   "', please check again in './kavel_pmustat collect -h'!";
      // Metrics found before the bad name stay in the list, so a caller must check the error
      // first.
      break;
    }
    list.metrics.push_back(m);
  }
  return list;
}

void reader_setup::set_metrics(const std::vector<const metric_def*>& named) {
  metric_rows = true;
  // Clearing first lets a second call replace the earlier metrics instead of adding to them.
  for (auto& of_kind : metrics) of_kind.clear();
  for (const metric_def* m : named) metrics[static_cast<size_t>(m->kind)].push_back(m);
}

reader_setup reader_setup_of(const reader_options& options) {
  reader_setup s;
  s.mode = options.mode;
  s.df_type = options.df_type;
  s.set_level(value_or_throw(parse_aggregate_level(options.aggregate_obj)));
  if (options.interval) s.interval_ms = value_or_throw(parse_interval(*options.interval));
  if (options.metric) {
    metric_list list = parse_metric_list(*options.metric);
    if (!list.error.empty()) throw std::invalid_argument(list.error);
    s.set_metrics(list.metrics);
  }
  return s;
}

}  // namespace pmustat
