/*
 * Collects sampler rows per report kind and turns them into line charts over time. add_row stores
 * each row's numbers in a flat array per process, placed by sample and column, with NaN where a
 * process has no value. draw works in two passes: choose first ranks the processes of each kind,
 * then one style table is built over the chosen ones before any panel is made, so a process looks
 * the same throughout. Rows must arrive in time order across the kinds, because seconds_of keeps
 * one clock for them and takes a step back as midnight.
 */
#include "kavel_hostscope/process_pictures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "kavel_hostscope/lib_process.h"
#include "support/number_format.h"
#include "support/strings.h"

namespace svg = support::svg;

namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();

// "HH:MM:SS" as seconds of the day, or NaN.
double time_of_day(const std::string& text) {
  // Each part shifts the sum by a factor of 60: "07:30:05" gives 7, then 450, then 27005.
  auto parts = support::split(text, ':');
  if (parts.size() != 3) return none;
  double s = 0;
  for (auto p : parts) {
    auto n = support::parse_whole(p);
    if (!n || *n < 0 || *n > 59) return none;
    s = s * 60 + static_cast<double>(*n);
  }
  return s;
}

// The columns a picture shows: the measures, not the identities (UID, PID), the CPU a process
// ran on or the command.
bool drawn_column(const std::string& name) {
  return name != "Time" && name != "UID" && name != "PID" && name != "CPU" && name != "Command";
}

const char* group_title(const std::string& kind) {
  if (kind == "cpu") return "CPU %";
  if (kind == "mem") return "memory";
  if (kind == "io") return "I/O";
  return "context switches";
}

// The columns whose sum ranks the processes of a kind.
std::vector<std::string> measure_of(const std::string& kind) {
  if (kind == "cpu") return {"%CPU"};
  if (kind == "mem") return {"RSS"};
  if (kind == "io") return {"kB_rd/s", "kB_wr/s"};
  return {"cswch/s", "nvcswch/s"};
}

// The unit of a column's values as the sampler writes them (its sizes are in KiB).
std::string unit_of(const std::string& column) {
  if (column.starts_with('%')) return "%";
  if (column == "minflt/s" || column == "majflt/s") return "faults/s";
  if (column == "VSZ" || column == "RSS") return "KiB";
  if (column.starts_with("kB_") && column.ends_with("/s")) return "KiB/s";
  if (column == "iodelay") return "clock ticks";
  if (column == "cswch/s" || column == "nvcswch/s") return "switches/s";
  return column.ends_with("/s") ? "per s" : "count";
}

}  // namespace

double process_pictures::seconds_of(double tod) {
  // Negative values mark a clock not started yet. With a first sample at 23:59:58 (86398) and the
  // next at 00:00:01 (1), days_ becomes 1 and the result is 1 + 86400 - 86398 = 3.
  if (first_ < 0) first_ = tod;
  if (last_ >= 0 && tod < last_) days_ += 1;
  last_ = tod;
  return tod + days_ * 86400 - first_;
}

void process_pictures::add_row(const std::string& kind, const std::vector<std::string>& header,
                               const std::vector<std::string>& row) {
  if (row.size() < 3 || header.empty()) return;
  double tod = time_of_day(row[0]);
  if (std::isnan(tod)) return;
  kind_store& k = kinds_[kind];
  // The columns are settled once per kind, from the first usable row; later headers are not looked
  // at, so they must keep the same layout.
  if (k.columns.empty())
    for (size_t c = 0; c < header.size(); ++c)
      if (drawn_column(header[c])) {
        k.columns.push_back(header[c]);
        k.column_at.push_back(c);
      }
  const double t = seconds_of(tod);
  if (k.times.empty() || k.times.back() != t) k.times.push_back(t);
  const std::string process = row[2] + " " + row.back();
  // emplace leaves a known process at its first place; a new one gets the count of those before
  // it.
  first_seen_.emplace(process, first_seen_.size());
  auto [it, added] = k.index.emplace(process, k.processes.size());
  if (added) {
    k.processes.push_back(process);
    k.values.emplace_back();
  }
  auto& v = k.values[it->second];
  const size_t width = k.columns.size(), sample = k.times.size() - 1;
  // Samples the process missed are filled with NaN: with 5 columns, a process first met at sample
  // 2 grows to 15 values, of which the first 10 stay empty.
  v.resize((sample + 1) * width, none);
  for (size_t c = 0; c < width; ++c) {
    size_t at = k.column_at[c];
    if (at + 1 >= row.size()) continue;  // the last field is the command
    v[sample * width + c] = sampler_number(row[at]).value_or(none);
  }
}

