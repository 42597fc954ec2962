#include "kavel_hostscope/lib_network.h"

#include <unistd.h>

#include <cmath>

#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/netdev_queue_stats.h"
#include "outside_tools/output_file.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/progress.h"
#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"
#include "outside_tools/wall_clock.h"
#include "support/json_writer.h"
#include "support/number_format.h"
#include "support/orderly_exit.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace {

constexpr const char* kStatTitles[] = {
    "Receive Total:",  "Transmit Total:", "Receive Type:",    "Transmit Type:",
    "Receive Packet:", "Receive Bytes:",  "Transmit Packet:", "Transmit Bytes:",
};

// Longer than a day between two reads is no refresh a view or a log wants, and it keeps the
// key wait's milliseconds within an int.
constexpr double kLongestInterval = 86400;

}  // namespace

lib_network::lib_network(std::vector<std::string> argv_in)
    : argv(std::move(argv_in)), base_path(outside::tool_base_dir(argv.empty() ? "" : argv[0])) {}

void lib_network::net_main(const cli::record& args) {
  interface = args.text("interface");
  output = args.text("output");
  if (args.given("json")) json = args.text("json");
  if (interface.empty()) {
    out.sink().console("Please specify the right network interface name\n");
    throw support::orderly_exit{support::status_failed};
  }
  if (args.given("interval")) {
    std::string text = args.text("interval");
    auto seconds = support::parse_number(text);
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > kLongestInterval)
      out.invalid_value("-I", text, "is not a number of seconds above 0 and up to 86400");
    interval = *seconds;
    interval_given = true;
  }
  if (args.given("interval_count")) {
    std::string text = args.text("interval_count");
    if (!interval_given || (output.empty() && json.empty())) out.Error("-count must be used with -I and -o or -json.");
    count = out.positive_whole("-count", text);
  }
  // The picture is of rates over time, which only a series of reports has.
  if (args.has("svg") && args.given("svg")) {
    picture = args.text("svg");
    if (picture == "-") out.usage_error("-svg writes a file; a picture never goes to standard output.");
    if (!interval_given || (output.empty() && json.empty()))
      out.usage_error("-svg must be used with -I and -o or -json.");
    pictures.emplace();
  }
  auto found = outside::which("ethtool");
  if (!found) {
    out.sink().console("Lack of ethtool, need install it first\n");
    throw support::orderly_exit{support::status_failed};
  }
  ethtool_path = *found;
  outside::install_handler(SIGINT, &lib_network::signal_handler);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) outside::install_handler(sig, &lib_network::stop_handler);
  main_work();
}

void lib_network::main_work() {
  // The name becomes part of kernel paths below: one that is no interface name (a "/" or a
  // dot directory) could point them anywhere, and one the kernel does not know has nothing
  // to report.
  if (interface.find('/') != std::string::npos || interface == "." || interface == ".." ||
      !outside::kernel_path_exists(net_dir()))
    out.Error("No such network interface: " + support::shown_text(interface) + ".");
  // The first line belongs to the views that read again: the screen, and a series of reports.
  bool to_screen = output.empty() && json.empty() && ::isatty(STDOUT_FILENO);
  if (to_screen || (!output.empty() && interval_given)) read_driver_info();
  if (!json.empty()) {
    try {
      json_out.emplace(outside::output_file::stream_or_standard_output(json));
    } catch (const outside::output_error& e) {
      out.sink().console(e.error_line() + "\n");
      throw support::orderly_exit{support::status_failed};
    }
  }
  collect_data();
  // A view of empty headings would read as an idle interface; a refresh later on only
  // redraws what there is.
  if (!kernel_counters)
    if (auto why = missing_statistics(interface, any_statistic, ethtool_status, ethtool_unfit_lines)) out.Error(*why);
  if ((!output.empty() || json_out) && interval_given) {
    write_reports();
  } else if (!output.empty() || json_out) {
    if (!output.empty()) write_report();
    write_json(last_collection());
    if (json_out) json_out->commit();
  } else if (!to_screen)
    // Screen control codes would only garble a file or a pipe; they get what -o writes.
    print_report();
  else
    screen_view();
}

