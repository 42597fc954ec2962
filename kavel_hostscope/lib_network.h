// The network analyser of kavel_hostscope: one interface's driver counters (`ethtool -S`),
// sorted into totals, packet types and per-queue counts, and the spread of its hardware
// interrupts and of the network soft interrupts over the CPUs. The report is shown page by page
// in a full-screen view that collects again every interval (arrow keys and the usual paging keys
// page, Right refreshes at once, "q" leaves), or written to a file: once, or with -I every
// interval. From the second read on, each counter shows its change per second (counter_rates).
//
// The work is split by concern: lib_network.cpp runs the subcommand and the collections,
// lib_network_collect.cpp holds the pure rules that turn tool and kernel text into the groups
// of the report (network_report: counters and interrupt counts as numbers), lib_network_view.cpp
// the full-screen view and the interrupt handling. The text and the JSON lines are made from
// those groups only when they are written.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavel_hostscope/counter_rates.h"
#include "kavel_hostscope/lib_output.h"
#include "kavel_hostscope/network_pictures.h"
#include "kavel_hostscope/network_report.h"
#include "kavel_hostscope/report_writer.h"
#include "outside_tools/output_file.h"
#include "outside_tools/queue_stats_reply.h"
#include "support/cli.h"

class lib_network {
 public:
  // The eight statistic groups, in display order.
  enum class stat_group {
    rx_total,
    tx_total,
    rx_type,
    tx_type,
    rx_queue_packets,
    rx_queue_bytes,
    tx_queue_packets,
    tx_queue_bytes,
    none,
  };
  // Where one `ethtool -S` line goes: its group, and the counter it adds there (its name and
  // value trimmed), or nullopt when it adds none (no ":", or a zero per-queue count).
  struct statistic {
    stat_group group = stat_group::none;
    std::optional<network_report::counter> counter;
  };

  // Records the argument list (item 0: the program path); starts nothing, touches no file.
  explicit lib_network(std::vector<std::string> argv);

  // Runs the subcommand with the parsed options; returns when it is done. Reads "interface",
  // "output", "interval" and "interval_count" (missing_option when the record lacks them).
  // Prints a message and returns when -i is absent or empty, or ethtool is not on PATH; refuses
  // an -I that is no positive number of seconds, and a -count that is no whole number from 1 or
  // comes without -I and -o or -json, with one ERROR line and status 1, and an -svg without -I
  // and -o or -json, or to standard output, as bad usage (status_usage); otherwise installs
  // signal_handler for SIGINT (and stop_handler for the other ending signals) and runs
  // main_work.
  void net_main(const cli::record& args);
  // One collection, then the file output (-o; with -I a report every interval, -count times or
  // until interrupted), the same report on standard output when that is no terminal, or else
  // the screen view. When the first collection finds no statistics
  // (missing_statistics), Error says so instead.
  void main_work();
  // Runs the three collections and rebuilds the report's groups, total_array (their text),
  // total_length and pages; from the second call on, each counter carries its change per
  // second since the call before.
  // Also renews the first line (first_line).
  void collect_data();
  // Rebuilds the eight statistic groups from `ethtool -S <interface>`; a total group the
  // driver gives no line for is filled from the kernel's counters of the interface.
  void collect_ethtool_data();
  // Rebuilds the hard interrupt group from the /proc/interrupts lines of the interface's device
  // (its MSI vectors in sysfs), or naming the interface where the device lists none.
  void collect_hard_interrupt_data();
  // Rebuilds the soft interrupt group from the NET_RX and NET_TX lines of /proc/softirqs.
  void collect_soft_interrupt_data();
  // Starts screen mode (no echo, cbreak, keypad) and reads the screen height (again on every
  // resize, when the pages are counted anew and the view goes on from its top row). Ends the
  // program through the orderly exit when there is no usable terminal.
  void curses_init();
  // Draws the first line on row 0, page `page` below it and the key line on the bottom row,
  // each line cut at the right edge of the screen; titles and the first line bold, the key
  // line in reverse video, where the terminal can show it.
  void display();
  // SIGINT: leaves screen mode when it is active (async-signal-safe restore of the terminal),
  // then ends the process at once with status 1.
  [[noreturn]] static void signal_handler(int signum, siginfo_t* info, void* context);
  // SIGTERM, SIGHUP, SIGQUIT: the same restore, then the program ends by that signal. The
  // report changes nothing on the host, so nothing else needs putting back, and the view's
  // blocking key reads could not notice a stop request.
  [[noreturn]] static void stop_handler(int signum, siginfo_t* info, void* context);

  // The report as collected last: all lines of the ten groups in display order.
  const std::vector<std::string>& report() const { return total_array; }
  // The line above the groups as of the last collection.
  const std::string& first_line() const { return overview; }

