// The pure rules of the network report: which group an `ethtool -S` line belongs to, how the
// text of /proc/interrupts and /proc/softirqs becomes the interrupt groups, and how a report
// line is cut to the screen.
#include <regex>

#include "kavel_hostscope/lib_network.h"
#include "support/display_width.h"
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
  // A driver names its counters, and a name may come from a device's firmware: shown, never
  // passed to the terminal or the file as it is.
  result.line = "\t" + support::shown_text(name) + "=" + support::shown_text(value);
  return result;
}

std::vector<std::string> lib_network::interrupt_lines(std::string_view source_line) {
  std::vector<std::string_view> fields = support::split_blanks(source_line, support::white_space);
  std::vector<std::string> lines;
  if (fields.empty()) return lines;
  lines.push_back("\t" + support::shown_text(fields.front()));

  // Only count fields advance the CPU index: the label and the controller and device
  // descriptions around the counts are passed over.
  std::string entries;
  int in_line = 0;
  int cpu = 0;
  for (auto field : fields) {
    if (!all_digits(field)) continue;
    if (field != "0") {
      entries += "CPU" + std::to_string(cpu) + "(" + std::string(field) + ") ";
      if (++in_line == 5) {
        lines.push_back("\t\t" + entries);
        entries.clear();
        in_line = 0;
      }
    }
    ++cpu;
  }
  if (in_line > 0) lines.push_back("\t\t" + entries);
  return lines;
}

std::vector<std::string> lib_network::hard_interrupt_group(std::string_view interrupts, const std::string& interface) {
  std::vector<std::string> group = {"Hard Interrupt:"};
  for (const auto& source : lines_containing(interrupts, {interface})) {
    auto lines = interrupt_lines(source);
    group.insert(group.end(), lines.begin(), lines.end());
  }
  return group;
}

std::vector<std::string> lib_network::soft_interrupt_group(std::string_view softirqs) {
  std::vector<std::string> group = {"Soft Interrupt:"};
  for (const auto& source : lines_containing(softirqs, {"NET_RX", "NET_TX"})) {
    auto lines = interrupt_lines(source);
    group.insert(group.end(), lines.begin(), lines.end());
  }
  return group;
}

std::vector<std::string> lib_network::lines_containing(std::string_view text,
                                                       const std::vector<std::string>& needles) {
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

int lib_network::page_count(std::size_t length, int height) {
  std::size_t h = height < 1 ? 1 : static_cast<std::size_t>(height);
  return static_cast<int>((length + h - 1) / h);
}
