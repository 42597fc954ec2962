// The change per second of the network report's counters between two reads, shown after each
// counter as " (+312/s)".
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

  // The counters of report lines: every "\t<name>=<whole number>" line, named by the title of
  // its group and its own name ("Receive Total:\trx_bytes"), so that one name in two groups
  // stays two counters. Other lines (titles, notes, interrupt lines) hold none.
  static readings of_report(const std::vector<std::string>& lines);

  // The report lines with " (<shown rate>)" after each counter of of_report that has a figure
  // in `figures`, and an interrupt entry's rate inside its parentheses ("CPU0(548 +12/s) ");
  // all other lines as they are.
  static std::vector<std::string> annotated(const std::vector<std::string>& lines, const rates& figures);

  // A figure as shown: "+312/s", whole per second from 10 up, with one decimal below ("+0.5/s",
  // "+3/s" when whole), so that a slow counter read at a long interval does not show as 0.
  static std::string shown(double rate);
};
