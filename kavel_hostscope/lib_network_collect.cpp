// The pure rules of the network report: which group an `ethtool -S` line belongs to, how the
// text of /proc/interrupts and /proc/softirqs becomes the interrupt groups, and how a report
// line is cut to the screen.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <utility>

#include "kavel_hostscope/lib_network.h"
#include "support/display_width.h"
#include "support/number_format.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace {

// Driver and kernel lines may carry white space of any kind around their values.
std::string_view trim(std::string_view s) { return support::trim(s, support::white_space); }

bool contains_any(std::string_view line, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (line.find(w) != std::string_view::npos) return true;
  return false;
}

constexpr const char* kStatTitlesOfQueues[] = {
    "Receive Packet:", "Receive Bytes:", "Transmit Packet:", "Transmit Bytes:"};

bool all_digits(std::string_view field) {
  if (field.empty()) return false;
  for (char c : field)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

lib_network::statistic lib_network::classify_statistic(std::string_view raw_line) {
  using group = stat_group;
  // Per-queue counters as drivers name them ("rx_queue_3_packets", "rx-3.rx_packets"). They
  // are tested first, so a per-queue byte counter never lands among the totals.
  static const auto flags = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;
  static const std::pair<std::regex, group> queue_rules[] = {
      {std::regex(R"(rx_queue_\d+_packets|rx-\d+.rx_packets)", flags), group::rx_queue_packets},
      {std::regex(R"(rx_queue_\d+_bytes|rx-\d+.rx_bytes)", flags), group::rx_queue_bytes},
      {std::regex(R"(tx_queue_\d+_packets|tx-\d+.tx_packets)", flags), group::tx_queue_packets},
      {std::regex(R"(tx_queue_\d+_bytes|tx-\d+.tx_bytes)", flags), group::tx_queue_bytes},
  };

  std::string_view line = trim(raw_line);
  statistic result;
  bool drop_zero = false;
  for (const auto& [pattern, target] : queue_rules) {
    if (std::regex_search(line.begin(), line.end(), pattern, std::regex_constants::match_continuous)) {
      result.group = target;
      drop_zero = true;
      break;
    }
  }
  if (result.group == group::none) {
    if (contains_any(line, {"rx_bytes"}))
      result.group = group::rx_total;
    else if (contains_any(line, {"tx_bytes"}))
      result.group = group::tx_total;
    else if (contains_any(line, {"rx_unicast", "rx_multicast", "rx_broadcast"}))
      result.group = group::rx_type;
    else if (contains_any(line, {"tx_unicast", "tx_multicast", "tx_broadcast"}))
      result.group = group::tx_type;
    else
      return result;
  }

  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return result;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (drop_zero && value == "0") return result;
  // A driver names its counters, and a name may come from a device's firmware: the writers
  // show it, never pass it to the terminal or the file as it is.
  result.counter = network_report::counter_of(name, value);
  return result;
}

std::vector<std::string> lib_network::cpu_names(std::string_view header_line) {
  std::vector<std::string> names;
  for (auto field : support::split_blanks(header_line, support::white_space))
    if (field.substr(0, 3) == "CPU") names.push_back(support::shown_text(field));
  return names;
}

namespace {

// The first line of the text, which names the CPU columns.
std::string_view header_of(std::string_view text) { return text.substr(0, text.find('\n')); }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The label of an interrupt line ("24:"), without its colon.
std::string_view label_of(std::string_view source_line) {
  auto fields = support::split_blanks(source_line, support::white_space);
  if (fields.empty()) return {};
  std::string_view label = fields.front();
  if (!label.empty() && label.back() == ':') label.remove_suffix(1);
  return label;
}

}  // namespace

std::optional<network_report::interrupt> lib_network::interrupt_of(std::string_view source_line,
                                                                   const std::vector<std::string>& cpus) {
  std::vector<std::string_view> fields = support::split_blanks(source_line, support::white_space);
  if (fields.empty()) return std::nullopt;
  network_report::interrupt found;
  found.label = std::string(fields.front());
  // The counts are the fields right after the label, one per column of the header; the
  // controller and device descriptions after them are no counts, whatever digits they hold.
  for (size_t column = 0; column + 1 < fields.size(); ++column) {
    if (!cpus.empty() && column >= cpus.size()) break;
    std::string_view field = fields[column + 1];
    if (!all_digits(field)) break;
    if (field == "0") continue;
    found.counts.push_back(
        network_report::counter_of(cpus.empty() ? "CPU" + std::to_string(column) : cpus[column], field));
  }
  return found;
}

bool lib_network::names_interface(std::string_view source_line, std::string_view interface) {
  if (interface.empty()) return false;
  auto fields = support::split_blanks(source_line, support::white_space);
  // Past the label and the counts: the controller and device descriptions.
  size_t first = 1;
  while (first < fields.size() && all_digits(fields[first])) ++first;
  for (size_t i = first; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    for (size_t at = field.find(interface); at != std::string_view::npos; at = field.find(interface, at + 1)) {
      size_t end = at + interface.size();
      if ((at == 0 || !is_name_char(field[at - 1])) && (end == field.size() || !is_name_char(field[end]))) return true;
    }
  }
  return false;
}

namespace {

// The trigger types the kernel writes after an interrupt's controller ("1-edge", "PCI-MSI-edge").
bool is_trigger_field(std::string_view field) {
  for (std::string_view kind : {"-edge", "-level", "-fasteoi", "-simple", "-percpu", "-percpu_devid", "-untracked"})
    if (field.size() > kind.size() && field.substr(field.size() - kind.size()) == kind) return true;
  return false;
}

}  // namespace

lib_network::interrupt_name lib_network::name_of_interrupt(std::string_view source_line) {
  interrupt_name result;
  auto fields = support::split_blanks(source_line, support::white_space);
  size_t first = 1;
  while (first < fields.size() && all_digits(fields[first])) ++first;
  // A numbered interrupt: controller, trigger type, then the name; without a trigger field, the
  // last one is the name. The kernel's own lines (LOC, NMI) describe themselves in words.
  size_t name_at = fields.size();
  std::string_view label = fields.empty() ? std::string_view() : label_of(source_line);
  if (!all_digits(label)) {
    name_at = first;
  } else {
    for (size_t i = first; i < fields.size(); ++i)
      if (is_trigger_field(fields[i])) {
        name_at = i + 1;
        break;
      }
    if (name_at == fields.size() && fields.size() - first >= 2) name_at = fields.size() - 1;
  }
  for (size_t i = name_at; i < fields.size(); ++i) {
    if (!result.name.empty()) result.name += ' ';
    result.name += fields[i];
  }
  // The names drivers give their queue vectors.
  static const auto flags = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;
  static const std::pair<std::regex, const char*> queue_rules[] = {
      {std::regex(R"(-input\.(\d+)$)", flags), "rx"},           // virtio_net
      {std::regex(R"(-output\.(\d+)$)", flags), "tx"},          // virtio_net
      {std::regex(R"(-txrx-(\d+)$)", flags), "rx/tx"},          // ixgbe, i40e, ice, igb
      {std::regex(R"(^mlx5_comp(\d+)(@|$))", flags), "rx/tx"},  // mlx5 completion vectors
      {std::regex(R"(-rx-(\d+)$)", flags), "rx"},
      {std::regex(R"(-tx-(\d+)$)", flags), "tx"},
  };
  std::smatch m;
  for (const auto& [pattern, kind] : queue_rules) {
    if (!std::regex_search(result.name, m, pattern)) continue;
    std::string id = m[1].str();
    result.queue = std::string_view(kind) == "rx/tx" ? "rx-" + id + "/tx-" + id : std::string(kind) + "-" + id;
    break;
  }
  return result;
}

std::string lib_network::hard_interrupt_label(std::string_view source_line) {
  auto found = interrupt_of(source_line);
  if (!found) return "\t";
  auto named = name_of_interrupt(source_line);
  found->name = std::move(named.name);
  found->queue = std::move(named.queue);
  return network_report::label_line(*found);
}

namespace {

// The lines of /proc/interrupts text that are the interface's own (see hard_interrupt_group),
// in file order.
std::vector<std::string_view> own_interrupt_lines(std::string_view interrupts, const std::string& interface,
                                                  const std::vector<std::string>& irqs) {
  std::vector<std::string_view> own;
  std::string_view text = interrupts;
  bool header = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (std::exchange(header, false)) continue;
    if (irqs.empty() ? lib_network::names_interface(line, interface)
                     : std::find(irqs.begin(), irqs.end(), label_of(line)) != irqs.end())
      own.push_back(line);
  }
  return own;
}

}  // namespace

