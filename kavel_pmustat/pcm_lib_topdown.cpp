/*
 * Turns one sample's event counts into four sections of labelled nodes, then lays them out as text
 * or CSV, or names them by path. Event names become list positions while compiling, and one length
 * check per sample covers the reads that follow. The sections are computed in a fixed order
 * because later ones reuse earlier results: dispatch totals and the front-end flush feed bad
 * speculation, and the back-end share is what the other three leave of 100. Paths find a node's
 * parents from order and level, so the order of entries within a section matters.
 */
#include "kavel_pmustat/pcm_lib_topdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "kavel_pmustat/topdown_events.h"
#include "support/csv_writer.h"
#include "support/division.h"
#include "support/number_format.h"
#include "support/strings.h"

namespace pmustat {

namespace {

using support::ratio_or_zero;

// Slots the core can dispatch per cycle.
constexpr double width = 6;

// Width of the text form's first column, indentation included; the header and the nodes both pad
// to it, so they stay aligned.
constexpr int label_column = 50;

// The position of an event name in the list, found while compiling: the tree reads some 150
// counts per sample, and a search of the list for each would cost more than the arithmetic.
struct event_position {
  size_t at;
  // A name missing from the list yields the list's size, and the throw then makes the constant
  // expression invalid: a wrong event stops the build instead of reading past the counts.
  consteval event_position(std::string_view event) : at(topdown_events::topdown_position(event)) {
    if (at == topdown_events::topdown_details.size()) throw "not a topdown-details event";
  }
};

// The count of an event name in one sample. A name whose text stands twice in the list reads
// the later position.
class sample_counts {
 public:
  // Checking the length once here keeps each later indexed read in range, since an event_position
  // is below the list's size. The span is not owned, so the counts must outlive this object.
  explicit sample_counts(std::span<const double> counts) : counts_(counts) {
    const size_t needed = topdown_events::topdown_details.size();
    if (counts.size() < needed)
      throw std::invalid_argument(
          fmt::format("topdown-details needs {} counts, the sample has {}", needed, counts.size()));
  }

  double operator()(event_position event) const { return counts_[event.at]; }

