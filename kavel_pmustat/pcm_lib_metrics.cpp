#include "kavel_pmustat/pcm_lib_metrics.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <stdexcept>

#if __has_include("kavel_pmustat/pcm_lib_topdown.h")
#include "kavel_pmustat/pcm_lib_topdown.h"
#define PMUSTAT_HAVE_TOPDOWN_TREE 1
#endif

namespace pmustat {

namespace {

using support::cell;
using support::whole;

// Arithmetic that keeps the kind: whole op whole stays whole, anything with a fraction is a
// fraction, and a division always yields a fraction.
cell times(const cell& a, whole k) {
  if (auto w = std::get_if<whole>(&a)) return *w * k;
  return std::get<double>(a) * static_cast<double>(k);
}

cell divided(const cell& a, double k) { return support::as_double(a) / k; }

cell minus(const cell& a, const cell& b) {
  if (support::is_whole(a) && support::is_whole(b)) return std::get<whole>(a) - std::get<whole>(b);
  return support::as_double(a) - support::as_double(b);
}

bool above_zero(const cell& a) { return support::as_double(a) > 0; }

const std::map<std::string, size_t, std::less<>>& event_counts() {
  static const std::map<std::string, size_t, std::less<>> counts = {
      {"sw-event", 4}, {"ipc", 5}, {"fp", 5},       {"l1", 5},
      {"l2", 5},       {"l3", 2},  {"tlb", 6},      {"topdown", 5},
      {"topdown-details", 101},
  };
  return counts;
}

}  // namespace

std::optional<size_t> metric_event_count(const std::string& metric) {
  auto it = event_counts().find(metric);
  if (it == event_counts().end()) return std::nullopt;
  return it->second;
}

cell safe_div(double a, double b) {
  if (b == 0) return whole{0};
  return a / b;
}

cell unit_format(const cell& value) {
  if (support::is_text(value)) return value;
  double v = support::as_double(value);
  if (!std::isfinite(v) || v <= 9999) return value;
  // fmt prints the truncated quotient without going through an integer type, so no size of
  // count can overflow.
  auto text = [](double q, const char* suffix) { return fmt::format("{:.0f} {}", std::trunc(q), suffix); };
  if (v <= 9999999) return text(v / 1000, "K");
  if (v <= 9999999999.0) return text(v / 1000000, "M");
  if (v <= 9999999999999.0) return text(v / 1000000000, "G");
  return text(v / 1000000000 / 1000, "T");
}

metric_result calculate_metric(const std::string& metric, std::span<const double> counts, int mode,
                               double time, const std::string& level, whole cpunum,
                               const std::optional<std::string>& output_file, bool csv) {
  auto used = metric_event_count(metric);
  if (!used) throw std::invalid_argument("unknown metric '" + metric + "'");
  if (counts.size() < *used)
    throw std::out_of_range(fmt::format("metric '{}' needs {} counts, the sample holds {}", metric,
                                        *used, counts.size()));
  const auto& c = counts;
  auto unit = [csv](const cell& v) { return csv ? v : unit_format(v); };

  metric_row row;
  row.emplace_back(time);
  if (mode != 1) {
    row.emplace_back(level);
    row.emplace_back(cpunum);
  }
  auto add = [&row](auto&&... values) { (row.emplace_back(std::forward<decltype(values)>(values)), ...); };

  if (metric == "sw-event") {
    add(unit(c[0]), unit(c[1]), unit(c[2]), unit(c[3]));
  } else if (metric == "ipc") {
    add(divided(safe_div(c[1], c[0]), 1000000), unit(c[2]), safe_div(c[2], c[1]),
         times(safe_div(c[4], c[3]), 100));
  } else if (metric == "fp") {
    add(times(safe_div(c[1], c[0]), 100), times(safe_div(c[2], c[0]), 100),
         times(safe_div(c[3], c[0]), 100), times(safe_div(c[4], c[0]), 100));
  } else if (metric == "l1" || metric == "l2") {
    add(unit(c[0]), times(safe_div(c[1], c[0]), 100), unit(safe_div(c[0] * 32 * 1000, c[4])),
         unit(c[2]), times(safe_div(c[3], c[2]), 100), unit(safe_div(c[2] * 64 * 1000, c[4])));
  } else if (metric == "tlb") {
    add(times(safe_div(c[0] + c[1], c[0] + c[1] + c[2]), 100), times(safe_div(c[1], c[0] + c[1]), 100),
         times(safe_div(c[3], c[5]), 100), times(safe_div(c[4], c[3]), 100));
  } else if (metric == "topdown") {
    cell frontend = times(safe_div(c[1], c[0]), 100);
    cell bad_speculation = times(safe_div(c[3] * 18, c[0]), 100);
    cell other_thread = times(safe_div(c[2], c[0]), 100);
    // With a second thread sharing the core, retiring is measured over 3 slots, else over 6.
    double slots = above_zero(other_thread) ? 3 : 6;
    cell retired = times(divided(safe_div(c[4], c[0]), slots), 100);
    cell backend = minus(minus(minus(minus(whole{100}, frontend), bad_speculation), retired), other_thread);
    add(retired, bad_speculation, frontend, backend, other_thread);
  } else if (metric == "l3") {
    cell miss_ratio = c[0] == 0 ? cell{whole{0}} : times(safe_div(c[1], c[0]), 100);
    add(unit(c[0]), miss_ratio);
  } else {  // "topdown-details"
#ifdef PMUSTAT_HAVE_TOPDOWN_TREE
    calculate_topdown(counts.first(*used), output_file, csv);
#else
    (void)output_file;
#endif
    return {std::nullopt, *used};
  }
  return {std::move(row), *used};
}

}  // namespace pmustat