network_report::group lib_network::hard_interrupt_group(std::string_view interrupts, const std::string& interface,
                                                        const std::vector<std::string>& irqs) {
  network_report::group group{"Hard Interrupt:", "", {}, {}};
  auto cpus = cpu_names(header_of(interrupts));
  for (auto line : own_interrupt_lines(interrupts, interface, irqs)) {
    auto found = interrupt_of(line, cpus);
    if (!found) continue;
    auto named = name_of_interrupt(line);
    found->name = std::move(named.name);
    found->queue = std::move(named.queue);
    group.interrupts.push_back(std::move(*found));
  }
  return group;
}

network_pictures::cpu_counts lib_network::interrupts_per_cpu(std::string_view interrupts, const std::string& interface,
                                                             const std::vector<std::string>& irqs) {
  auto cpus = cpu_names(header_of(interrupts));
  network_pictures::cpu_counts counts;
  for (const auto& cpu : cpus) counts.emplace_back(cpu, 0);
  for (auto line : own_interrupt_lines(interrupts, interface, irqs)) {
    auto fields = support::split_blanks(line, support::white_space);
    for (size_t column = 0; column + 1 < fields.size() && column < cpus.size(); ++column) {
      if (!all_digits(fields[column + 1])) break;
      auto n = support::parse_whole(fields[column + 1]);
      if (!n) break;
      counts[column].second += static_cast<unsigned long long>(*n);
    }
  }
  return counts;
}