  // Pure rules, public so that they can be checked against captured text.
  //
  // The group of one `ethtool -S` output line: the four per-queue patterns matched at the
  // start of the trimmed line ignoring case (zero values dropped), then the substring rules.
  static statistic classify_statistic(std::string_view raw_line);
  // The CPU names of the header line of /proc/interrupts or /proc/softirqs ("CPU0 CPU2 ..."),
  // in column order. A host with an offline CPU skips its name, so the columns are not
  // numbered by position.
  static std::vector<std::string> cpu_names(std::string_view header_line);
  // One /proc/interrupts or /proc/softirqs line as an interrupt: its label (its first field)
  // and the non-zero counts that follow the label, each under the name of its column in
  // `cpus`; with no names (no header), "CPU<i>" by position. Nullopt for a line of no field.
  // The name and queue are left to the hard interrupt group.
  static std::optional<network_report::interrupt> interrupt_of(std::string_view source_line,
                                                               const std::vector<std::string>& cpus = {});
  // What a /proc/interrupts line says of its interrupt beyond the counts: the name its driver
  // gave it (the text after the controller and its trigger type, "virtio2-input.0"; "" when the
  // line has none) and, where the name says it, the queue it serves: "rx-0" or "tx-0", or
  // "rx-3/tx-3" for a vector of a combined queue pair ("eth0-TxRx-3", "mlx5_comp3@pci:...").
  struct interrupt_name {
    std::string name;
    std::string queue;
  };
  static interrupt_name name_of_interrupt(std::string_view source_line);
  // The label line of a hard interrupt: "\t38: virtio2-input.0 (queue rx-0)", without the parts
  // name_of_interrupt does not find; outside text as support::shown_text shows it.
  static std::string hard_interrupt_label(std::string_view source_line);
  // The hard interrupt group of the report from /proc/interrupts text: its heading, then the
  // interrupts (interrupt_of, with name_of_interrupt's name and queue) of the interface's own
  // lines, in file order: the lines whose number is
  // one of `irqs` (the device's interrupt numbers), or, when `irqs` is empty, the lines whose
  // device field names the interface as a whole name (names_interface).
  static network_report::group hard_interrupt_group(std::string_view interrupts, const std::string& interface,
                                                    const std::vector<std::string>& irqs = {});
  // The counts of the lines hard_interrupt_group shows, summed per CPU column, each CPU under
  // its name in the header, in column order.
  static network_pictures::cpu_counts interrupts_per_cpu(std::string_view interrupts, const std::string& interface,
                                                         const std::vector<std::string>& irqs = {});
  // The soft interrupt group of the report from /proc/softirqs text: its heading, then the
  // interrupts (interrupt_of) of the NET_RX and NET_TX lines, in file order.
  static network_report::group soft_interrupt_group(std::string_view softirqs);
  // Whether some field of the text after the counts of an interrupt line holds `interface` as a
  // whole name: neither preceded nor followed by a letter, digit or "_" ("eth1" is in
  // "eth1-TxRx-0" but not in "eth10-TxRx-0" or "veth1").
  static bool names_interface(std::string_view source_line, std::string_view interface);
  // Fills a Receive Total or Transmit Total group that holds its title alone with the kernel's
  // own interface counters, given as (name, value) in the order to show, under the note that
  // says where they come from (kernel_counters_note); whether it added any.
  static bool add_kernel_counters(network_report::group& group,
                                  const std::vector<std::pair<std::string, std::string>>& counters);
  // The four queue groups (Receive Packet, Receive Bytes, Transmit Packet, Transmit Bytes), each
  // its title, a line naming its source, then its non-zero counters; an empty group where no
  // source reports that direction's queues. A direction comes from the kernel's queue
  // statistics (`kernel`, nullopt when the kernel has none to give) when they list a queue of
  // it, each counter named after its queue ("rx-0 packets", "tx-1 wake"; byte counts in the
  // Bytes groups, all others in the Packet groups), else from the driver's counters
  // (`from_ethtool`: the groups as classify_statistic filled them) where ethtool -S printed one
  // for it (`ethtool_reported`, zeros included).
  static std::array<network_report::group, 4> queue_groups(
      const std::optional<std::vector<outside::queue_stats_reply::queue>>& kernel,
      const std::array<network_report::group, 4>& from_ethtool, const std::array<bool, 4>& ethtool_reported);
  // The report: the groups in display order, each left out where it holds its title alone; in
  // place of the four queue groups, when all of them are left out, a group titled
  // no_queues_line and holding nothing.
  static network_report::groups joined_report(const std::array<network_report::group, 8>& statistics,
                                              const network_report::group& hard, const network_report::group& soft);
  static constexpr const char* kernel_queues_note = "\t(kernel queue statistics)";
  static constexpr const char* ethtool_queues_note = "\t(ethtool -S per-queue counters)";
  static constexpr const char* no_queues_line =
      "Queues: neither the kernel's queue statistics nor ethtool -S report per-queue counters";
  // The note under a total group filled from the kernel's counters.
  static constexpr const char* kernel_counters_note =
      "\t(kernel interface counters; the driver's ethtool -S lists no totals)";
  // The lines of `text`, in order, that contain at least one of `needles` as plain text.
  static std::vector<std::string> lines_containing(std::string_view text, const std::vector<std::string>& needles);
  // `line` as it is drawn from column 0 of a screen `columns` wide: tabs expanded to the next
  // multiple of 8, characters that cannot be shown replaced by "?", cut before the first
  // character that would not fit whole. Widths follow the current LC_CTYPE locale.
  static std::string fit_to_width(std::string_view line, int columns);
  // The line above the groups: `clock` (the time of the read), the interface, its driver (the
  // "driver:" line of `ethtool_info`, the output of `ethtool -i`; left out when it has none) and
  // its link speed (`speed`, the text of the kernel's speed file in Mb/s; left out when unknown,
  // not a whole number or not positive). Outside names as support::shown_text shows them.
  static std::string overview_line(std::string_view interface, std::string_view ethtool_info,
                                   const std::optional<std::string>& speed, std::string_view clock);
  // The report rows of a screen `rows` high: all but the first line at the top and the key
  // line at the bottom; at least 1.
  static int report_rows(int rows);
  // The key line at the bottom of the view, with the page shown (from 0) of `pages`.
  static std::string key_line(int page, int pages);
  // The page that shows report row `row` on pages of `height` rows, within 0 .. pages - 1: where a
  // resized view goes on from.
  static int page_of_row(std::size_t row, int height, int pages);
  // The progress line of a series of reports to a file: how many, how often, where, and the
  // time it takes; "Writing a report every 1 s to out.txt, Ctrl+C to stop" without a count.
  static std::string series_notice(std::optional<long long> count, double interval, std::string_view output);
  // Pages of `height` lines needed for `length` lines (a height below 1 counts as 1).
  static int page_count(std::size_t length, int height);
  // The message for a report without statistics, or nullopt when some line of `ethtool -S`
  // fit a rule (`any_statistic`). `status` is the tool's exit status (nullopt: unknown) and
  // `unfit_lines` its lines that fit no rule; when it failed, its own words say why. The
  // interface name and the tool's words are shown as support::shown_text shows them.
  static std::optional<std::string> missing_statistics(std::string_view interface, bool any_statistic,
                                                       std::optional<int> status,
                                                       const std::vector<std::string>& unfit_lines);

