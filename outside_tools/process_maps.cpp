/*
 * Splits a line at blanks into five fields and a path, then converts the numeric fields. The first
 * failure returns nullopt. The permissions and the path are passed on unchecked.
 */
#include "outside_tools/process_maps.h"

#include <charconv>
#include <cstdint>

namespace outside {

namespace {

bool number_field(std::string_view text, std::uint64_t& value, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The number must fill the whole field: in base 16 "1f" gives 31, while "1g" stops at the g and
  // is refused.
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
  // A line ending in a blank after four fields still counts a fifth, empty one.
  if (n < 5 || fields[4].empty()) return std::nullopt;
  while (i < line.size() && line[i] == ' ') ++i;
  process_mapping m;
  m.perms = fields[1];
  m.device = fields[3];
  m.path = line.substr(i);
  auto dash = fields[0].find('-');
  auto colon = m.device.find(':');
  std::uint64_t major = 0, minor = 0;
  // "fd:01" gives major 253 and minor 1; the range check keeps the casts below from cutting off
  // high bits.
  if (colon == std::string_view::npos || !number_field(m.device.substr(0, colon), major, 16) ||
      !number_field(m.device.substr(colon + 1), minor, 16) || major > UINT32_MAX || minor > UINT32_MAX)
    return std::nullopt;
  m.device_major = static_cast<std::uint32_t>(major);
  m.device_minor = static_cast<std::uint32_t>(minor);
  if (dash == std::string_view::npos || !number_field(fields[0].substr(0, dash), m.start, 16) ||
      !number_field(fields[0].substr(dash + 1), m.end, 16) || !number_field(fields[2], m.offset, 16) ||
      !number_field(fields[4], m.inode, 10))
    return std::nullopt;
  return m;
}

}  // namespace outside
