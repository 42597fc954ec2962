// The shape of the wake-up delays (log2 histograms and percentiles) and the task table as CSV.
#include <cmath>

#include <fmt/format.h>

#include "kavel_hostscope/lib_sched.h"
#include "support/csv_writer.h"

namespace {

constexpr int kBarWidth = 40;

long long bucket_low(size_t k) { return k == 0 ? 0 : 1LL << k; }
long long bucket_high(size_t k) { return (1LL << (k + 1)) - 1; }

}  // namespace

void lib_sched::count_delay(delay_buckets& buckets, double delay_ms) {
  // Whole microseconds, rounded: the trace's nanosecond times give delays such as 999.9999 us
  // for what was 1000, which must not fall into the bucket below.
  double us = std::round(delay_ms * 1000);
  size_t k = 0;
  // Beyond the last bucket (years) is as good as in it.
  if (us >= 2) k = std::isfinite(us) ? std::min<size_t>(static_cast<size_t>(std::ilogb(us)), kDelayBuckets - 1) : kDelayBuckets - 1;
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
    out += "\n" + t.pid_tid + " " + t.comm + "\n" + render_delay_histogram(t.delay_hist);
  }
  return out;
}

std::string lib_sched::render_process_csv(const std::vector<task_info>& tasks, bool percentiles) {
  std::vector<std::string> header = process_table_header(percentiles);
  std::vector<std::vector<support::cell>> rows;
  rows.reserve(tasks.size());
  for (const auto& t : tasks) {
    rows.push_back(process_table_row(t, percentiles));
    // Times are differences of nanosecond time stamps taken in seconds; in their shortest
    // form they would carry the rounding of that arithmetic (16.999999999995907). Rounded
    // to the nanosecond they read as the trace has them.
    for (auto& c : rows.back())
      if (auto* ms = std::get_if<double>(&c)) *ms = std::round(*ms * 1e6) / 1e6;
  }
  return support::csv_block(header, rows);
}
