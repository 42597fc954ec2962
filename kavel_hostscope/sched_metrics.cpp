/*
 * Accumulates scheduler totals per process over the run and writes them in the Prometheus text
 * format. add merges a batch of task records into processes_, then moves processes that neither
 * rank in the top nor occur in the batch into folded_, which keeps the map from growing with each
 * process that ever ran. It sums what it is given, so a batch must hold only what is new since the
 * one before. text prints the first top_ processes by delay and adds up the rest, folded_
 * included, as one series named other. publish replaces the file with that text.
 */
#include "kavel_hostscope/sched_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "outside_tools/output_file.h"
#include "support/utf8.h"

namespace {

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string whole(long long value) { return std::to_string(value); }

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// A label value as the exposition format asks: valid UTF-8, with '\', '"' and line feeds
// escaped.
std::string label_value(std::string_view raw) {
  // The UTF-8 repair comes first, so escaping works on the text that is written. A single pass
  // keeps the added backslashes from being escaped again.
  std::string text = support::lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

void sched_metrics::totals::add(const totals& other) {
  for (size_t k = 0; k < hist.size(); ++k) hist[k] += other.hist[k];
  delay += other.delay;
  on_cpu += other.on_cpu;
  off_cpu += other.off_cpu;
  switches += other.switches;
  migrations += other.migrations;
}

sched_metrics::sched_metrics(std::string path, std::string host, size_t top)
    : path_(std::move(path)), host_(std::move(host)), top_(top) {}

void sched_metrics::check() const { outside::output_file::check_whole(path_, outside::output_file::name::published); }

void sched_metrics::add(const std::vector<lib_sched::task_info>& tasks) {
  std::set<std::string> seen;
  for (const auto& t : tasks) {
    // The part before the slash is the process: "120/123" belongs to "120". Without a slash the
    // whole text is the pid.
    std::string pid = t.pid_tid.substr(0, t.pid_tid.find('/'));
    totals& p = processes_[pid];
    // A process is named as its main thread is, else as the first of its threads seen.
    if (p.comm.empty() || t.tid == pid) p.comm = t.comm;
    totals row;
    row.hist = t.delay_hist;
    row.delay = t.delay;
    row.on_cpu = t.on_cpu;
    row.off_cpu = t.off_cpu;
    row.switches = t.switches;
    row.migrations = t.migrations;
    p.add(row);
    // pid is moved from here, so nothing later in the loop body may read it.
    seen.insert(std::move(pid));
  }
  auto order = ranked();
  std::set<std::string> kept;
  for (size_t i = 0; i < order.size() && i < top_; ++i) kept.insert(order[i]->first);
  for (auto it = processes_.begin(); it != processes_.end();) {
    // A process in this batch stays even when it ranks low, as it may still be gathering delay.
    // One that is folded loses its own entry; if its pid comes back, a new entry starts from zero
    // and the earlier part remains in folded_.
    if (!kept.contains(it->first) && !seen.contains(it->first)) {
      folded_.add(it->second);
      it = processes_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<const std::pair<const std::string, sched_metrics::totals>*> sched_metrics::ranked() const {
  std::vector<const std::pair<const std::string, totals>*> order;
  order.reserve(processes_.size());
  // Pointers to map entries survive insertions but not the erasure of their entry, so add copies
  // the kept pids before it erases.
  for (const auto& entry : processes_) order.push_back(&entry);
  // Compared as numbers, "9" comes before "10"; as text it would not.
  auto pid_number = [](const std::string& pid) { return std::strtoll(pid.c_str(), nullptr, 10); };
  std::stable_sort(order.begin(), order.end(), [&](auto* a, auto* b) {
    if (a->second.delay != b->second.delay) return a->second.delay > b->second.delay;
    return pid_number(a->first) < pid_number(b->first);
  });
  return order;
}

std::string sched_metrics::text(std::uint64_t lost, double now) const {
  auto order = ranked();
  struct series {
    std::string labels;  // laid out, without braces
    const totals* values;
  };
  std::vector<series> all;
  // Starts from the folded processes, so that the series together still cover the whole run.
  totals other = folded_;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i < top_)
      all.push_back({"comm=\"" + label_value(order[i]->second.comm) + "\",pid=\"" + label_value(order[i]->first) +
                         "\",host=\"" + label_value(host_) + "\"",
                     &order[i]->second});
    else
      other.add(order[i]->second);
  }
  // This series is written even when nothing was folded or left out, then with zeros. The vector
  // keeps the address of other, which therefore has to live until the text is done.
  all.push_back({"comm=\"other\",host=\"" + label_value(host_) + "\"", &other});

  std::string out;
  out +=
      "# HELP kavel_sched_wakeup_delay_seconds Time in seconds from a task's wake-up until it ran on a CPU, "
      "each delay counted once, per process since the start of the run\n";
  out += "# TYPE kavel_sched_wakeup_delay_seconds histogram\n";
  for (const auto& s : all) {
    std::uint64_t below = 0, count = 0;
    for (auto n : s.values->hist) count += n;
    for (size_t k = 0; k < kBuckets; ++k) {
      // Buckets are cumulative: counts of 3, 1 and 0 are printed as 3, 4 and 4. The bound of
      // bucket k is 2^(k+1) microseconds, so k = 0 gives 2e-06 and k = 9 gives 0.001024.
      below += s.values->hist[k];
      out += "kavel_sched_wakeup_delay_seconds_bucket{" + s.labels + ",le=\"" +
             number(std::ldexp(1e-6, static_cast<int>(k) + 1)) + "\"} " + whole(static_cast<long long>(below)) + "\n";
    }
    // The +Inf bucket and _count print the same sum over the histogram, as the format wants the
    // two equal.
    out += "kavel_sched_wakeup_delay_seconds_bucket{" + s.labels + ",le=\"+Inf\"} " +
           whole(static_cast<long long>(count)) + "\n";
    out += "kavel_sched_wakeup_delay_seconds_sum{" + s.labels + "} " + number(seconds(s.values->delay)) + "\n";
    out += "kavel_sched_wakeup_delay_seconds_count{" + s.labels + "} " + whole(static_cast<long long>(count)) + "\n";
  }
  auto counter = [&](const char* name, const char* help, auto value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " counter\n";
    for (const auto& s : all) out += std::string(name) + "{" + s.labels + "} " + value(*s.values) + "\n";
  };
  counter("kavel_sched_on_cpu_seconds_total", "Seconds the process's tasks ran on a CPU since the start of the run",
          [](const totals& t) { return number(seconds(t.on_cpu)); });
  counter("kavel_sched_off_cpu_seconds_total",
          "Seconds the process's tasks spent off a CPU (asleep or waiting for one) since the start of the run",
          [](const totals& t) { return number(seconds(t.off_cpu)); });
  counter("kavel_sched_switches_total", "Context switches away from the process's tasks since the start of the run",
          [](const totals& t) { return whole(t.switches); });
  counter("kavel_sched_migrations_total",
          "Moves of the process's tasks from one CPU to another since the start of the run",
          [](const totals& t) { return whole(t.migrations); });
  out +=
      "# HELP kavel_sched_lost_events_total Scheduler events the kernel engine lost (its ring buffer was full) "
      "since the start of the run\n";
  out += "# TYPE kavel_sched_lost_events_total counter\n";
  out += "kavel_sched_lost_events_total{host=\"" + label_value(host_) + "\"} " + whole(static_cast<long long>(lost)) +
         "\n";
  out +=
      "# HELP kavel_last_update_timestamp_seconds Unix time in seconds at which kavel_hostscope last wrote this "
      "file\n";
  out += "# TYPE kavel_last_update_timestamp_seconds gauge\n";
  char stamp[32];
  // number() would not do here: its nine significant digits cannot hold a present-day Unix time,
  // which has ten digits before the point, let alone the milliseconds.
  std::snprintf(stamp, sizeof stamp, "%.3f", now);
  out += "kavel_last_update_timestamp_seconds{host=\"" + label_value(host_) + "\"} " + stamp + "\n";
  return out;
}

void sched_metrics::publish(std::uint64_t lost, double now) const {
  auto file =
      outside::output_file::open(path_, outside::output_file::shape::whole, outside::output_file::name::published);
  // A write that a stop cut short leaves the earlier file in place: only a whole text is
  // renamed over it.
  if (file.write(text(lost, now))) file.commit();
}
