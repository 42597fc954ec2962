/*
 * Defines which events each metric counts and how the counts become report columns and scrape
 * values. A row metric is held together by position: its formula reads the counts in event order
 * and appends cells in the order of the headers and scrape descriptions. Fabric metrics carry just
 * an option for an outside tool. Adding or moving a column therefore means changing formula,
 * headers, scrape values and unit positions together; compile-time checks compare their sizes. The
 * functions at the end find metrics, supply headers, and rescale or shorten single values.
 */
#include "kavel_pmustat/pcm_lib_metric_table.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "kavel_pmustat/topdown_events.h"
#include "support/division.h"
#include "support/strings.h"

namespace pmustat {

namespace {

using support::cell;
using support::safe_div;
using support::whole;
using sv = std::string_view;

// Arithmetic that keeps the kind: whole op whole stays whole, anything with a fraction is a
// fraction, and a division always yields a fraction. The formulas keep the order in which
// their operations were first written, so that values round the same way on every build.
cell times(const cell& a, whole k) {
  // A whole cell stays whole; otherwise the cell must hold a double, since std::get throws on a
  // text cell.
  if (auto w = std::get_if<whole>(&a)) return *w * k;
  return std::get<double>(a) * static_cast<double>(k);
}

cell divided(const cell& a, double k) { return support::as_double(a) / k; }

cell minus(const cell& a, const cell& b) {
  if (support::is_whole(a) && support::is_whole(b)) return std::get<whole>(a) - std::get<whole>(b);
  return support::as_double(a) - support::as_double(b);
}

bool above_zero(const cell& a) { return support::as_double(a) > 0; }

// The comma fold appends from left to right, so the argument order in a formula is the column
// order of its row.
template <typename... Values>
void add(metric_row& row, Values&&... values) {
  (row.emplace_back(std::forward<Values>(values)), ...);
}

// ---- Software events ----
constexpr sv sw_event_events[] = {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"};
constexpr sv sw_event_headers[] = {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"};
constexpr scrape_value sw_event_values[] = {
    {"alignment_faults", scrape_type::counter, 0, "Alignment faults, counted since the start of the run."},
    {"page_faults", scrape_type::counter, 0, "Page faults, counted since the start of the run."},
    {"context_switches", scrape_type::counter, 0, "Context switches, counted since the start of the run."},
    {"cpu_migrations", scrape_type::counter, 0,
     "Migrations of tasks between CPUs, counted since the start of the run."},
};
// Each index into c is a position in the metric's event list, so reordering or removing an event
// means changing the indices by hand.
void sw_event_formula(std::span<const double> c, metric_row& row) { add(row, c[0], c[1], c[2], c[3]); }

// ---- Instructions per cycle ----
constexpr sv ipc_events[] = {"cpu-clock", topdown_events::total_cycles, "cpu/event=0xc0/", "cpu/event=0xc2/",
                             "cpu/event=0xc3/"};
constexpr sv ipc_headers[] = {"cpu-freq(GHz)", "retired-insn", "IPC", "branch-miss-ratio(%)"};
constexpr scrape_value ipc_values[] = {
    {"cpu_frequency_hertz", scrape_type::gauge, 9,
     "Core cycles per second of CPU time in the interval, in hertz: the average clock frequency while running."},
    {"retired_instructions", scrape_type::counter, 0, "Instructions retired, counted since the start of the run."},
    {"instructions_per_cycle", scrape_type::gauge, 0,
     "Instructions retired per core cycle in the interval; a quotient of two counts, not bounded by 1."},
    {"branch_miss_ratio", scrape_type::gauge, -2,
     "Share of retired branches that were mispredicted in the interval, as a ratio from 0 to 1."},
};
// cpu-clock is in milliseconds, so cycles over it, divided by 1000000, are gigahertz: 5000000000
// cycles in 2000 ms are 2500000 per ms, or 2.5. The miss ratio sets event 0xc3 against event 0xc2,
// the last two counts.
void ipc_formula(std::span<const double> c, metric_row& row) {
  add(row, divided(safe_div(c[1], c[0]), 1000000), c[2], safe_div(c[2], c[1]), times(safe_div(c[4], c[3]), 100));
}

// ---- Floating point mix ----
constexpr sv fp_events[] = {"cpu/event=0xc0/", "cpu/event=0xcb,umask=0x02/", "cpu/event=0xcb,umask=0x04/",
                            "cpu/event=0xcb,umask=0x01/", "cpu/event=0xcb,umask=0x07/"};
constexpr sv fp_headers[] = {"MMX-ratio(%)", "SSE-ratio(%)", "x87-ratio(%)", "fp-ratio(%)"};
constexpr scrape_value fp_values[] = {
    {"fp_mmx_ratio", scrape_type::gauge, -2,
     "MMX floating point operations per retired instruction in the interval, as a ratio."},
    {"fp_sse_ratio", scrape_type::gauge, -2,
     "SSE floating point operations per retired instruction in the interval, as a ratio."},
    {"fp_x87_ratio", scrape_type::gauge, -2,
     "x87 floating point operations per retired instruction in the interval, as a ratio."},
    {"fp_ratio", scrape_type::gauge, -2,
     "Floating point operations of every kind per retired instruction in the interval, as a ratio."},
};
// The retired instructions in c[0] are the divisor of all four ratios. The last ratio has its own
// event, whose umask 0x07 joins the bits 0x02, 0x04 and 0x01 of the others, so the three counts
// are not added up here.
void fp_formula(std::span<const double> c, metric_row& row) {
  add(row, times(safe_div(c[1], c[0]), 100), times(safe_div(c[2], c[0]), 100), times(safe_div(c[3], c[0]), 100),
      times(safe_div(c[4], c[0]), 100));
}

// ---- L1 and L2 caches: instruction side, data side, then cpu-clock ----
constexpr sv l1_events[] = {topdown_events::instruction_cache_fetch, "cpu/event=0x286/", topdown_events::l1d_access,
                            topdown_events::l1d_miss, "cpu-clock"};
constexpr sv l1_headers[] = {"l1-icache-access", "l1-icache-miss-ratio(%)", "l1-icache-bandwidth(B/s)",
                             "l1-dcache-access", "l1-dcache-miss-ratio(%)", "l1-dcache-bandwidth(B/s)"};
constexpr scrape_value l1_values[] = {
    {"l1_icache_accesses", scrape_type::counter, 0,
     "L1 instruction cache accesses, counted since the start of the run."},
    {"l1_icache_miss_ratio", scrape_type::gauge, -2,
     "Share of L1 instruction cache accesses that missed in the interval, as a ratio from 0 to 1."},
    {"l1_icache_bandwidth_bytes_per_second", scrape_type::gauge, 0,
     "Bytes fetched from the L1 instruction cache per second of CPU time in the interval."},
    {"l1_dcache_accesses", scrape_type::counter, 0, "L1 data cache accesses, counted since the start of the run."},
    {"l1_dcache_miss_ratio", scrape_type::gauge, -2,
     "Share of L1 data cache accesses that missed in the interval, as a ratio from 0 to 1."},
    {"l1_dcache_bandwidth_bytes_per_second", scrape_type::gauge, 0,
     "Bytes moved through the L1 data cache per second of CPU time in the interval."},
};
// The order must match l1_events, accesses and misses for instructions, then for data, then
// cpu-clock, because cache_formula serves both levels.
constexpr sv l2_events[] = {"cpu/event=0x64,umask=0x7/", "cpu/event=0x64,umask=0x1/", topdown_events::l2d_access,
                            topdown_events::l2d_miss, "cpu-clock"};
constexpr sv l2_headers[] = {"l2-icache-access", "l2-icache-miss-ratio(%)", "l2-icache-bandwidth(B/s)",
                             "l2-dcache-access", "l2-dcache-miss-ratio(%)", "l2-dcache-bandwidth(B/s)"};
constexpr scrape_value l2_values[] = {
    {"l2_icache_accesses", scrape_type::counter, 0,
     "L2 instruction cache accesses, counted since the start of the run."},
    {"l2_icache_miss_ratio", scrape_type::gauge, -2,
     "Share of L2 instruction cache accesses that missed in the interval, as a ratio from 0 to 1."},
    {"l2_icache_bandwidth_bytes_per_second", scrape_type::gauge, 0,
     "Bytes fetched from the L2 instruction cache per second of CPU time in the interval."},
    {"l2_dcache_accesses", scrape_type::counter, 0, "L2 data cache accesses, counted since the start of the run."},
    {"l2_dcache_miss_ratio", scrape_type::gauge, -2,
     "Share of L2 data cache accesses that missed in the interval, as a ratio from 0 to 1."},
    {"l2_dcache_bandwidth_bytes_per_second", scrape_type::gauge, 0,
     "Bytes moved through the L2 data cache per second of CPU time in the interval."},
};
// An instruction access counts as 32 bytes and a data access as 64, and the factor 1000 allows for
// cpu-clock being in milliseconds: 1000000 instruction accesses in 500 ms give 1000000 * 32 * 1000
// / 500 = 64000000 bytes per second. The counts are doubles, so the products cannot overflow an
// integer.
void cache_formula(std::span<const double> c, metric_row& row) {
  add(row, c[0], times(safe_div(c[1], c[0]), 100), safe_div(c[0] * 32 * 1000, c[4]), c[2],
      times(safe_div(c[3], c[2]), 100), safe_div(c[2] * 64 * 1000, c[4]));
}

// ---- L3 cache, counted by the L3 child ----
constexpr sv l3_events[] = {"event=0x1,umask=0x80/", "event=0x6,umask=0x1/"};
constexpr sv l3_headers[] = {"l3-cache-access", "l3-cache-miss-ratio(%)"};
constexpr scrape_value l3_values[] = {
    {"l3_cache_accesses", scrape_type::counter, 0, "L3 cache accesses, counted since the start of the run."},
    {"l3_cache_miss_ratio", scrape_type::gauge, -2,
     "Share of L3 cache accesses that missed in the interval, as a ratio from 0 to 1."},
};
// An interval without accesses reports a whole 0 instead of dividing by zero. Otherwise 200
// accesses with 30 misses give 15.
void l3_formula(std::span<const double> c, metric_row& row) {
  cell miss_ratio = c[0] == 0 ? cell{whole{0}} : times(safe_div(c[1], c[0]), 100);
  add(row, c[0], std::move(miss_ratio));
}

// ---- TLBs ----
constexpr sv tlb_events[] = {"cpu/event=0x84/",
                             "cpu/event=0x85,umask=0xff/",
                             "cpu/event=0x94,umask=0xff/",
                             "cpu/event=0x45,umask=0xff/",
                             "cpu/event=0x45,umask=0x70/",
                             "cpu/event=0x40/"};
constexpr sv tlb_headers[] = {"l1-itlb-miss-ratio(%)", "l2-itlb-miss-ratio(%)", "l1-dtlb-miss-ratio(%)",
                              "l2-dtlb-miss-ratio(%)"};
constexpr scrape_value tlb_values[] = {
    {"l1_itlb_miss_ratio", scrape_type::gauge, -2,
     "Share of instruction address translations that missed the L1 instruction TLB in the interval, as a ratio."},
    {"l2_itlb_miss_ratio", scrape_type::gauge, -2,
     "Share of L1 instruction TLB misses that also missed the L2 TLB in the interval, as a ratio from 0 to 1."},
    {"l1_dtlb_miss_ratio", scrape_type::gauge, -2,
     "L1 data TLB misses per data cache access in the interval, as a ratio."},
    {"l2_dtlb_miss_ratio", scrape_type::gauge, -2,
     "Share of L1 data TLB misses that also missed the L2 TLB in the interval, as a ratio from 0 to 1."},
};
// c[0] and c[1] together are the L1 instruction TLB misses, c[1] being those that missed L2 as
// well. With c[0] = 30, c[1] = 10 and c[2] = 960 the L1 ratio is 40 / 1000, or 4 percent, and the
// L2 ratio 10 / 40, or 25 percent. On the data side c[3] is set against the accesses in c[5], and
// c[4] against c[3].
void tlb_formula(std::span<const double> c, metric_row& row) {
  add(row, times(safe_div(c[0] + c[1], c[0] + c[1] + c[2]), 100), times(safe_div(c[1], c[0] + c[1]), 100),
      times(safe_div(c[3], c[5]), 100), times(safe_div(c[4], c[3]), 100));
}

// ---- Top-level pipeline breakdown ----
constexpr sv topdown_events_list[] = {"cpu/event=0x76/", "cpu/event=0xb5,umask=0x1/", "cpu/event=0xb5,umask=0x4/",
                                      "cpu/event=0xc3/", "cpu/event=0xc1/"};
constexpr sv topdown_headers[] = {"retired(%)", "bad-speculation(%)", "frontend-bound(%)", "backend-bound(%)",
                                  "other-thread(%)"};
constexpr scrape_value topdown_values[] = {
    {"topdown_retired_ratio", scrape_type::gauge, -2,
     "Share of the interval's pipeline dispatch slots that retired an operation, as a ratio."},
    {"topdown_bad_speculation_ratio", scrape_type::gauge, -2,
     "Share of the interval's pipeline dispatch slots lost to bad speculation, as a ratio."},
    {"topdown_frontend_bound_ratio", scrape_type::gauge, -2,
     "Share of the interval's pipeline dispatch slots left empty by the front end, as a ratio."},
    {"topdown_backend_bound_ratio", scrape_type::gauge, -2,
     "Share of the interval's pipeline dispatch slots stalled by the back end, as a ratio: 1 minus the other "
     "shares, so counts that disagree within an interval can put it a little below 0."},
    {"topdown_other_thread_ratio", scrape_type::gauge, -2,
     "Share of the interval's pipeline dispatch slots taken by the core's other thread, as a ratio."},
};
// Counts of 1000, 200, 0, 5 and 3000 give frontend 20, bad speculation 5 * 18 / 1000 or 9 percent,
// other thread 0, retired 3000 / 1000 / 6 or 50 percent, and backend the remaining 21. With c[2]
// at 100 and c[4] at 1500, other thread is 10, so 3 slots apply, retired is again 50 and backend
// falls to 11.
void topdown_formula(std::span<const double> c, metric_row& row) {
  cell frontend = times(safe_div(c[1], c[0]), 100);
  cell bad_speculation = times(safe_div(c[3] * 18, c[0]), 100);
  cell other_thread = times(safe_div(c[2], c[0]), 100);
  // With a second thread sharing the core, retiring is measured over 3 slots, else over 6.
  double slots = above_zero(other_thread) ? 3 : 6;
  cell retired = times(divided(safe_div(c[4], c[0]), slots), 100);
  // Backend has no event of its own: it is what the other shares leave of 100, and it is not
  // clamped at 0.
  cell backend = minus(minus(minus(minus(whole{100}, frontend), bad_speculation), retired), other_thread);
  add(row, std::move(retired), std::move(bad_speculation), std::move(frontend), std::move(backend),
      std::move(other_thread));
}

// ---- Fabric tools: one option each ----
constexpr sv di_option[] = {"-di"};
// One-element arrays rather than plain strings, because the table keeps events as spans, which
// need storage that outlives them.
constexpr sv do_option[] = {"-do"};
constexpr sv cm_option[] = {"-cm"};
constexpr sv iom_option[] = {"-iom"};
constexpr sv skt_in_option[] = {"-skt_in"};
constexpr sv skt_out_option[] = {"-skt_out"};
constexpr sv cs0_option[] = {"-cs0"}, cs1_option[] = {"-cs1"}, cs2_option[] = {"-cs2"}, cs3_option[] = {"-cs3"};
constexpr sv ccm0_option[] = {"-ccm0"}, ccm1_option[] = {"-ccm1"}, ccm2_option[] = {"-ccm2"}, ccm3_option[] = {"-ccm3"};
constexpr sv iom0_option[] = {"-iom0"}, iom1_option[] = {"-iom1"}, iom2_option[] = {"-iom2"}, iom3_option[] = {"-iom3"};

constexpr sv logical_cpus = "logical-cpus";
constexpr sv on_cpu_time = "OnCpuTime";

// The bits of metric_def::unit_values for the values at these positions.
constexpr std::uint32_t units(std::initializer_list<unsigned> values) {
  // Positions become bits: 0, 2, 3 and 5 give 1 + 4 + 8 + 32 = 45. A position must be below 32,
  // the width of the result.
  std::uint32_t bits = 0;
  for (unsigned v : values) bits |= 1u << v;
  return bits;
}

// The positions in unit_values refer to headers, not events: ipc marks 1, its retired-insn column.
constexpr metric_def row_metric(sv name, child_kind kind, std::span<const sv> events, metric_formula formula,
                                std::uint32_t unit_values, std::span<const sv> headers,
                                std::span<const scrape_value> scrape_values, sv count_header = logical_cpus,
                                sv task_time_header = on_cpu_time) {
  return {name,        kind,    events,       metric_output::row, formula,
          unit_values, headers, count_header, task_time_header,   scrape_values};
}

// The formula, headers and scrape values stay at their defaults, which have to be empty:
// consistent accepts none of them on a metric that is not a row.
constexpr metric_def fabric_metric(sv name, std::span<const sv> option) {
  return {name, child_kind::df, option, metric_output::relayed};
}

// The core child's metrics, the L3 child's, the software child's, then the fabric tools'.
constexpr metric_def table[] = {
    row_metric("ipc", child_kind::cpu, ipc_events, ipc_formula, units({1}), ipc_headers, ipc_values),
    row_metric("fp", child_kind::cpu, fp_events, fp_formula, units({}), fp_headers, fp_values),
    row_metric("l1", child_kind::cpu, l1_events, cache_formula, units({0, 2, 3, 5}), l1_headers, l1_values),
    row_metric("l2", child_kind::cpu, l2_events, cache_formula, units({0, 2, 3, 5}), l2_headers, l2_values),
    // The L3 child counts per L3 instance, and in task mode for the whole wall-clock time.
    row_metric("l3", child_kind::l3, l3_events, l3_formula, units({0}), l3_headers, l3_values, "l3-instances",
               "WallClkTime"),
    row_metric("tlb", child_kind::cpu, tlb_events, tlb_formula, units({}), tlb_headers, tlb_values),
    row_metric("topdown", child_kind::cpu, topdown_events_list, topdown_formula, units({}), topdown_headers,
               topdown_values),
    {"topdown-details", child_kind::cpu, topdown_events::topdown_details, metric_output::tree},
    row_metric("sw-event", child_kind::sw, sw_event_events, sw_event_formula, units({0, 1, 2, 3}), sw_event_headers,
               sw_event_values),
    fabric_metric("di", di_option),
    fabric_metric("do", do_option),
    fabric_metric("cm", cm_option),
    fabric_metric("iom", iom_option),
    fabric_metric("skt-in", skt_in_option),
    fabric_metric("skt-out", skt_out_option),
    fabric_metric("cs0-lat", cs0_option),
    fabric_metric("cs1-lat", cs1_option),
    fabric_metric("cs2-lat", cs2_option),
    fabric_metric("cs3-lat", cs3_option),
    fabric_metric("ccm0-lat", ccm0_option),
    fabric_metric("ccm1-lat", ccm1_option),
    fabric_metric("ccm2-lat", ccm2_option),
    fabric_metric("ccm3-lat", ccm3_option),
    fabric_metric("iom0-lat", iom0_option),
    fabric_metric("iom1-lat", iom1_option),
    fabric_metric("iom2-lat", iom2_option),
    fabric_metric("iom3-lat", iom3_option),
};

// The shift tests that no unit position lies past the last header: ipc has four headers and unit
// bits 2, and 2 >> 4 is 0, while a stray position 4 would leave 16 >> 4 = 1. Relayed output and
// the fabric kind must occur together, so a tree metric cannot belong to a fabric tool.
constexpr bool consistent(const metric_def& m) {
  bool rows = m.output == metric_output::row;
  return (m.formula != nullptr) == rows && m.value_headers.empty() != rows && !m.events.empty() &&
         m.unit_values >> m.value_headers.size() == 0 && m.scrape_values.size() == m.value_headers.size() &&
         (m.output == metric_output::relayed) == (m.kind == child_kind::df);
}

constexpr bool all_consistent() {
  for (const auto& m : table)
    if (!consistent(m)) return false;
  return true;
}
// Evaluated while compiling, so an inconsistent table entry stops the build.
static_assert(
    all_consistent(),
    "a row metric needs a formula and headers, its unit values among them, and only fabric metrics are relayed");

}  // namespace

std::span<const metric_def> metric_table() { return table; }

// Matches the exact name and returns null for an unknown one. The pointer leads into static
// storage, which metric_header relies on.
const metric_def* find_metric(std::string_view name) {
  for (const auto& m : table)
    if (m.name == name) return &m;
  return nullptr;
}

// metric must be an element of the table itself, as metric_table or find_metric supply it, because
// its address is turned into an index; a copy of an entry would give a meaningless one. The
// returned reference stays valid, as the headers are static.
const std::vector<std::string>& metric_header(const metric_def& metric, collection_mode mode) {
  // Per metric, the system mode header and the task mode header.
  using header = std::vector<std::string>;
  // Built at the first call and only read afterwards; the language ensures that concurrent first
  // calls initialise a local static once.
  static const auto headers = [] {
    std::array<std::array<header, 2>, std::size(table)> built;
    for (size_t i = 0; i < std::size(table); ++i) {
      const metric_def& m = table[i];
      // Other metrics keep two empty headers, so the indices still match the table's.
      if (m.output != metric_output::row) continue;
      // Counted from 0, the values start at column 3 in system mode and at column 1 in task mode:
      // ipc begins Time, Level, logical-cpus, cpu-freq(GHz) in one and OnCpuTime, cpu-freq(GHz) in
      // the other.
      header system{"Time", "Level", std::string(m.count_header)};
      header task{std::string(m.task_time_header)};
      for (sv h : m.value_headers) {
        system.emplace_back(h);
        task.emplace_back(h);
      }
      built[i] = {std::move(system), std::move(task)};
    }
    return built;
  }();
  return headers[static_cast<size_t>(&metric - table)][mode == collection_mode::task ? 1 : 0];
}

double scrape_value::scaled(double row_value) const {
  // Powers of ten up to 10^22 are exact, so a value is rounded once, as its quotient or
  // product: a percentage of 1.5 is exactly the ratio 0.015 a reader computes.
  double factor = 1;
  for (int i = 0; i < (power_of_ten < 0 ? -power_of_ten : power_of_ten); ++i) factor *= 10;
  // A negative exponent divides by 100 instead of multiplying by 0.01, which has no exact double
  // and would add a second rounding. With exponent 0 the factor is 1 and the value is unchanged.
  return power_of_ten < 0 ? row_value / factor : row_value * factor;
}

// The counter page_faults becomes kavel_page_faults_total, while the gauge fp_ratio becomes
// kavel_fp_ratio.
std::string scrape_family(const scrape_value& value) {
  std::string family = "kavel_";
  family += value.name;
  if (value.type == scrape_type::counter) family += "_total";
  return family;
}

// B/s is spelled out before the conversion so that the unit reaches the key as words:
// l1-icache-bandwidth(B/s) is handed to snake_case as l1-icache-bandwidth( bytes per second).
std::string column_key(std::string_view header) {
  std::string text(header);
  for (size_t at = text.find("B/s"); at != std::string::npos; at = text.find("B/s", at))
    text.replace(at, 3, " bytes per second");
  return support::snake_case(text);
}

// Returns false and leaves out untouched for text, for a value that is not finite and for anything
// up to 9999, negative numbers included. Above that it appends a shortened form, 10000 as 10 K.
bool append_unit_text(std::string& out, const cell& value) {
  if (support::is_text(value)) return false;
  double v = support::as_double(value);
  if (!std::isfinite(v) || v <= 9999) return false;
  // The truncated quotient is printed as the exact decimal of its double, without going
  // through an integer type, so no size of count can overflow; a row holds several of these
  // and a large host prints hundreds of rows per interval, so no formatting machinery.
  auto text = [&](double q, char suffix) {
    char buf[400];  // the largest double has 309 digits
    // Two bytes are held back for the blank and the suffix. trunc comes first because to_chars
    // would round, printing 9999.999 as 10000.
    auto end = std::to_chars(buf, buf + sizeof buf - 2, std::trunc(q), std::chars_format::fixed, 0).ptr;
    *end++ = ' ';
    *end++ = suffix;
    out.append(buf, end);
    return true;
  };
  // Each limit keeps the quotient to at most four digits: 9999999 gives 9999 K and 10000000 gives
  // 10 M. T is the last suffix, so its quotient can grow longer.
  if (v <= 9999999) return text(v / 1000, 'K');
  if (v <= 9999999999.0) return text(v / 1000000, 'M');
  if (v <= 9999999999999.0) return text(v / 1000000000, 'G');
  return text(v / 1000000000 / 1000, 'T');
}

// Without a suffix the original cell comes back with its kind, so a whole 500 stays a whole
// number, while 12345678 becomes the text 12 M.
cell unit_format(const cell& value) {
  std::string text;
  if (append_unit_text(text, value)) return text;
  return value;
}

}  // namespace pmustat
