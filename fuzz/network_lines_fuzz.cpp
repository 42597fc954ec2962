// ethtool -S lines and /proc/interrupts, /proc/softirqs lines of the network report (and the
// interrupt counts per CPU of its picture, the interrupts' names and queues, and the counters
// and rates of the report's groups), and the cutting of report lines to the screen's
// width.
#include <algorithm>
#include <clocale>

#include "fuzz/fuzz_input.h"
#include "kavel_hostscope/lib_network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const int columns = data[0];
  auto lines = fuzz_input::pieces(fuzz_input::text(data + 1, size - 1), '\n');
  for (const auto& line : lines) {
    (void)lib_network::classify_statistic(line);
    (void)lib_network::names_interface(line, "eth1");
    // A label is one line whatever the interrupt's name holds.
    FUZZ_CHECK(lib_network::hard_interrupt_label(line).find('\n') == std::string::npos);
    if (auto found = lib_network::interrupt_of(line))
      for (const auto& entry : network_report::lines(network_report::group{"", "", {}, {*found}})) {
        // What is cut to the screen fits it: cutting it again changes nothing.
        std::string fitted = lib_network::fit_to_width(entry, columns);
        FUZZ_CHECK(lib_network::fit_to_width(fitted, columns) == fitted);
      }
    std::string fitted = lib_network::fit_to_width(line, columns);
    FUZZ_CHECK(lib_network::fit_to_width(fitted, columns) == fitted);
  }
  (void)lib_network::lines_containing(fuzz_input::text(data + 1, size - 1), {"eth0", "NET_RX", "NET_TX"});
  auto soft = lib_network::soft_interrupt_group(fuzz_input::text(data + 1, size - 1));
  auto hard = lib_network::hard_interrupt_group(fuzz_input::text(data + 1, size - 1), "eth0");
  // Rates shown after counters and inside interrupt entries leave the line count as it is, and
  // every count the text shows with a rate is one of the readings.
  const network_report::groups both = {soft, hard};
  auto counters = network_report::readings(both);
  counter_rates::rates figures;
  for (const auto& [name, value] : counters) figures[name] = static_cast<double>(value % 1000);
  FUZZ_CHECK(network_report::lines(both, &figures).size() == network_report::lines(both).size());
  // Every reading is one JSON line.
  auto json = network_report::json_lines(0, "host", "eth0", both, figures, true);
  FUZZ_CHECK(static_cast<size_t>(std::count(json.begin(), json.end(), '\n')) == counters.size());
  // The picture's interrupt counts: one per CPU the header names, whatever the lines hold.
  const std::string_view whole = fuzz_input::text(data + 1, size - 1);
  FUZZ_CHECK(lib_network::interrupts_per_cpu(whole, "eth0").size() ==
             lib_network::cpu_names(whole.substr(0, whole.find('\n'))).size());
  FUZZ_CHECK(lib_network::page_count(lines.size(), columns) >= 0);
  return 0;
}