void lib_network::collect_data() {
  auto read_at = std::chrono::steady_clock::now();
  collect_ethtool_data();
  collect_hard_interrupt_data();
  collect_soft_interrupt_data();

  report_groups = joined_report(stat_groups, interrupt, soft_interrupt);

  auto counters = network_report::readings(report_groups);
  last_rates.reset();
  if (previous_read) {
    double seconds = std::chrono::duration<double>(read_at - *previous_read).count();
    last_rates = counter_rates::per_second(previous_counters, counters, seconds);
  }
  total_array = network_report::lines(report_groups, last_rates ? &*last_rates : nullptr);
  if (!first_read) first_read = read_at;
  collection_seconds = std::chrono::duration<double>(read_at - *first_read).count();
  previous_counters = std::move(counters);
  previous_read = read_at;
  // The first line only shows where the view or a series of reports asks for it.
  if (driver_info)
    overview = overview_line(interface, *driver_info, outside::read_kernel_file(net_dir() + "/speed"),
                             outside::local_time_of_day());

  total_length = total_array.size();
  pages = page_count(total_length, height);
}

void lib_network::collect_ethtool_data() {
  for (size_t i = 0; i < stat_groups.size(); ++i) stat_groups[i] = network_report::group{kStatTitles[i], "", {}, {}};

  outside::spawn_options opts;
  opts.in = outside::stream_mode::null;  // the view owns the terminal's input
  auto tool = outside::child_process::start({ethtool_path, "-S", interface}, opts);
  any_statistic = false;
  ethtool_queue_reported = {};
  ethtool_unfit_lines.clear();
  std::string line;
  while (tool.read_line(line)) {
    statistic s = classify_statistic(line);
    if (s.group == stat_group::none) {
      ethtool_unfit_lines.push_back(line);
      continue;
    }
    any_statistic = true;
    auto at = static_cast<size_t>(s.group);
    if (at >= 4) ethtool_queue_reported[at - 4] = true;
    if (s.counter) stat_groups[static_cast<size_t>(s.group)].counters.push_back(std::move(*s.counter));
  }
  ethtool_status = tool.wait();

  // The kernel counts per queue for every driver that lets it, where ethtool -S of many
  // drivers (virtio_net among them) no longer does.
  std::optional<std::vector<outside::queue_stats_reply::queue>> kernel_queues;
  if (auto index = outside::read_kernel_file(net_dir() + "/ifindex"))
    if (auto n = support::parse_whole(outside::chomp(*index)); n && *n > 0)
      kernel_queues = outside::netdev_queue_stats::read(static_cast<unsigned>(*n));
  std::array<network_report::group, 4> from_ethtool;
  for (size_t i = 0; i < 4; ++i) from_ethtool[i] = std::move(stat_groups[4 + i]);
  auto queues = queue_groups(kernel_queues, from_ethtool, ethtool_queue_reported);
  for (size_t i = 0; i < 4; ++i) stat_groups[4 + i] = std::move(queues[i]);

  // Drivers without statistics of their own (loopback, veth, virtio and many more) still have
  // the kernel's counters of the interface.
  kernel_counters = false;
  auto fill = [&](stat_group group, std::initializer_list<const char*> names) {
    auto& filled = stat_groups[static_cast<size_t>(group)];
    if (!filled.title_only()) return;
    std::vector<std::pair<std::string, std::string>> counters;
    for (const char* name : names)
      if (auto value = outside::read_kernel_file(net_dir() + "/statistics/" + name))
        counters.emplace_back(name, outside::chomp(*value));
    if (add_kernel_counters(filled, counters)) kernel_counters = true;
  };
  fill(stat_group::rx_total, {"rx_bytes", "rx_packets", "rx_errors", "rx_dropped", "multicast"});
  fill(stat_group::tx_total, {"tx_bytes", "tx_packets", "tx_errors", "tx_dropped"});
}

void lib_network::read_driver_info() {
  outside::spawn_options opts;
  opts.in = outside::stream_mode::null;
  auto tool = outside::child_process::start({ethtool_path, "-i", interface}, opts);
  std::string text = tool.read_all();
  tool.wait();
  driver_info = std::move(text);
}

