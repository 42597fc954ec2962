// One line of a process's memory map as /proc/PID/maps lists it:
//   start-end perms offset device inode [path]
// with the numbers in hexadecimal but for the inode, and a path that may hold blanks (and is
// absent for anonymous memory).
//
// Contract: a pure function of the line; a line of another shape (a field missing, a number
// or the device's "major:minor" that does not parse) gives none, never a partial mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace outside {

struct process_mapping {
  std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
  std::string_view perms;                            // "r-xp"
  std::string_view device;                           // "fd:01"
  std::uint32_t device_major = 0, device_minor = 0;  // of `device`
  std::string_view path;                             // "" for anonymous memory; "[vdso]" for memory the kernel names
  bool executable() const { return perms.find('x') != std::string_view::npos; }
};

// The views point into `line`.
std::optional<process_mapping> parse_maps_line(std::string_view line);

}  // namespace outside
