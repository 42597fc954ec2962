// The collections of the network report kept for its picture (-svg): the per-queue packet and
// byte rates of each report (its counters' changes per second, as the report shows them) and
// the interface's hard interrupts per CPU, one double per value and collection, drawn at the
// end of the run: one line chart per queue group (receive packets, receive bytes, transmit
// packets, transmit bytes; a line per queue counter) and a heatmap of interrupts per second
// per CPU (the change of each CPU's count since the collection before).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kavel_hostscope/counter_rates.h"
#include "support/svg_plot.h"

class network_pictures {
 public:
  // A CPU's count of the interface's hard interrupts, by the CPU's name ("CPU3").
  using cpu_counts = std::vector<std::pair<std::string, unsigned long long>>;

  // One collection at `seconds` from the first: the rates of its counters (none for the
  // first collection), and the interrupt counts it read.
  void add_collection(double seconds, const counter_rates::rates& rates, const cpu_counts& interrupts);

  std::string draw(const support::svg::page& page) const;

 private:
  std::vector<double> times_;
  // Per queue counter ("Receive Packet:\trx_queue_0_packets"), its rate per collection.
  std::map<std::string, std::vector<double>> rates_;
  std::vector<std::string> cpus_;
  // Per CPU, interrupts per second per collection (none for the first).
  std::vector<std::vector<double>> interrupt_rates_;
  cpu_counts previous_;
};
