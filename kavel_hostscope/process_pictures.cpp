#include "kavel_hostscope/process_pictures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "kavel_hostscope/lib_process.h"
#include "support/number_format.h"
#include "support/strings.h"

namespace svg = support::svg;

namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();

// "HH:MM:SS" as seconds of the day, or NaN.
double time_of_day(const std::string& text) {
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

}  // namespace

double process_pictures::seconds_of(double tod) {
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
  if (k.columns.empty())
    for (size_t c = 0; c < header.size(); ++c)
      if (drawn_column(header[c])) {
        k.columns.push_back(header[c]);
        k.column_at.push_back(c);
      }
  const double t = seconds_of(tod);
  if (k.times.empty() || k.times.back() != t) k.times.push_back(t);
  const std::string process = row[2] + " " + row.back();
  auto [it, added] = k.index.emplace(process, k.processes.size());
  if (added) {
    k.processes.push_back(process);
    k.values.emplace_back();
  }
  auto& v = k.values[it->second];
  const size_t width = k.columns.size(), sample = k.times.size() - 1;
  v.resize((sample + 1) * width, none);
  for (size_t c = 0; c < width; ++c) {
    size_t at = k.column_at[c];
    if (at + 1 >= row.size()) continue;  // the last field is the command
    v[sample * width + c] = sampler_number(row[at]).value_or(none);
  }
}

std::string process_pictures::draw(const svg::page& page) const {
  std::vector<svg::panel> panels;
  for (const auto& kind : process_report_kinds()) {
    auto found = kinds_.find(kind.name);
    if (found == kinds_.end()) continue;
    const kind_store& k = found->second;
    const size_t width = k.columns.size();
    for (size_t c = 0; c < width; ++c) {
      auto at = [&](size_t p, size_t s) {
        size_t i = s * width + c;
        return i < k.values[p].size() ? k.values[p][i] : none;
      };
      // The busiest processes of this column, by their mean over the samples they have.
      std::vector<std::pair<double, size_t>> by_mean;
      for (size_t p = 0; p < k.processes.size(); ++p) {
        double sum = 0;
        size_t n = 0;
        for (size_t s = 0; s < k.times.size(); ++s)
          if (double v = at(p, s); std::isfinite(v)) sum += v, ++n;
        by_mean.emplace_back(n ? sum / static_cast<double>(n) : -1, p);
      }
      std::stable_sort(by_mean.begin(), by_mean.end(), [](auto& a, auto& b) { return a.first > b.first; });
      svg::lines l;
      l.title = std::string(group_title(kind.name)) + ": " + k.columns[c];
      if (k.processes.size() > kMaxLines)
        l.title += " (" + std::to_string(kMaxLines) + " largest of " + std::to_string(k.processes.size()) + ")";
      l.x = k.times;
      for (size_t i = 0; i < by_mean.size() && i < kMaxLines; ++i) {
        svg::series s{k.processes[by_mean[i].second], {}};
        for (size_t t = 0; t < k.times.size(); ++t) s.y.push_back(at(by_mean[i].second, t));
        l.all.push_back(std::move(s));
      }
      panels.emplace_back(std::move(l));
    }
  }
  return svg::page_text(page, panels);
}
