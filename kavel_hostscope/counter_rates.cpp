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
  if (eq == std::string_view::npos || eq == 1) return std::nullopt;
  std::string_view value = line.substr(eq + 1);
  unsigned long long n = 0;
  auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (err != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  std::string key(title);
  key += line.substr(0, eq);
  return counter{std::move(key), n};
}

// An interrupt entry of an entry line ("CPU3(1024) "): its CPU name and count, and where its
// closing parenthesis stands in the line.
struct entry {
  std::string_view cpu;
  unsigned long long count;
  size_t close;
};

std::vector<entry> entries_of(std::string_view line) {
  std::vector<entry> found;
  size_t at = 2;  // past the two tabs
  while (at < line.size()) {
    size_t open = line.find('(', at);
    if (open == std::string_view::npos) break;
    size_t close = line.find(')', open);
    if (close == std::string_view::npos) break;
    std::string_view count = line.substr(open + 1, close - open - 1);
    unsigned long long n = 0;
    auto [end, err] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (err == std::errc() && end == count.data() + count.size() && !count.empty())
      found.push_back({line.substr(at, open - at), n, close});
    at = close + 1;
    while (at < line.size() && line[at] == ' ') ++at;
  }
  return found;
}

// Calls f(line index, counter, position) for each counter of `lines`: a counter line's value
// (position npos), and each interrupt entry under an interrupt's label line, named by the title,
// the label and the CPU ("Soft Interrupt:\tNET_RX:\tCPU0"), with the position of its ")".
template <class F>
void for_each_counter(const std::vector<std::string>& lines, F f) {
  std::string_view title;
  std::string_view label;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && line[0] != '\t') {
      title = line;
      label = {};
      continue;
    }
    if (line.size() > 2 && line[1] == '\t') {
      if (label.empty()) continue;
      for (const auto& e : entries_of(line)) {
        std::string key(title);
        key += '\t';
        key += label;
        key += '\t';
        key += e.cpu;
        f(i, counter{std::move(key), e.count}, e.close);
      }
      continue;
    }
    if (auto c = counter_of(title, line)) {
      f(i, *c, std::string_view::npos);
      label = {};
    } else {
      // A note in parentheses or a line that is neither counter nor label ends the label.
      bool is_label = line.size() > 1 && line[1] != '(' && line.find('=') == std::string::npos;
      label = is_label ? std::string_view(line).substr(1) : std::string_view();
    }
  }
}

}  // namespace

counter_rates::rates counter_rates::per_second(const readings& previous, const readings& current, double seconds) {
  rates figures;
  if (!(seconds > 0) || !std::isfinite(seconds)) return figures;
  for (const auto& [name, value] : current) {
    auto before = previous.find(name);
    if (before == previous.end() || before->second > value) continue;
    figures[name] = static_cast<double>(value - before->second) / seconds;
  }
  return figures;
}

counter_rates::readings counter_rates::of_report(const std::vector<std::string>& lines) {
  readings values;
  for_each_counter(lines, [&](size_t, const counter& c, size_t) { values[c.key] = c.value; });
  return values;
}

std::vector<std::string> counter_rates::annotated(const std::vector<std::string>& lines, const rates& figures) {
  std::vector<std::string> out = lines;
  // Entries of one line are visited from its start; each insertion moves those after it.
  size_t line_at = std::string::npos;
  size_t moved = 0;
  for_each_counter(lines, [&](size_t i, const counter& c, size_t close) {
    if (i != line_at) {
      line_at = i;
      moved = 0;
    }
    auto figure = figures.find(c.key);
    if (figure == figures.end()) return;
    if (close == std::string_view::npos) {
      out[i] += " (" + shown(figure->second) + ")";
      return;
    }
    std::string rate = " " + shown(figure->second);
    out[i].insert(close + moved, rate);
    moved += rate.size();
  });
  return out;
}

std::string counter_rates::shown(double rate) {
  char text[64];
  double tenths = std::round(rate * 10) / 10;
  if (tenths >= 10 || tenths == std::floor(tenths))
    std::snprintf(text, sizeof text, "+%.0f/s", rate);
  else
    std::snprintf(text, sizeof text, "+%.1f/s", tenths);
  return text;
}
