#include "kavel_pmustat/pcm_lib_metrics.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

#if __has_include("kavel_pmustat/pcm_lib_topdown.h")
#include "kavel_pmustat/pcm_lib_topdown.h"
#define PMUSTAT_HAVE_TOPDOWN_TREE 1
#endif

namespace pmustat {

using support::cell;
using support::whole;

std::optional<size_t> metric_event_count(const std::string& metric) {
  const metric_def* m = find_metric(metric);
  return m ? m->event_count() : std::nullopt;
}

cell safe_div(double a, double b) {
  if (b == 0) return whole{0};
  return a / b;
}

cell unit_format(const cell& value) {
  if (support::is_text(value)) return value;
  double v = support::as_double(value);
  if (!std::isfinite(v) || v <= 9999) return value;
  // The truncated quotient is printed as the exact decimal of its double, without going
  // through an integer type, so no size of count can overflow; a row holds several of these
  // and a large host prints hundreds of rows per interval, so no formatting machinery.
  auto text = [](double q, char suffix) {
    char buf[400];  // the largest double has 309 digits
    auto end = std::to_chars(buf, buf + sizeof buf - 2, std::trunc(q), std::chars_format::fixed, 0).ptr;
    *end++ = ' ';
    *end++ = suffix;
    return std::string(buf, end);
  };
  if (v <= 9999999) return text(v / 1000, 'K');
  if (v <= 9999999999.0) return text(v / 1000000, 'M');
  if (v <= 9999999999999.0) return text(v / 1000000000, 'G');
  return text(v / 1000000000 / 1000, 'T');
}

metric_result calculate_metric(const std::string& metric, std::span<const double> counts, int mode,
                               double time, const std::string& level, whole cpunum,
                               const std::optional<std::string>& output_file, bool csv) {
  const metric_def* m = find_metric(metric);
  if (!m) throw std::invalid_argument("unknown metric '" + metric + "'");
  return calculate_metric(*m, counts, mode, time, level, cpunum, output_file, csv);
}

metric_result calculate_metric(const metric_def& metric, std::span<const double> counts, int mode,
                               double time, const std::string& level, whole cpunum,
                               const std::optional<std::string>& output_file, bool csv) {
  auto used = metric.event_count();
  if (!used) throw std::invalid_argument(fmt::format("unknown metric '{}'", metric.name));
  if (counts.size() < *used)
    throw std::out_of_range(fmt::format("metric '{}' needs {} counts, the sample holds {}", metric.name,
                                        *used, counts.size()));
  counts = counts.first(*used);
  if (metric.output == metric_output::tree) {
#ifdef PMUSTAT_HAVE_TOPDOWN_TREE
    calculate_topdown(counts, output_file, csv);
#else
    (void)output_file;
#endif
    return {std::nullopt, *used};
  }

  metric_row row;
  row.emplace_back(time);
  if (mode != 1) {
    row.emplace_back(level);
    row.emplace_back(cpunum);
  }
  metric.formula(counts, csv, row);
  return {std::move(row), *used};
}

}  // namespace pmustat
