/*
 * Turns two reads of named counters into per-second figures and formats one for display.
 */
#include "kavel_hostscope/counter_rates.h"

#include <cmath>
#include <cstdio>

counter_rates::rates counter_rates::per_second(const readings& previous, const readings& current, double seconds) {
  rates figures;
  if (!(seconds > 0) || !std::isfinite(seconds)) return figures;
  for (const auto& [name, value] : current) {
    auto before = previous.find(name);
    // The values are unsigned, so without this skip a smaller one would wrap in the subtraction to
    // a huge figure.
    if (before == previous.end() || before->second > value) continue;
    figures[name] = static_cast<double>(value - before->second) / seconds;
  }
  return figures;
}

std::string counter_rates::shown(double rate) {
  char text[64];
  // Rounded before the format is chosen: 9.96 gives tenths of 10 and prints "+10/s", not
  // "+10.0/s".
  double tenths = std::round(rate * 10) / 10;
  if (tenths >= 10 || tenths == std::floor(tenths))
    std::snprintf(text, sizeof text, "+%.0f/s", rate);
  else
    std::snprintf(text, sizeof text, "+%.1f/s", tenths);
  return text;
}
