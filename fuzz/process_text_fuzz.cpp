// Text of the process monitor's tools: pidstat blocks (command names are anyone's), the
// strace summary, and the jps and ps listings of the Java launcher. The sampler's rows also
// feed the picture, whose fields (times, values with units) are read there. The first byte picks the
// print style; the rest is the tools' text.
#include <iostream>

#include "fuzz/fuzz_input.h"
#include "kavel_hostscope/lib_java.h"
#include "kavel_hostscope/lib_output.h"
#include "kavel_hostscope/lib_process.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto style = (data[0] & 1) != 0 ? lib_process::print_style::line : lib_process::print_style::block;
  const std::string text(fuzz_input::text(data + 1, size - 1));
  auto lines = fuzz_input::pieces(text, '\n');

  lib_process monitor({"/nonexistent/kavel_hostscope"});
  process_rows rows{{"cpu", {}}, {"mem", {}}, {"io", {}}, {"switch", {}}};
  process_pictures pictures;
  bool invalid = false;
  for (const auto& line : lines) {
    // The short form of a field is short already: shown again, it stays as it is.
    for (const char* column : {"%CPU", "VSZ", "kB_rd/s", "cswch/s"}) {
      std::string shown = sampler_shown_field(column, line);
      FUZZ_CHECK(sampler_shown_field(column, shown) == shown);
    }
    if (monitor.parse_process_output(support::lossy_utf8(line), std::nullopt, style, rows) ==
        lib_process::line_outcome::invalid_input) {
      // "Invalid Input.": a data line before any header ends the run.
      invalid = true;
      break;
    }
    // No row holds more fields than its table has columns.
    const std::string& kind = monitor.current_type();
    if (kind.empty()) continue;
    for (const auto& k : process_report_kinds())
      if (k.name == kind)
        for (const auto& row : rows[kind]) FUZZ_CHECK(row.size() <= k.header.size());
    for (const auto& k : process_report_kinds())
      if (k.name == kind && !rows[kind].empty()) pictures.add_row(kind, k.header, rows[kind].back());
  }
  if (!invalid) {
    monitor.print_process_output(std::nullopt, rows);
    (void)pictures.draw({"process", "kavel_hostscope process", "fuzz"});
  }

  lib_output out;
  out.output_syscall_process(text, nullptr);

  for (size_t index : {0u, 1u})
    for (const auto& field : lib_java::jps_fields(text, index))
      FUZZ_CHECK(field.find_first_of(" \t\n") == std::string::npos);
  (void)lib_java::java_process_listed(text, 1);
  std::cout.clear();
  return 0;
}
