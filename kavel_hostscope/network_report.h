// One collection of the network report as data: its groups of driver and kernel counters and of
// interrupt counts per CPU, each value kept as the number it is. The writers at the end make
// their own form of it: the text lines of the file, the terminal and the screen view (with the
// change per second after each counter), the JSON lines, and the readings the rates are measured
// from. Nothing is read back from text, so a name that holds "=" or a tab is a name and no
// separator.
//
// Names and values from outside (the driver's counters, the interrupt lines of the kernel) are
// held as they came, but for the CPU names of interrupt counts, held as
// lib_network::cpu_names shows them; both writers show them as support::shown_text does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_hostscope/counter_rates.h"

class network_report {
 public:
  // A counter, or one CPU's count of an interrupt: its name ("rx_bytes", "CPU3"), its value as
  // given, and that value as a number where it is a whole one (only those get a rate).
  struct counter {
    std::string name;
    std::string value;
    std::optional<unsigned long long> number;
    bool operator==(const counter&) const = default;
  };
  // The counter `name` = `value`, its number read from the value (none for a counter without a
  // name).
  static counter counter_of(std::string_view name, std::string_view value);

  // One interrupt line of /proc/interrupts or /proc/softirqs: its label (the line's first field,
  // "38:" or "NET_RX:"), for a hard interrupt the name and queue its driver gave it
  // (lib_network::name_of_interrupt), and its non-zero counts per CPU in column order.
  struct interrupt {
    std::string label;
    std::string name;
    std::string queue;
    std::vector<counter> counts;
    bool operator==(const interrupt&) const = default;
  };

  // A group of the report under its title ("Receive Total:"): a note line of where its values
  // come from (the whole line, "\t(kernel queue statistics)"; "" for none), then its counters
  // or its interrupts.
  struct group {
    std::string title;
    std::string note;
    std::vector<counter> counters;
    std::vector<interrupt> interrupts;
    // Only its title: a group the report leaves out.
    bool title_only() const { return note.empty() && counters.empty() && interrupts.empty(); }
    bool operator==(const group&) const = default;
  };
  using groups = std::vector<group>;

  // --- the text writer ---
  // The lines of the groups, each group its title, its note, then a line "\t<name>=<value>" per
  // counter, or per interrupt its label line ("\t38: virtio2-input.0 (queue rx-0)") and its
  // counts five to a line ("\t\tCPU0(548) CPU3(12) "). With `figures`, each counter that has
  // one is followed by " (+312/s)" and each count by its rate inside its parentheses
  // ("CPU0(548 +12/s) ").
  static std::vector<std::string> lines(const groups& report, const counter_rates::rates* figures = nullptr);
  static std::vector<std::string> lines(const group& g, const counter_rates::rates* figures = nullptr);
  // An interrupt's label line, "\t" and its label_text.
  static std::string label_line(const interrupt& i);
  // A counter's line, "\t<name>=<value>".
  static std::string counter_line(const counter& c);

  // --- the readings ---
  // Every counter and count that is a whole number, each under its key.
  static counter_rates::readings readings(const groups& report);
  // The names the readings and the rates go by: "<title>\t<name>" for a counter
  // ("Receive Total:\trx_bytes"), "<title>\t<label text>\t<cpu>" for an interrupt's count, so
  // that one name in two groups stays two counters. The picture of the queue groups names its
  // lines by them.
  static std::string key(const group& g, const counter& c);
  static std::string key(const group& g, const interrupt& i, const counter& count);

  // --- the JSON writer ---
  // The JSON lines of one collection: one object per key of readings, in the order of the keys:
  // {"time": <Unix seconds>, "interface": ..., "group": "receive_total", "counter": "rx_bytes",
  // "value": 1234, "rate": 312.5}, the group the snake_case of its title; "rate" (per second
  // since the collection before, null when there is none) only when `with_rates`. An interrupt's
  // count is one object per CPU: {"group": "hard_interrupt", "interrupt": "38", "name":
  // "virtio2-input.0", "queue": "rx-0", "cpu": "CPU11", "value": ..., "rate": ...}, name and
  // queue where the interrupt has them ("interrupt": "NET_RX" for a soft interrupt).
  // Every object opens with "host" (`host`) and "timestamp", the Unix time of the read, as
  // the JSON lines of every subcommand do; "time" is the same number.
  static std::string json_lines(double time, std::string_view host, std::string_view interface, const groups& report,
                                const std::optional<counter_rates::rates>& rates, bool with_rates);

 private:
  // The label as the text shows it: "38: virtio2-input.0 (queue rx-0)", without the parts the
  // interrupt has not.
  static std::string label_text(const interrupt& i);
};
