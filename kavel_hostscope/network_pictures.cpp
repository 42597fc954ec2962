/*
 * Gathers per-queue network rates and per-CPU interrupt counts over time and renders them as an
 * SVG page. Each add_collection call appends one time and stores its values at that index; queue
 * rates arrive ready-made, while interrupt counts become rates against the preceding call, so
 * calls must come in time order. draw turns the stored series into panels, with NaN where a
 * collection gave no value.
 */
#include "kavel_hostscope/network_pictures.h"

#include <cmath>
#include <limits>

namespace svg = support::svg;

namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();

struct queue_group {
  const char* title;  // the report's group title, which starts its counters' names
  const char* unit;
};
constexpr queue_group queue_groups[] = {
    {"Receive Packet:", "packets/s"},
    {"Receive Bytes:", "bytes/s"},
    {"Transmit Packet:", "packets/s"},
    {"Transmit Bytes:", "bytes/s"},
};

}  // namespace

void network_pictures::add_collection(double seconds, const counter_rates::rates& rates, const cpu_counts& interrupts) {
  const size_t at = times_.size();
  double since = at > 0 ? seconds - times_.back() : 0;
  times_.push_back(seconds);
  for (const auto& g : queue_groups)
    for (const auto& [name, rate] : rates)
      if (name.starts_with(g.title)) {
        auto& series = rates_[name];
        // Pads missed collections: a queue first seen at index 2 gets two NaN before its rate.
        series.resize(at + 1, none);
        series[at] = rate;
      }
  for (const auto& [cpu, count] : interrupts) {
    size_t c = 0;
    while (c < cpus_.size() && cpus_[c] != cpu) ++c;
    if (c == cpus_.size()) {
      cpus_.push_back(cpu);
      interrupt_rates_.emplace_back();
    }
    auto& series = interrupt_rates_[c];
    series.resize(at + 1, none);
    // Counts of 100 then 400 over 2 s give 150; a count that fell, or no elapsed time, leaves NaN.
    for (const auto& [before_cpu, before] : previous_)
      if (before_cpu == cpu && before <= count && since > 0) series[at] = static_cast<double>(count - before) / since;
  }
  previous_ = interrupts;
}

std::string network_pictures::draw(const svg::page& page) const {
  std::vector<svg::panel> panels;
  for (const auto& g : queue_groups) {
    svg::lines l;
    l.title = std::string(g.title).substr(0, std::string(g.title).size() - 1) + " rate per queue";
    l.unit = g.unit;
    l.x = times_;
    for (const auto& [name, series] : rates_) {
      if (!name.starts_with(g.title)) continue;
      svg::series s{name.substr(std::string(g.title).size()), series};
      if (!s.name.empty() && s.name.front() == '\t') s.name.erase(0, 1);
      // A queue absent from the latest collections has a short series; the copy is padded to match
      // x.
      s.y.resize(times_.size(), none);
      l.all.push_back(std::move(s));
    }
    if (!l.all.empty()) panels.emplace_back(std::move(l));
  }
  if (!cpus_.empty()) {
    svg::heatmap h;
    h.title = "hard interrupts per CPU";
    h.unit = "interrupts/s";
    h.x = times_;
    h.rows = cpus_;
    // Rows may be shorter than times_, hence the bounds check.
    h.value = [this](size_t r, size_t c) { return c < interrupt_rates_[r].size() ? interrupt_rates_[r][c] : none; };
    panels.emplace_back(std::move(h));
  }
  return svg::page_text(page, panels);
}
