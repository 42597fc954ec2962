// The change per second of the network report's counters between two reads (by the names
// network_report::readings gives them), and a figure as the report's text shows it after a
// counter, " (+312/s)".
#pragma once

#include <map>
#include <string>
#include <vector>

class counter_rates {
 public:
  // Counter values by name.
  using readings = std::map<std::string, unsigned long long>;
  // Figures per second by counter name.
  using rates = std::map<std::string, double>;

  // The change per second of each counter of `current` over `seconds`. A counter has a figure
  // only when `previous` holds it with a value no larger: a new counter has no earlier value,
  // and one that went down (a driver reset, a wrapped 32-bit counter) would give a figure that
  // is wrong whatever it is. No figures at all when `seconds` is not positive.
  static rates per_second(const readings& previous, const readings& current, double seconds);

  // A figure as shown: "+312/s", whole per second from 10 up, with one decimal below ("+0.5/s",
  // "+3/s" when whole), so that a slow counter read at a long interval does not show as 0.
  static std::string shown(double rate);
};
