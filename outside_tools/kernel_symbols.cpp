/*
 * Parses a kernel symbol listing into a table sorted by address, then names an address by binary
 * search for the nearest symbol at or below it. The search depends on the order from_text leaves
 * behind.
 */
#include "outside_tools/kernel_symbols.h"

#include <algorithm>
#include <charconv>

#include "outside_tools/proc_files.h"

namespace outside {

namespace {

// Cuts the first blank-separated field off `line`, so successive calls walk through it; an
// exhausted line gives empty fields.
std::string_view next_field(std::string_view& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  size_t end = line.find_first_of(" \t", start);
  std::string_view field = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  return field;
}

}  // namespace

kernel_symbols kernel_symbols::from_text(std::string_view listing) {
  kernel_symbols table;
  bool any_address = false;
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    std::string_view address = next_field(line), type = next_field(line), name = next_field(line);
    if (name.empty() || type.size() != 1) continue;
    if (type != "t" && type != "T" && type != "w" && type != "W") continue;
    std::uint64_t value = 0;
    auto [at, ec] = std::from_chars(address.data(), address.data() + address.size(), value, 16);
    // The whole field must be bare hex digits: "0x10" stops at the 'x' and is skipped.
    if (ec != std::errc() || at != address.data() + address.size()) continue;
    any_address = any_address || value != 0;
    table.symbols_.push_back({value, std::string(name)});
  }
  // The kernel shows zero addresses to readers without the privilege; kept, they would give every
  // lookup the same name.
  if (!any_address) table.symbols_.clear();
  // Stable, so symbols sharing an address stay in listing order, which name() relies on.
  std::stable_sort(table.symbols_.begin(), table.symbols_.end(),
                   [](const symbol& a, const symbol& b) { return a.address < b.address; });
  return table;
}

kernel_symbols kernel_symbols::of_running_kernel() {
  auto listing = read_file("/proc/kallsyms");
  return listing ? from_text(*listing) : kernel_symbols{};
}

std::string kernel_symbols::name(std::uint64_t address) const {
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                [](std::uint64_t a, const symbol& s) { return a < s.address; });
  // The address lies below the first symbol, or the table is empty.
  if (after == symbols_.begin()) return "[unknown]";
  // The first listed of the symbols at that address.
  std::uint64_t at = std::prev(after)->address;
  // With symbols at 0x100, 0x200 and 0x200, address 0x250 gives `at` 0x200, and this finds the
  // earlier of the two.
  auto first =
      std::lower_bound(symbols_.begin(), after, at, [](const symbol& s, std::uint64_t a) { return s.address < a; });
  return first->name;
}

}  // namespace outside
