/*
 * Formats counters per system call as an aligned text table. text drops unused rows, sorts the
 * rest, sums them and passes each row and then the total through row_text, so all lines share one
 * layout; name supplies the last column.
 */
#include "support/syscall_table.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace support {

namespace {

// Built on the first call and shared afterwards.
const std::unordered_map<long, const char*>& names() {
  static const std::unordered_map<long, const char*> table = {
#include "support/syscall_names.inc"
  };
  return table;
}

std::string row_text(double percent, std::uint64_t ns, std::uint64_t calls, std::uint64_t errors,
                     const std::string& name) {
  // Whole microseconds, rounded down: 1,234,567,890 ns becomes 1234567, printed as 1.234567
  // seconds.
  std::uint64_t us = ns / 1000;
  char errors_text[32] = "";
  // Zero errors leave the column blank.
  if (errors > 0) std::snprintf(errors_text, sizeof errors_text, "%llu", static_cast<unsigned long long>(errors));
  char line[256];
  std::snprintf(line, sizeof line, "%6.2f %4llu.%06llu %11llu %9llu %9s %s\n", percent,
                static_cast<unsigned long long>(us / 1000000), static_cast<unsigned long long>(us % 1000000),
                static_cast<unsigned long long>(calls > 0 ? us / calls : 0), static_cast<unsigned long long>(calls),
                errors_text, name.c_str());
  return line;
}

}  // namespace

std::string syscall_table::name(long number) {
  auto it = names().find(number);
  if (it != names().end()) return it->second;
  char text[32];
  // A number not in the table is shown in hex: 500 gives "syscall_0x1f4".
  std::snprintf(text, sizeof text, "syscall_%#lx", static_cast<unsigned long>(number));
  return text;
}

// Takes the rows by value, so filtering and sorting leave the caller's vector alone.
std::string syscall_table::text(std::vector<syscall_row> rows) {
  std::erase_if(rows, [](const syscall_row& r) { return r.calls == 0; });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const syscall_row& a, const syscall_row& b) { return a.number < b.number; });
  // Being stable, this sort keeps rows of equal time in the number order set just before, so the
  // output does not depend on the input order.
  std::stable_sort(rows.begin(), rows.end(), [](const syscall_row& a, const syscall_row& b) { return a.ns > b.ns; });
  syscall_row total;
  for (const auto& r : rows) {
    total.calls += r.calls;
    total.errors += r.errors;
    total.ns += r.ns;
  }
  const std::string rule = "------ ----------- ----------- --------- --------- ----------------\n";
  std::string out = "% time     seconds  usecs/call     calls    errors syscall\n" + rule;
  for (const auto& r : rows)
    out += row_text(total.ns > 0 ? 100.0 * static_cast<double>(r.ns) / static_cast<double>(total.ns) : 0.0, r.ns,
                    r.calls, r.errors, name(r.number));
  out += rule;
  out += row_text(total.ns > 0 ? 100.0 : 0.0, total.ns, total.calls, total.errors, "total");
  return out;
}

}  // namespace support
