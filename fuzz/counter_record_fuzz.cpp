// Counter records of the counting tool's JSON mode, through the parser and the report layer
// on its system and aggregate paths. The first byte picks the path; the rest is the child's
// output, one record a line.
#include <cstring>
#include <sstream>

#include "fuzz/fuzz_input.h"
#include "kavel_pmustat/pcm_bin_report.h"
#include "kavel_pmustat/report_formats.h"
#include "outside_tools/counter_record.h"

namespace {

// Bit for bit, so that a NaN read the same way by both counts as the same.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

bool same(const outside::counter_record& a, const outside::counter_record& b) {
  return a.counter_value == b.counter_value && same(a.counter_number, b.counter_number) && a.event == b.event &&
         same(a.interval, b.interval) && same(a.event_runtime, b.event_runtime) &&
         same(a.pcnt_running, b.pcnt_running) && a.aggregate_number == b.aggregate_number &&
         a.label_kind == b.label_kind && a.label == b.label && a.out_of_range == b.out_of_range;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t path = data[0];
  auto lines = fuzz_input::pieces(fuzz_input::text(data + 1, size - 1), '\n');

  // Fresh parsers for every input, here and in the reader's buffer below: a layout one of them
  // learned from an earlier input would make a finding that does not reproduce on its own.
  outside::counter_record_parser quick, full;
  outside::counter_record a, b;
  for (const auto& line : lines) {
    // The one-pass reader of plain lines and the JSON parser read every line alike.
    const bool read_quick = quick.parse(line, a);
    const bool read_full = full.parse_json(line, b);
    if (read_quick != read_full) fuzz_input::broken("the two readers disagree on whether a line is a record");
    if (read_quick && !same(a, b)) fuzz_input::broken("the two readers read a record differently");
  }

  std::ostringstream console;
  pmustat::report_plan plan;
  plan.console = &console;
  // The -m texts and the child that delivers the records of the first metric named.
  static const struct {
    const char* text;
    pmustat::child_kind child;
  } metrics[] = {{"ipc", pmustat::child_kind::cpu},
                 {"sw-event", pmustat::child_kind::sw},
                 {"l3", pmustat::child_kind::l3},
                 {"ipc,tlb", pmustat::child_kind::cpu}};
  static const char* const aggregates[] = {"sys", "skt", "node", "ccx", "core"};
  const auto& metric = metrics[path % 4];
  pmustat::reader_options options;
  options.metric = metric.text;
  options.aggregate_obj = aggregates[(path / 4) % 5];
  if (path & 0x80) options.interval = "1000";
  plan.setup = pmustat::reader_setup_of(options);
  plan.csv = path & 0x40;
  plan.count_core_events = 5;
  plan.count_l3_events = 2;
  plan.count_cpus = 32;
  plan.l3_count_cpus = 4;
  plan.df_count_cpus = 2;
  plan.threads_per_ccx = 8;
  plan.threads_per_node = 16;
  plan.writers = pmustat::format_writers(plan);
  pmustat::sample_buffer buffer;
  for (const auto& line : lines) {
    // The multiplexing exit: the reader ends with its message printed.
    if (pmustat::report_result(plan, metric.child, 5, line, buffer) == pmustat::reader_step::stop) return 0;
  }
  pmustat::finish_result(plan, metric.child, buffer);
  return 0;
}
