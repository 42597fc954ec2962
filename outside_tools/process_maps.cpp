#include "outside_tools/process_maps.h"

#include <charconv>

namespace outside {

namespace {

bool number_field(std::string_view text, std::uint64_t& value, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<process_mapping> parse_maps_line(std::string_view line) {
  std::string_view fields[5];
  size_t i = 0, n = 0;
  for (; n < 5 && i < line.size(); ++n) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t from = i;
    while (i < line.size() && line[i] != ' ') ++i;
    fields[n] = line.substr(from, i - from);
  }
  if (n < 5 || fields[4].empty()) return std::nullopt;
  while (i < line.size() && line[i] == ' ') ++i;
  process_mapping m;
  m.perms = fields[1];
  m.device = fields[3];
  m.path = line.substr(i);
  auto dash = fields[0].find('-');
  if (dash == std::string_view::npos || !number_field(fields[0].substr(0, dash), m.start, 16) ||
      !number_field(fields[0].substr(dash + 1), m.end, 16) || !number_field(fields[2], m.offset, 16) ||
      !number_field(fields[4], m.inode, 10))
    return std::nullopt;
  return m;
}

}  // namespace outside
