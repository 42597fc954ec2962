// Both programs' command lines (arguments separated by NUL bytes), and for `collect` the
// planning steps that turn the collect and aggregate objects into CPU lists and options.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "kavel_hostscope/hostscope_main.h"
#include "kavel_pmustat/pcm_bin.h"
#include "support/orderly_exit.h"

namespace {

void plan_targets(const cli::record& opts, uint8_t shape) {
  // A described host; nothing of the real one is read and nothing is started.
  pmustat::pcm_bin bin({"/nonexistent/kavel_pmustat"}, "/nonexistent");
  static const long long topologies[][5] = {
      {32, 2, 8, 2, 1}, {16, 1, 4, 1, 1}, {128, 2, 16, 4, 2}, {6, 2, 4, 4, 3}, {0, 0, 0, 0, 0}};
  const auto& t = topologies[shape % 5];
  bin.num_thread = t[0];
  bin.threads_per_core = t[1];
  bin.threads_per_ccx = t[2];
  bin.num_numa = t[3];
  bin.num_socket = t[4];
  bin.threads_per_node = t[3] ? t[0] / t[3] : 0;
  bin.threads_per_socket = t[4] ? t[0] / t[4] : 0;
  bin.iscore = shape & 0x10;
  bin.isl3 = shape & 0x20;
  bin.issw = shape & 0x40;
  bin.isdf = shape & 0x80;
  bin.setup.df_type = (shape >> 3) & 1 ? pmustat::fabric_type::counting_tool : pmustat::fabric_type::fabric_tool;
  try {
    if (opts.given("collect_obj")) bin.parse_collect_obj(opts.text("collect_obj"));
    if (opts.given("aggregate_obj")) (void)bin.parse_aggregate_obj(opts.text("aggregate_obj"));
  } catch (const support::orderly_exit&) {
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t shape = data[0];
  auto args = fuzz_input::pieces(fuzz_input::text(data + 1, size - 1), '\0');
  if (args.size() > 64) return 0;

  try {
    cli::record opts = pmustat::command_line_parser().parse(args);
    if (opts.command == "collect") plan_targets(opts, shape);
  } catch (const support::orderly_exit& e) {
    FUZZ_CHECK(e.status == 0 || e.status == 2);
  }
  try {
    (void)hostscope_parser("kavel_hostscope").parse(args);
  } catch (const support::orderly_exit& e) {
    FUZZ_CHECK(e.status == 0 || e.status == 2);
  }
  return 0;
}
