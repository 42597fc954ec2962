/*
 * Turns the text of a counter report into named values, two such readings into rates, and rates
 * back into notes on the report's lines. Reading and annotating share one line walker, so both
 * build identical keys and a rate finds its line again.
 */
#include "kavel_hostscope/counter_rates.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

struct counter {
  std::string key;
  unsigned long long value;
};

// The counter of one report line under the group titled `title`, or nullopt.
std::optional<counter> counter_of(std::string_view title, std::string_view line) {
  if (line.size() < 2 || line[0] != '\t') return std::nullopt;
  size_t eq = line.find('=');
  // An equals sign at index 1 means nothing stands between the tab and it, so there is no name.
  if (eq == std::string_view::npos || eq == 1) return std::nullopt;
  std::string_view value = line.substr(eq + 1);
  unsigned long long n = 0;
  auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be digits: "12 kB", "-1" and a number too large for the type are all
  // rejected.
  if (err != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  std::string key(title);
  key += line.substr(0, eq);
  return counter{std::move(key), n};
}

// Calls f(line index, counter) for each counter line of `lines`.
template <class F>
void for_each_counter(const std::vector<std::string>& lines, F f) {
  // A view into `lines`, valid because annotated() edits its own copy. Empty lines leave the title
  // in force.
  std::string_view title;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && line[0] != '\t') {
      title = line;
      continue;
    }
    if (auto c = counter_of(title, line)) f(i, *c);
  }
}

}  // namespace

counter_rates::rates counter_rates::per_second(const readings& previous, const readings& current, double seconds) {
  rates figures;
  if (!(seconds > 0) || !std::isfinite(seconds)) return figures;
  for (const auto& [name, value] : current) {
    auto before = previous.find(name);
    // Skipping a fallen counter also keeps the unsigned subtraction below from wrapping round.
    if (before == previous.end() || before->second > value) continue;
    figures[name] = static_cast<double>(value - before->second) / seconds;
  }
  return figures;
}

counter_rates::readings counter_rates::of_report(const std::vector<std::string>& lines) {
  readings values;
  for_each_counter(lines, [&](size_t, const counter& c) { values[c.key] = c.value; });
  return values;
}

std::vector<std::string> counter_rates::annotated(const std::vector<std::string>& lines, const rates& figures) {
  std::vector<std::string> out = lines;
  for_each_counter(lines, [&](size_t i, const counter& c) {
    auto figure = figures.find(c.key);
    if (figure != figures.end()) out[i] += " (" + shown(figure->second) + ")";
  });
  return out;
}

std::string counter_rates::shown(double rate) {
  char text[64];
  double tenths = std::round(rate * 10) / 10;
  // Testing the rounded value makes 9.96 print "+10/s", not "+10.0/s"; 9.94 gives "+9.9/s".
  if (tenths >= 10 || tenths == std::floor(tenths))
    std::snprintf(text, sizeof text, "+%.0f/s", rate);
  else
    std::snprintf(text, sizeof text, "+%.1f/s", tenths);
  return text;
}
