// The shape of the wake-up delays (log2 histograms and percentiles) and the task table as CSV.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "kavel_hostscope/lib_sched.h"
#include "support/csv_writer.h"
#include "support/json_writer.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace {

constexpr int kBarWidth = 40;

long long bucket_low(size_t k) { return k == 0 ? 0 : 1LL << k; }
long long bucket_high(size_t k) { return (1LL << (k + 1)) - 1; }

std::string unix_seconds_text(double t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", t);
  return text;
}

}  // namespace

void lib_sched::count_delay(delay_buckets& buckets, std::int64_t delay_ns) {
  // Whole microseconds, halves up, in integers: a delay of 1,500 ns is 2 us, never one
  // rounding error below it.
  std::uint64_t us = delay_ns <= 0 ? 0 : (static_cast<std::uint64_t>(delay_ns) + 500) / 1000;
  // Bucket k holds 2^k .. 2^(k+1)-1 us, bucket 0 also 0; beyond the last bucket (years) is
  // as good as in it.
  size_t k = us < 2 ? 0 : std::min<size_t>(static_cast<size_t>(std::bit_width(us)) - 1, kDelayBuckets - 1);
  if (buckets[k] != UINT32_MAX) ++buckets[k];
}

std::optional<long long> lib_sched::delay_percentile_us(const delay_buckets& buckets, double p) {
  std::uint64_t total = 0;
  for (auto n : buckets) total += n;
  if (total == 0) return std::nullopt;
  // The smallest bucket by which at least p percent of the delays are counted.
  auto wanted = static_cast<std::uint64_t>(std::ceil(static_cast<double>(total) * p / 100.0));
  if (wanted == 0) wanted = 1;
  std::uint64_t seen = 0;
  for (size_t k = 0; k < kDelayBuckets; ++k) {
    seen += buckets[k];
    if (seen >= wanted) return bucket_high(k);
  }
  return bucket_high(kDelayBuckets - 1);
}

std::string lib_sched::render_delay_histogram(const delay_buckets& buckets) {
  std::string out = fmt::format("{:>10}{:15}: count     distribution\n", "usecs", "");
  size_t last = kDelayBuckets;
  std::uint32_t fullest = 0;
  for (size_t k = 0; k < kDelayBuckets; ++k) {
    if (buckets[k] != 0) last = k;
    fullest = std::max(fullest, buckets[k]);
  }
  if (last == kDelayBuckets) return out;
  for (size_t k = 0; k <= last; ++k) {
    auto stars = static_cast<size_t>(static_cast<std::uint64_t>(buckets[k]) * kBarWidth / fullest);
    out += fmt::format("{:>10} -> {:<10} : {:<8} |{:<40}|\n", bucket_low(k), bucket_high(k), buckets[k],
                       std::string(stars, '*'));
  }
  return out;
}

std::string lib_sched::render_delay_histograms(const std::vector<task_info>& tasks, bool per_task) {
  std::string out;
  if (!per_task) {
    delay_buckets all{};
    for (const auto& t : tasks)
      for (size_t k = 0; k < kDelayBuckets; ++k) all[k] += t.delay_hist[k];
    return "\n" + render_delay_histogram(all);
  }
  for (const auto& t : tasks) {
    if (!delay_percentile_us(t.delay_hist, 100)) continue;
    out += "\n" + t.pid_tid + " " + support::shown_text(t.comm) + "\n" + render_delay_histogram(t.delay_hist);
  }
  return out;
}

namespace {

// One task's (or all tasks') buckets as bars, from 0 -> 1 up to the largest bucket that holds a
// delay, with the buckets of p50 and p99 marked.
support::svg::bars delay_bars(const lib_sched::delay_buckets& buckets, std::string title) {
  support::svg::bars b;
  b.title = std::move(title);
  b.unit = "wake-ups";
  b.x_label = "wake-up delay (us)";
  size_t last = 0;
  for (size_t k = 0; k < lib_sched::kDelayBuckets; ++k)
    if (buckets[k] != 0) last = k;
  for (size_t k = 0; k <= last; ++k) {
    b.categories.push_back(fmt::format("{}-{}", bucket_low(k), bucket_high(k)));
    b.values.push_back(buckets[k]);
  }
  for (auto [p, label] : {std::pair{50.0, "p50"}, std::pair{99.0, "p99"}})
    if (auto high = lib_sched::delay_percentile_us(buckets, p))
      for (size_t k = 0; k <= last; ++k)
        if (bucket_high(k) == *high) b.marks.push_back({k, label});
  return b;
}

}  // namespace