process_pictures::chosen process_pictures::choose(const std::string& kind, const kind_store& k) {
  const size_t width = k.columns.size();
  std::vector<size_t> measure;
  for (const auto& name : measure_of(kind))
    for (size_t c = 0; c < width; ++c)
      if (k.columns[c] == name) measure.push_back(c);
  if (measure.empty())
    for (size_t c = 0; c < width; ++c) measure.push_back(c);
  std::vector<std::pair<double, size_t>> by_rank;
  for (size_t p = 0; p < k.processes.size(); ++p) {
    const auto& v = k.values[p];
    double sum = 0;
    size_t n = 0;
    for (size_t s = 0; s * width < v.size(); ++s) {
      bool any = false;
      for (size_t c : measure)
        if (double x = v[s * width + c]; std::isfinite(x)) sum += x, any = true;
      // A sample counts once however many of its measures are present, so the mean is of the
      // per-sample sum: 4 + 2 in one sample and 0 + 0 in the next give 3.
      n += any;
    }
    // The -1 puts a process with no readable measure behind one whose mean is zero.
    by_rank.emplace_back(n ? sum / static_cast<double>(n) : -1, p);
  }
  // Equal means keep the order in which the kind first met the processes, so the choice between
  // them at the limit is predictable.
  std::stable_sort(by_rank.begin(), by_rank.end(), [](auto& a, auto& b) { return a.first > b.first; });
  chosen c;
  for (size_t i = 0; i < by_rank.size(); ++i) (i < kMaxLines ? c.drawn : c.left_out).push_back(by_rank[i].second);
  return c;
}

std::string process_pictures::draw(const svg::page& page) const {
  std::map<std::string, chosen> choices;
  // The processes drawn anywhere, styled in the order the run met them.
  std::vector<std::pair<size_t, std::string>> styled;
  for (const auto& [name, k] : kinds_) {
    chosen c = choose(name, k);
    for (size_t p : c.drawn) styled.emplace_back(first_seen_.at(k.processes[p]), k.processes[p]);
    choices.emplace(name, std::move(c));
  }
  std::sort(styled.begin(), styled.end());
  // A process drawn in several kinds is listed once per kind with the same pair; the sort has made
  // these neighbours, as unique needs.
  styled.erase(std::unique(styled.begin(), styled.end()), styled.end());
  std::map<std::string, size_t> style;
  // The remainder makes styles repeat once more processes are drawn than there are line styles.
  for (const auto& [order, process] : styled) style.emplace(process, style.size() % svg::kLineStyles);

  std::vector<svg::panel> panels;
  for (const auto& kind : process_report_kinds()) {
    auto found = kinds_.find(kind.name);
    if (found == kinds_.end()) continue;
    const kind_store& k = found->second;
    const chosen& c = choices.at(kind.name);
    // Lines and legend in the order of their styles, the same in every panel.
    std::vector<size_t> drawn = c.drawn;
    std::sort(drawn.begin(), drawn.end(),
              [&](size_t a, size_t b) { return style.at(k.processes[a]) < style.at(k.processes[b]); });
    svg::small_multiples m;
    m.title = group_title(kind.name);
    if (!c.left_out.empty()) {
      const auto measure = measure_of(kind.name);
      m.note =
          fmt::format("{} more process{} not drawn, each with a smaller mean {} than the {} drawn", c.left_out.size(),
                      c.left_out.size() == 1 ? "" : "es", support::join(measure, " + "), drawn.size());
      std::vector<std::string> names;
      for (size_t p : c.left_out) names.push_back(k.processes[p]);
      m.note_details = "not drawn: " + support::join(names, ", ");
    }
    for (size_t p : drawn) m.key.push_back({k.processes[p], style.at(k.processes[p])});
    const size_t width = k.columns.size();
    for (size_t col = 0; col < width; ++col) {
      svg::lines l;
      l.title = k.columns[col];
      l.unit = unit_of(k.columns[col]);
      l.x = k.times;
      for (size_t p : drawn) {
        svg::series s{k.processes[p], {}, style.at(k.processes[p])};
        for (size_t t = 0; t < k.times.size(); ++t) {
          size_t i = t * width + col;
          // The array of a process that ended early is shorter than the time axis; the rest is
          // padded so that x and y have equal length.
          s.y.push_back(i < k.values[p].size() ? k.values[p][i] : none);
        }
        l.all.push_back(std::move(s));
      }
      m.charts.push_back(std::move(l));
    }
    panels.emplace_back(std::move(m));
  }
  return svg::page_text(page, panels);
}