int lib_network::interval_milliseconds() const {
  // The screen library takes whole milliseconds; a wait of 0 would not wait at all.
  return std::max(1, static_cast<int>(std::lround(interval * 1000)));
}

std::string lib_network::net_dir() const { return "/sys/class/net/" + interface; }

void lib_network::collect_hard_interrupt_data() {
  // The device's own MSI vectors; an interface on a virtio or similar bus has them on the PCI
  // device above its device.
  std::vector<std::string> irqs = outside::list_kernel_directory(net_dir() + "/device/msi_irqs");
  if (irqs.empty()) irqs = outside::list_kernel_directory(net_dir() + "/device/../msi_irqs");
  std::string interrupts = outside::read_kernel_file_or_throw("/proc/interrupts");
  interrupt = hard_interrupt_group(interrupts, interface, irqs);
  if (pictures) interrupt_counts = interrupts_per_cpu(interrupts, interface, irqs);
}

void lib_network::collect_soft_interrupt_data() {
  soft_interrupt = soft_interrupt_group(outside::read_kernel_file_or_throw("/proc/softirqs"));
}

std::string lib_network::report_text() const {
  std::string text;
  for (const auto& line : total_array) {
    text += line;
    text += '\n';
  }
  return text;
}

void lib_network::print_report() const { out.sink().report(report_text()); }

void lib_network::write_reports() {
  // Each report is appended as it is made, so a run stopped early keeps the reports it wrote.
  try {
    std::optional<outside::output_file> file;
    if (!output.empty()) file.emplace(outside::output_file::open(output, outside::output_file::shape::stream));
    // A long series would leave the terminal silent until its end.
    if (file) outside::progress_line(series_notice(count, interval, output));
    // Each form of the series, in the order they are written: the text reports, each under its
    // first line; the JSON lines; the picture, drawn once at the end.
    report_writers<collection> writers;
    if (file)
      writers.emplace_back(
          [&](const collection& c) {
            std::string text = c.overview + "\n";
            for (const auto& line : network_report::lines(c.groups, c.rates ? &*c.rates : nullptr)) {
              text += line;
              text += '\n';
            }
            out.sink().with_file(&*file).report(text);
          },
          [&] { file->commit(); });
    if (json_out) writers.emplace_back([this](const collection& c) { write_json(c); }, [this] { json_out->commit(); });
    if (pictures)
      writers.emplace_back(
          [this](const collection& c) {
            pictures->add_collection(c.seconds, c.rates.value_or(counter_rates::rates{}), c.interrupts);
          },
          [this] {
            std::vector<std::string> words{"kavel_hostscope"};
            words.insert(words.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
            support::svg::page page{"kavel_hostscope network: " + interface, support::shell_command_line(words),
                                    outside::host_name()};
            outside::write_file_or_throw(picture, pictures->draw(page));
          });
    // The first report is the collection main_work made; reads keep to their schedule from it
    // however long a collection takes.
    auto start = *previous_read;
    for (long long n = 0; !count || n < *count; ++n) {
      if (n > 0) {
        auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(interval * static_cast<double>(n)));
        auto wait = std::chrono::duration<double>(due - std::chrono::steady_clock::now());
        if (wait.count() > 0 && !outside::pause_unless_stopped(wait)) break;
        collect_data();
      }
      write_all(writers, last_collection());
    }
    finish_all(writers);
  } catch (const outside::sys_error& e) {
    out.sink().console("error" + std::string(e.what()) + "\n");
    throw support::orderly_exit{support::status_failed};
  }
}

lib_network::collection lib_network::last_collection() const {
  return collection{collection_seconds, overview, report_groups, last_rates, interrupt_counts};
}

void lib_network::write_json(const collection& c) {
  if (json_out)
    out.sink()
        .with_file(&*json_out)
        .report(network_report::json_lines(outside::unix_time_seconds(), outside::host_name(), interface, c.groups,
                                           c.rates, interval_given));
}

void lib_network::write_report() const {
  std::string text = report_text();
  try {
    out.sink().report_whole(output, text);
  } catch (const outside::sys_error& e) {
    out.sink().console("error" + std::string(e.what()) + "\n");
    throw support::orderly_exit{support::status_failed};
  }
}