std::string lib_sched::render_delay_picture(const std::vector<task_info>& tasks, bool per_task,
                                            const support::svg::page& page) {
  std::vector<support::svg::panel> panels;
  if (!per_task) {
    delay_buckets all{};
    for (const auto& t : tasks)
      for (size_t k = 0; k < kDelayBuckets; ++k) all[k] += t.delay_hist[k];
    panels.emplace_back(delay_bars(all, "wake-up delays of all tasks"));
  } else {
    for (const auto& t : tasks)
      if (delay_percentile_us(t.delay_hist, 100))
        panels.emplace_back(delay_bars(t.delay_hist, "wake-up delays of " + t.pid_tid + " " + t.comm));
  }
  return support::svg::page_text(page, panels);
}

std::string lib_sched::render_process_csv(const std::vector<task_info>& tasks, bool percentiles,
                                          const std::pair<double, double>* interval) {
  std::vector<std::string> header = process_table_header(percentiles);
  if (interval) header.insert(header.begin(), {"interval start", "interval end"});
  std::vector<std::vector<support::cell>> rows;
  rows.reserve(tasks.size());
  for (const auto& t : tasks) {
    rows.push_back(process_table_row(t, percentiles));
    // The interval's bounds as Unix seconds to the millisecond, as text so that no number
    // format shortens them.
    if (interval)
      rows.back().insert(rows.back().begin(), {support::cell(unix_seconds_text(interval->first)),
                                               support::cell(unix_seconds_text(interval->second))});
    // Times are whole nanoseconds shown as milliseconds, which read back exactly; the average
    // delay is a quotient, rounded to the nanosecond so that it does not trail digits the
    // trace never had.
    for (auto& c : rows.back())
      if (auto* ms = std::get_if<double>(&c)) *ms = std::round(*ms * 1e6) / 1e6;
  }
  return support::csv_block(header, rows);
}

namespace {

// The CPUs or nodes a task ran on, in order, as numbers.
template <class Number>
void map_array(support::json_writer& w, const std::vector<Number>& items) {
  w.begin_array();
  for (auto item : items) w.value(static_cast<std::int64_t>(item));
  w.end_array();
}

}  // namespace

std::string lib_sched::render_process_json(const std::vector<task_info>& tasks, bool percentiles, std::string_view host,
                                           double timestamp, const std::pair<double, double>* interval) {
  const auto& columns = process_table_columns(percentiles);
  std::vector<std::string> keys;
  for (auto column : columns) keys.push_back(support::snake_case(column_title(column)));
  std::string out;
  for (const auto& t : tasks) {
    auto row = process_table_row(t, percentiles);
    support::json_writer w(out);
    w.begin_object().member("host", host).member("timestamp", timestamp);
    if (interval) w.member("interval_start", interval->first).member("interval_end", interval->second);
    for (size_t i = 0; i < row.size() && i < keys.size(); ++i) {
      w.key(keys[i]);
      if (columns[i] == task_column::command) {
        w.value(t.comm);
      } else if (columns[i] == task_column::cpu_map) {
        map_array(w, t.cpu_map);
      } else if (columns[i] == task_column::numa_map) {
        map_array(w, t.numa_map);
      } else if (auto* ms = std::get_if<double>(&row[i])) {
        // As in the CSV: whole nanoseconds, the average rounded to one.
        w.value(std::round(*ms * 1e6) / 1e6);
      } else if (auto* n = std::get_if<support::whole>(&row[i])) {
        w.value(*n);
      } else {
        w.value(std::get<std::string>(row[i]));
      }
    }
    if (percentiles) {
      w.key("delay_histogram").begin_array();
      size_t last = kDelayBuckets;
      for (size_t k = 0; k < kDelayBuckets; ++k)
        if (t.delay_hist[k] != 0) last = k;
      for (size_t k = 0; last != kDelayBuckets && k <= last; ++k)
        w.begin_array()
            .value(static_cast<std::int64_t>(bucket_low(k)))
            .value(static_cast<std::int64_t>(bucket_high(k)))
            .value(static_cast<std::int64_t>(t.delay_hist[k]))
            .end_array();
      w.end_array();
    }
    w.end_object();
    out += '\n';
  }
  return out;
}