 private:
  std::span<const double> counts_;
};

// The reads that the duplicated texts redirect.
static_assert(topdown_events::topdown_position(topdown_events::decoder_stall) == 72);
// These pins break the build when an edit to the event list moves a position, which would
// otherwise silently change the count a formula reads.
static_assert(topdown_events::topdown_position(topdown_events::ic_dq_stall) == 85);
static_assert(topdown_events::topdown_position(topdown_events::core_dynamic_restriction_0) == 75);

// `value` is already scaled to 0..100; the flag only affects how it prints. `label` is kept as a
// view, so pass a literal or other text that outlives the tree.
topdown_node percent(int level, std::string_view label, double value) { return {level, label, value, true}; }

topdown_node absolute(int level, std::string_view label, double value) { return {level, label, value, false}; }

}  // namespace

void topdown_tree_into(std::span<const double> counts, std::vector<topdown_section>& tree) {
  using namespace topdown_events;
  // Constructed before the tree is touched, so a sample that is too short throws and leaves the
  // caller's tree as it was.
  const sample_counts n(counts);
  // Each section is assigned in place, so a tree that is reused keeps its storage.
  tree.resize(4);

  // Retired work. Operations run left to right as the formulas are written, so that the
  // printed values round the same way on every build.
  const double Retire_Bound = ratio_or_zero(n(retired_uops), n(total_cycles)) / width * 100;
  const double Microcode = ratio_or_zero(n(retired_microcoded_ops), n(retired_uops)) * 100;
  // Common divisor of the instruction classes below: retired instructions without the microcoded
  // ones.
  const double plain_ins = n(retired_ins) - n(retired_microcoded_ins);
  const double Conditional_Branch = ratio_or_zero(n(retired_cond_ins), plain_ins) * 100;
  // A level 3 node is a share of its level 2 parent, so the divisor here is the conditional
  // branches and not `plain_ins`. With 200 conditional branches, 50 of them fused, this gives 25.
  const double Fused_Branch = ratio_or_zero(n(fuse_branch_ins), n(retired_cond_ins)) * 100;
  const double UnConditional_Branch = ratio_or_zero(n(retired_uncond_ins), plain_ins) * 100;
  const double Far_Control_Transfers = ratio_or_zero(n(far_ctrl_ins), n(retired_uncond_ins)) * 100;
  const double Near_Return = ratio_or_zero(n(near_return_ins), n(retired_uncond_ins)) * 100;
  const double Multiply =
      ratio_or_zero(n(small_single_multiply) + n(small_double_multiply) + n(single_multiply) + n(double_multiply),
                    plain_ins) *
      100;
  const double Divide = ratio_or_zero(n(div_op_count), plain_ins) * 100;
  const double FP = ratio_or_zero(n(fpu_pipe_assignment), n(retired_uops)) * 100;
  const double x87 = ratio_or_zero(n(retired_x87_ops), n(fpu_pipe_assignment)) * 100;
  const double sse = ratio_or_zero(n(retired_sse_ops), n(fpu_pipe_assignment)) * 100;
  // The "Other" and "Non-" entries are what their siblings leave of 100, unclamped, so they go
  // negative if the measured shares exceed 100. Level 1 holds two independent splits of the same
  // retired uops, Microcode with Non-Microcode and FP with Non-FP, so its four values add up to
  // 200.
  tree[0].assign({
      percent(0, "Retired", Retire_Bound),
      percent(1, "Microcode", Microcode),
      percent(1, "Non-Microcode", 100 - Microcode),
      percent(2, "Conditional Branch(Instruction)", Conditional_Branch),
      percent(3, "Fused Branch", Fused_Branch),
      percent(3, "Non-Fused Branch", 100 - Fused_Branch),
      percent(2, "Un-Conditional Branch(Instruction)", UnConditional_Branch),
      percent(3, "Far Control Transfers", Far_Control_Transfers),
      percent(3, "Near Return", Near_Return),
      percent(3, "Other", 100 - Far_Control_Transfers - Near_Return),
      percent(2, "Multiply(Instruction)", Multiply),
      percent(2, "Divide(Instruction)", Divide),
      percent(2, "Other(Instruction)", 100 - Conditional_Branch - UnConditional_Branch - Multiply - Divide),
      percent(1, "FP", FP),
      percent(2, "x87 ops", x87),
      percent(2, "SSE ops", sse),
      percent(2, "Other ops", 100 - x87 - sse),
      percent(1, "Non-FP", 100 - FP),
  });

  // Front end. cops_dispatch_0 takes part in none of the sums.
  const double c6 = n(cops_dispatch_6), c5 = n(cops_dispatch_5), c4 = n(cops_dispatch_4), c3 = n(cops_dispatch_3),
               c2 = n(cops_dispatch_2), c1 = n(cops_dispatch_1);
  // Each counter is weighted by the number in its name: c6 = 10, c4 = 5 and c1 = 2 give 60 + 20 +
  // 2 = 82.
  const double dispatch_cops = c6 * 6 + c5 * 5 + c4 * 4 + c3 * 3 + c2 * 2 + c1;
  // Decoded uops beyond those dispatched count as flushed; the floor keeps the result from going
  // negative when dispatch exceeds decode.
  const double frontend_flush_ops = std::max(0.0, n(decode_uops) - dispatch_cops);
  // Weights each group's ops by the slots it leaves unused, 6 minus its size, so c6 adds nothing.
  // With c4 = 10 and c2 = 10 this is 80 + 80 = 160; `dispatch_num_1` is 60, so the average is
  // about 2.67 unused slots.
  const double statistic_dispatch_cops = c5 * 5 * 1 + c4 * 4 * 2 + c3 * 3 * 3 + c2 * 2 * 4 + c1 * 1 * 5;
  const double dispatch_num_1 = c5 * 5 + c4 * 4 + c3 * 3 + c2 * 2 + c1 * 1;
  // Takes the larger of the two event counts, whereas the dynamic restriction below adds its two.
  const double statistic_restriction = ratio_or_zero(statistic_dispatch_cops, dispatch_num_1) *
                                       std::max(n(statistic_restriction_0), n(statistic_restriction_1));
  // Weights each group's ops by the group size, so dividing by `dispatch_num_0` gives an average
  // width per op. With c6 = 10 and c2 = 10 that is (360 + 40) / 80 = 5.
  const double dynamic_dispatch_cops = c6 * 6 * 6 + c5 * 5 * 5 + c4 * 4 * 4 + c3 * 3 * 3 + c2 * 2 * 2 + c1;
  const double dispatch_num_0 = c6 * 6 + c5 * 5 + c4 * 4 + c3 * 3 + c2 * 2 + c1 * 1;
  const double dynamic_restriction =
      ratio_or_zero(dynamic_dispatch_cops, dispatch_num_0) * (n(dynamic_restriction_0) + n(dynamic_restriction_1));
  // Starts from all slots, cycles times `width`, and removes what is accounted for elsewhere. For
  // 1000 cycles, 3000 dispatched, 200 flushed and restrictions of 400 and 800, 6000 - 4400 leaves
  // 1600. Flushed ops are taken out because they are charged to bad speculation.
  const double front_end_stall_exclude_flush = std::max(
      0.0, n(total_cycles) * width - dispatch_cops - frontend_flush_ops - statistic_restriction - dynamic_restriction);
  // Compares 8 uops per entry hit with what was delivered: 100 hits and 650 uops leave 150.
  const double oc_overfill = std::max(0.0, 8 * n(oc_entry_hits) - n(uops_from_opcache));
  const double oc_stall = n(oc_fetch_stall) * 6 + oc_overfill;
  // The floor applies to the difference before it is scaled by 6.
  const double decoder = std::max(0.0, n(decoder_stall) - n(oc_entry_hits)) * 6;
  // Sum of the decoder, ops cache and switch parts, and the divisor for all three, so those level
  // 1 shares add up to 100 when the sum is positive.
  const double decoder_oc_stall = decoder + oc_stall + n(oc_ic_switch) * 8;
  const double avg_op_length = ratio_or_zero(n(uops_from_opcache) * n(oc_ops), n(oc_entry_hits)) -
                               ratio_or_zero(n(oc_ucode_ops) * 4, n(oc_ops) - n(oc_ucode_ops));
  const double microcode_stall = n(oc_ucode_ops) * 4;
  const double non_microcode_stall = avg_op_length * (n(oc_ops) - n(oc_ucode_ops));
  // Turns slots into a percentage of all slots: 1600 slots over 1000 cycles is 1600 / 1000 / 6 *
  // 100, about 26.67.
  const double Frontend_Bound = ratio_or_zero(front_end_stall_exclude_flush, n(total_cycles)) / width * 100;
  // Divisor for both "Decoupling Queue" and "ICache". With `ic_stall` 500, `ic_bp_stall` 100 and
  // `ic_dq_stall` 100 it is 400, and the two shares are 25 and 75.
  const double ic_miss_stall = n(ic_stall) - n(ic_bp_stall);
  const double bp_itlb_stall = n(itlb_reload_stall) + n(bp_stall);
  const double opcache_stall = microcode_stall + non_microcode_stall;
  // The "(For Reference)" entries each have a divisor of their own, so they do not add up with
  // their siblings. Two of them are plain quotients and print without a percent sign.
  tree[1].assign({
      percent(0, "Frontend Bound", Frontend_Bound),
      percent(1, "Decoder", ratio_or_zero(decoder, decoder_oc_stall) * 100),
      percent(2, "Decoupling Queue", ratio_or_zero(n(ic_dq_stall), ic_miss_stall) * 100),
      percent(3, "Branch Predictor", ratio_or_zero(n(bp_stall), bp_itlb_stall) * 100),
      percent(3, "ITLB", ratio_or_zero(n(itlb_reload_stall), bp_itlb_stall) * 100),
      percent(2, "ICache", ratio_or_zero(n(ic_stall) - n(ic_bp_stall) - n(ic_dq_stall), ic_miss_stall) * 100),
      percent(3, "L1 ICache Miss(For Reference)",
              ratio_or_zero(n(ic_l2_fill_request), n(instruction_cache_fetch)) * 100),
      absolute(3, "IC MAB Latency(For Reference)", ratio_or_zero(n(ic_mab_wait), n(ic_mab_request))),
      percent(4, "Delay Fill Request(For Reference)",
              ratio_or_zero(n(mab_delay_fill_request), n(ic_mab_request)) * 100),
      percent(4, "L2 ICache Miss(For Reference)",
              ratio_or_zero(n(l2_ic_fill_miss), n(l2_ic_fill_miss) + n(l2_ic_fill_hit)) * 100),
      absolute(4, "MIB Fill Delay(For Reference)", ratio_or_zero(n(l2_mib_ic_cycle), n(l2_mib_ic_request))),
      percent(3, "IC BP Miss(For Reference)",
              ratio_or_zero(n(ic_mab_request) - n(ic_l2_fill_request), n(ic_mab_request)) * 100),
      percent(1, "Ops Cache", ratio_or_zero(oc_stall, decoder_oc_stall) * 100),
      percent(2, "Fetch Stall", ratio_or_zero(n(oc_fetch_stall) * 6, oc_stall) * 100),
      percent(2, "Cache Occupy", ratio_or_zero(oc_overfill, oc_stall) * 100),
      percent(3, "Microcode", ratio_or_zero(microcode_stall, opcache_stall) * 100),
      percent(3, "Non-Microcode", ratio_or_zero(non_microcode_stall, opcache_stall) * 100),
      percent(1, "IC/OC Switch", ratio_or_zero(n(oc_ic_switch) * 8, decoder_oc_stall) * 100),
  });

  // Bad speculation.
  const double backend_flush_ops = std::max(0.0, dispatch_cops - n(retired_uops));
  // Adds the ops lost before dispatch to those dispatched but not retired; each part is floored at
  // zero, so neither can offset the other.
  const double badspec_ops = frontend_flush_ops + backend_flush_ops;
  const double badspec = ratio_or_zero(badspec_ops, n(total_cycles)) / width * 100;
  tree[2].assign({
      percent(0, "Bad Speculation", badspec),
      percent(1, "Frontend Flush", ratio_or_zero(frontend_flush_ops, badspec_ops) * 100),
      percent(1, "Backend Flush", ratio_or_zero(backend_flush_ops, badspec_ops) * 100),
  });

  // Back end.
  const double statistic_share = ratio_or_zero(statistic_dispatch_cops, dispatch_num_1);
  // Same quotient as in the front-end section, here applied to the back end's own events.
  const double dynamic_share = ratio_or_zero(dynamic_dispatch_cops, dispatch_num_0);
  const double core_statistic_restriction = statistic_share * n(core_statistic_restriction_0) / 2;
  const double memory_statistic_restriction = statistic_share * n(memory_statistic_restriction_0) / 2;
  const double backend_statistic_restriction = core_statistic_restriction + memory_statistic_restriction;
  const double core_dynamic_restriction =
      dynamic_share * (n(core_dynamic_restriction_0) + n(core_dynamic_restriction_1));
  const double memory_dynamic_restriction = dynamic_share * n(memory_dynamic_restriction_1);
  const double backend_dynamic_restriction = core_dynamic_restriction + memory_dynamic_restriction;
  // A fraction from 0 to 1 rather than a percentage, because the latency estimates below use it
  // and its complement as factors.
  const double l1_dcache_miss_rate = ratio_or_zero(n(l1d_miss), n(l1d_access));
  const double l2_dcache_miss_rate = ratio_or_zero(n(l2d_miss), n(l2d_access));
  // Estimates cycles by splitting load and store dispatches by miss rate. With 1000 dispatches, an
  // L1 miss rate of 0.1 and 20 `l2_dtlb_hit`, the first two terms are 900 + 140 = 1040.
  const double l1_latency_cycles = n(dispatch_load_store) * (1 - l1_dcache_miss_rate) * 1 + n(l2_dtlb_hit) * 7 +
                                   n(table_walk_latency) + n(mab_full_stall);
  // Only L1 misses that hit in L2 are weighted: 1000 dispatches with miss rates 0.1 and 0.2 give
  // 1000 * 0.1 * 0.8 * 10 = 800 before the stall counts are added.
  const double l2_latency_cycles = n(dispatch_load_store) * l1_dcache_miss_rate * (1 - l2_dcache_miss_rate) * 10 +
                                   n(l2_td_stall) + n(l2_rs_stall) + n(l2_quiesce_stall);
  const double l3_latency_cycles = n(l2_fill_latency) * 4;
  const double latency_sum = l1_latency_cycles + l2_latency_cycles + l3_latency_cycles;
  // Kept as raw counts, without `dynamic_share`, because the stall events divided by it are raw
  // too.
  const double core_dynamic_restriction_stall = n(core_dynamic_restriction_0) + n(core_dynamic_restriction_1);
  // Equals `memory_restriction` plus `core_restriction`, apart from rounding, which is why "Memory
  // Bound" and "Core Bound" split 100 between them.
  const double backend_restriction = backend_statistic_restriction + backend_dynamic_restriction;
  const double memory_restriction = memory_statistic_restriction + memory_dynamic_restriction;
  const double core_restriction = core_statistic_restriction + core_dynamic_restriction;
  auto of_core_dynamic = [&](double stall) { return ratio_or_zero(stall, core_dynamic_restriction_stall) * 100; };
  // The first entry is a remainder, so the level 0 values of the four sections add up to 100. It
  // is not clamped: an overestimate in the other three shows up here as a low or negative value.
  tree[3].assign({
      percent(0, "Backend Bound", 100 - Retire_Bound - Frontend_Bound - badspec),
      percent(1, "Memory Bound", ratio_or_zero(memory_restriction, backend_restriction) * 100),
      percent(2, "Memory Width", ratio_or_zero(memory_statistic_restriction, memory_restriction) * 100),
      percent(2, "Memory Latency", ratio_or_zero(memory_dynamic_restriction, memory_restriction) * 100),
      percent(3, "L1 Latency", ratio_or_zero(l1_latency_cycles, latency_sum) * 100),
      percent(3, "L2 Latency", ratio_or_zero(l2_latency_cycles, latency_sum) * 100),
      percent(3, "L3 Latency", ratio_or_zero(l3_latency_cycles, latency_sum) * 100),
      percent(1, "Core Bound", ratio_or_zero(core_restriction, backend_restriction) * 100),
      percent(2, "Core Statistic", ratio_or_zero(core_statistic_restriction, core_restriction) * 100),
      percent(2, "Core Dynamic", ratio_or_zero(core_dynamic_restriction, core_restriction) * 100),
      percent(3, "Arithmetic Logic Unit(ALU)", of_core_dynamic(n(alu_stall))),
      percent(3, "ALU Scheduling Queue", of_core_dynamic(n(alsq_stall))),
      percent(3, "Address Generation Scheduling Queue", of_core_dynamic(n(agsq_stall))),
      percent(3, "Retire", of_core_dynamic(n(retire_stall))),
      percent(3, "Physical Register Files", of_core_dynamic(n(prf_stall))),
      percent(3, "Branch Queue", of_core_dynamic(n(bbq_stall))),
      percent(3, "Float Point", of_core_dynamic(n(fp_dynamic_stall))),
  });
}

namespace {

void append_header(std::string& out, bool csv) {
  if (csv) {
    out += "Level;Metric;Value\r\n";
    return;
  }
  out += "Metric";
  // Subtracts the 6 characters of "Metric"; the rule line likewise fills its 35 dashes up to the
  // same column.
  out.append(label_column - 6, ' ');
  out += "Value\n";
  out.append(35, '-');
  out.append(label_column - 35, ' ');
  out.append(10, '-');
  out += '\n';
}

// One node, laid out in place: a tree is 56 of these per CPU and interval.
void append_node(std::string& out, std::string_view label, double value, int level, bool csv, bool absolute) {
  if (csv) {
    // Labels holding a separator, quote or line break go through the CSV writer; the others are
    // appended directly, which avoids building temporary cells for each node.
    if (label.find_first_of(";\"\r\n") != std::string_view::npos) {
      std::string shown = support::fixed2(value) + (absolute ? "" : "%");
      support::append_csv_row(out, {support::whole{level + 1}, std::string(label), shown});
      return;
    }
    out += std::to_string(level + 1);
    out += ';';
    out += label;
    out += ';';
  } else {
    // `out` may already hold earlier text, so the line's width is measured from here.
    size_t start = out.size();
    out.append(static_cast<size_t>(4 * level), ' ');
    out += label;
    size_t used = out.size() - start;
    // The test also prevents the unsigned subtraction from wrapping. "Delay Fill Request(For
    // Reference)" at level 4 takes 16 + 33 = 49 characters and so gets one space.
    if (used < static_cast<size_t>(label_column)) out.append(label_column - used, ' ');
  }
  support::append_fixed2(out, value);
  if (!absolute) out += '%';
  out += csv ? "\r\n" : "\n";
}

void append_tree(std::string& out, const std::vector<topdown_section>& tree, bool csv) {
  append_header(out, csv);
  for (const auto& section : tree) {
    // The flag is inverted on the way: nodes store `is_percent`, while append_node takes
    // `absolute`.
    for (const auto& node : section) append_node(out, node.label, node.value, node.level, csv, !node.is_percent);
    out += "\n\n";
  }
}

}  // namespace

void append_topdown_tree(std::string& out, const std::vector<topdown_section>& tree, bool csv) {
  append_tree(out, tree, csv);
}

// The result has the tree's shape, so paths[s][i] names node i of section s.
std::vector<std::vector<std::string>> topdown_node_paths(const std::vector<topdown_section>& tree) {
  std::vector<std::vector<std::string>> paths;
  for (const auto& section : tree) {
    std::vector<std::string> names;  // the labels of the node's parents and its own
    std::vector<std::string> section_paths;
    for (const auto& node : section) {
      // Cuts the stack back to the node's ancestors before its own name is pushed: "Core Bound" at
      // level 1 drops "memory_bound" and what lay below it but keeps "backend_bound". This needs
      // parents listed before children and no skipped level, since growing the vector would insert
      // empty names.
      names.resize(static_cast<size_t>(node.level));
      names.push_back(support::snake_case(node.label));
      section_paths.push_back(support::join(names, "."));
    }
    paths.push_back(std::move(section_paths));
  }
  return paths;
}

}  // namespace pmustat