network_report::group lib_network::soft_interrupt_group(std::string_view softirqs) {
  network_report::group group{"Soft Interrupt:", "", {}, {}};
  auto cpus = cpu_names(header_of(softirqs));
  for (const auto& source : lines_containing(softirqs, {"NET_RX", "NET_TX"}))
    if (auto found = interrupt_of(source, cpus)) group.interrupts.push_back(std::move(*found));
  return group;
}

bool lib_network::add_kernel_counters(network_report::group& group,
                                      const std::vector<std::pair<std::string, std::string>>& counters) {
  if (counters.empty() || !group.title_only()) return false;
  group.note = kernel_counters_note;
  for (const auto& [name, value] : counters) group.counters.push_back(network_report::counter_of(name, value));
  return true;
}

std::vector<std::string> lib_network::lines_containing(std::string_view text, const std::vector<std::string>& needles) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    for (const auto& n : needles) {
      if (line.find(n) != std::string_view::npos) {
        lines.emplace_back(line);
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string lib_network::fit_to_width(std::string_view line, int columns) {
  std::string out;
  int col = 0;
  size_t i = 0;
  while (i < line.size() && col < columns) {
    if (line[i] == '\t') {
      int next = std::min((col / 8 + 1) * 8, columns);
      out.append(static_cast<size_t>(next - col), ' ');
      col = next;
      ++i;
      continue;
    }
    // A control character would move the cursor and a byte that is no text cannot be drawn:
    // either shows as one "?".
    support::glyph g = support::glyph_at(line, i);
    size_t n = g.bytes;
    int width = g.columns;
    std::string_view piece = g.printable ? line.substr(i, n) : std::string_view("?");
    if (col + width > columns) break;
    out += piece;
    col += width;
    i += n;
  }
  return out;
}

std::optional<std::string> lib_network::missing_statistics(std::string_view interface, bool any_statistic,
                                                           std::optional<int> status,
                                                           const std::vector<std::string>& unfit_lines) {
  if (any_statistic) return std::nullopt;
  std::string head = "No statistics for interface " + support::shown_text(interface) + ": ";
  if (!status || *status == 0) return head + "ethtool -S lists none of the counters this report shows.";
  // The tool's own explanation ("no stats available", "No such device") is the best reason.
  std::string said;
  for (const auto& raw : unfit_lines) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (!said.empty()) said += "; ";
    said += support::shown_text(line);
  }
  if (said.empty()) return head + "ethtool -S ended with status " + std::to_string(*status) + ".";
  return head + said;
}

std::string lib_network::overview_line(std::string_view interface, std::string_view ethtool_info,
                                       const std::optional<std::string>& speed, std::string_view clock) {
  // The time first: on a narrow screen the end of the line is cut, and the time is what shows
  // that the view is alive.
  std::string line(clock);
  line += "  Interface: " + support::shown_text(interface);
  for (std::string_view rest = ethtool_info; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view info = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (info.substr(0, 7) != "driver:") continue;
    std::string_view driver = trim(info.substr(7));
    if (!driver.empty()) line += "  Driver: " + support::shown_text(driver);
    break;
  }
  // The kernel gives -1 (or refuses the read) while the link is down or for virtual links
  // whose speed means nothing.
  if (speed)
    if (auto mbits = support::parse_whole(trim(*speed)); mbits && *mbits > 0)
      line += "  Speed: " + std::to_string(*mbits) + "Mb/s";
  return line;
}

int lib_network::report_rows(int rows) { return rows > 3 ? rows - 2 : 1; }

std::string lib_network::key_line(int page, int pages) {
  return "Space/Down next  Up back  g/G first/last  Right refresh  q quit   page " + std::to_string(page + 1) + "/" +
         std::to_string(std::max(pages, 1));
}

int lib_network::page_of_row(std::size_t row, int height, int pages) {
  std::size_t h = height < 1 ? 1 : static_cast<std::size_t>(height);
  int page = static_cast<int>(std::min<std::size_t>(row / h, static_cast<std::size_t>(std::max(pages, 1) - 1)));
  return page;
}

namespace {

// Seconds without a fractional part when whole, else with up to three decimals.
std::string seconds_text(double s) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", s);
  std::string t = text;
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

}  // namespace

std::string lib_network::series_notice(std::optional<long long> count, double interval, std::string_view output) {
  std::string every = seconds_text(interval);
  std::string where = support::shown_text(output);
  if (!count) return "Writing a report every " + every + " s to " + where + ", Ctrl+C to stop";
  std::string line = "Writing " + std::to_string(*count) + (*count == 1 ? " report" : " reports") + " to " + where;
  if (*count > 1)
    line += ", one every " + every + " s (" + seconds_text(interval * static_cast<double>(*count - 1)) +
            " s), Ctrl+C to stop early";
  return line;
}

int lib_network::page_count(std::size_t length, int height) {
  std::size_t h = height < 1 ? 1 : static_cast<std::size_t>(height);
  return static_cast<int>((length + h - 1) / h);
}

std::array<network_report::group, 4> lib_network::queue_groups(
    const std::optional<std::vector<outside::queue_stats_reply::queue>>& kernel,
    const std::array<network_report::group, 4>& from_ethtool, const std::array<bool, 4>& ethtool_reported) {
  using queue_type = outside::queue_stats_reply::queue_type;
  std::array<network_report::group, 4> groups;
  for (size_t g = 0; g < groups.size(); ++g) groups[g].title = kStatTitlesOfQueues[g];
  // Index of each direction's Packet group; its Bytes group follows it.
  for (auto [type, first] : {std::pair{queue_type::rx, 0}, std::pair{queue_type::tx, 2}}) {
    const std::string prefix = type == queue_type::rx ? "rx-" : "tx-";
    bool from_kernel = false;
    if (kernel)
      for (const auto& q : *kernel) from_kernel = from_kernel || q.type == type;
    if (from_kernel) {
      for (int g : {first, first + 1}) groups[static_cast<size_t>(g)].note = kernel_queues_note;
      for (const auto& q : *kernel) {
        if (q.type != type) continue;
        const std::string queue = prefix + std::to_string(q.id);
        for (const auto& [name, value] : q.counters) {
          if (value == 0) continue;
          // "rx-bytes" of queue 0 shows as "rx-0 bytes": the queue says the direction.
          std::string_view counter = name;
          if (counter.substr(0, prefix.size()) == prefix) counter.remove_prefix(prefix.size());
          bool bytes = counter.find("bytes") != std::string_view::npos;
          groups[static_cast<size_t>(first + (bytes ? 1 : 0))].counters.push_back(
              network_report::counter{queue + " " + std::string(counter), std::to_string(value), value});
        }
      }
      continue;
    }
    for (int g : {first, first + 1}) {
      if (!ethtool_reported[static_cast<size_t>(g)]) continue;
      auto& group = groups[static_cast<size_t>(g)];
      group.note = ethtool_queues_note;
      group.counters = from_ethtool[static_cast<size_t>(g)].counters;
    }
  }
  return groups;
}

network_report::groups lib_network::joined_report(const std::array<network_report::group, 8>& statistics,
                                                  const network_report::group& hard,
                                                  const network_report::group& soft) {
  network_report::groups report;
  auto add = [&](const network_report::group& group) {
    if (!group.title_only()) report.push_back(group);
  };
  for (size_t i = 0; i < 4; ++i) add(statistics[i]);
  bool any_queue = false;
  for (size_t i = 4; i < 8; ++i) {
    any_queue = any_queue || !statistics[i].title_only();
    add(statistics[i]);
  }
  if (!any_queue) report.push_back(network_report::group{no_queues_line, "", {}, {}});
  add(hard);
  add(soft);
  return report;
}