 private:
  void screen_view();
  void leave_screen();
  std::string net_dir() const;      // the interface's directory in sysfs
  std::string report_text() const;  // every line of total_array with its line end
  void print_report() const;
  void write_report() const;
  void write_reports();
  // One collection as the forms of a series of reports take it (report_writer).
  struct collection {
    double seconds;  // since the first collection
    const std::string& overview;
    const network_report::groups& groups;
    const std::optional<counter_rates::rates>& rates;  // none for the first collection
    const network_pictures::cpu_counts& interrupts;    // with -svg: the hard interrupts per CPU
  };
  collection last_collection() const;
  // One JSON line per counter of the collection (network_report::json_lines).
  void write_json(const collection& c);
  void read_driver_info();
  // The refresh interval, as the screen library's key wait takes it.
  int interval_milliseconds() const;

  std::vector<std::string> argv;
  std::string base_path;
  lib_output out;

  std::string interface;
  std::string output;
  std::string json;  // -json: "" none, "-" standard output
  std::optional<outside::output_file> json_out;
  std::string ethtool_path;
  double interval = 1.0;  // seconds between reads (-I)
  bool interval_given = false;
  std::optional<long long> count;  // reports to write (-count); nullopt: until interrupted

  std::array<network_report::group, 8> stat_groups;  // rx_total ... tx_queue_bytes
  // What the last `ethtool -S` said beyond its statistics, for missing_statistics.
  bool any_statistic = false;
  bool kernel_counters = false;  // a total group came from the kernel's counters
  // Whether the last `ethtool -S` printed a counter of each queue group, zero or not.
  std::array<bool, 4> ethtool_queue_reported{};
  std::optional<int> ethtool_status;
  std::vector<std::string> ethtool_unfit_lines;
  network_report::group interrupt;
  network_report::group soft_interrupt;
  // With -svg: each collection kept for the picture, and the interrupt counts of the last one.
  std::string picture;
  std::optional<network_pictures> pictures;
  network_pictures::cpu_counts interrupt_counts;
  std::optional<std::chrono::steady_clock::time_point> first_read;
  double collection_seconds = 0;  // the last collection, since the first

  // What the rates of the next collection are measured against.
  counter_rates::readings previous_counters;
  // The figures of the last collection: none for the first.
  std::optional<counter_rates::rates> last_rates;
  std::optional<std::chrono::steady_clock::time_point> previous_read;
  std::optional<std::string> driver_info;  // `ethtool -i` output, read once when first needed
  std::string overview;

  network_report::groups report_groups;  // the last collection, as joined_report shows it
  std::vector<std::string> total_array;  // their text, rates included
  std::size_t total_length = 0;
  int height = 1;  // lines per page: the screen's rows between the first line and the key line
  int pages = 1;
  int page = 0;

  bool screen_active = false;
  std::string locale_before_screen;
};
