// The 101 events of "topdown-details" in the order the core child counts them. The pipeline
// breakdown tree reads its counts by these names.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace pmustat::topdown_events {

// Each constant is an event in perf's syntax and also the key that topdown_position looks up,
// compared character by character. Two spellings of one number are therefore different keys: 0x3
// and 0x03 do not match. The views refer to string literals, so they stay valid for the whole run.
inline constexpr std::string_view retired_uops = "cpu/event=0xc1/";
inline constexpr std::string_view total_cycles = "cpu/event=0x76/";
inline constexpr std::string_view retired_microcoded_ops = "cpu/event=0x1c2/";
inline constexpr std::string_view retired_ins = "cpu/event=0xc0/";
inline constexpr std::string_view retired_microcoded_ins = "cpu/event=0x1c1/";
inline constexpr std::string_view retired_cond_ins = "cpu/event=0xd1/";
inline constexpr std::string_view retired_uncond_ins = "cpu/event=0x1c9/";
inline constexpr std::string_view small_single_multiply = "cpu/event=0x1cb/";
inline constexpr std::string_view small_double_multiply = "cpu/event=0x1cc/";
inline constexpr std::string_view single_multiply = "cpu/event=0x1cd/";
inline constexpr std::string_view double_multiply = "cpu/event=0x1ce/";
// The leading zero of 0x0d4 belongs to the key: a lookup of the same event written with 0xd4 finds
// nothing.
inline constexpr std::string_view div_op_count = "cpu/event=0x0d4/";
inline constexpr std::string_view fuse_branch_ins = "cpu/event=0x1d0/";
inline constexpr std::string_view far_ctrl_ins = "cpu/event=0xc6/";
inline constexpr std::string_view near_return_ins = "cpu/event=0xc8/";
inline constexpr std::string_view fpu_pipe_assignment = "cpu/event=0x0,umask=0x3/";
inline constexpr std::string_view retired_x87_ops = "cpu/event=0x2,umask=0x7/";
inline constexpr std::string_view retired_sse_ops = "cpu/event=0x0a,umask=0xff/";
// From here to cops_dispatch_0 each mask is the single bit 1 << n for the number n in the name: 6
// gives 0x40, 3 gives 0x8 and 0 gives 0x1. No two share a bit.
inline constexpr std::string_view cops_dispatch_6 = "cpu/event=0xb4,umask=0x40/";
inline constexpr std::string_view cops_dispatch_5 = "cpu/event=0xb4,umask=0x20/";
inline constexpr std::string_view cops_dispatch_4 = "cpu/event=0xb4,umask=0x10/";
inline constexpr std::string_view cops_dispatch_3 = "cpu/event=0xb4,umask=0x8/";
inline constexpr std::string_view cops_dispatch_2 = "cpu/event=0xb4,umask=0x4/";
inline constexpr std::string_view cops_dispatch_1 = "cpu/event=0xb4,umask=0x2/";
inline constexpr std::string_view cops_dispatch_0 = "cpu/event=0xb4,umask=0x1/";
inline constexpr std::string_view div_busy_cycle = "cpu/event=0xd3/";
// The five masks of event 0xac from here to x87_mmx_stall are one bit each, 0x10 down to 0x1.
// Together they make 0x1f, the mask of core_statistic_restriction_1.
inline constexpr std::string_view idq_stall = "cpu/event=0xac,umask=0x10/";
inline constexpr std::string_view bpw_stall = "cpu/event=0xac,umask=0x8/";
inline constexpr std::string_view cti_stall = "cpu/event=0xac,umask=0x4/";
inline constexpr std::string_view fp_stall = "cpu/event=0xac,umask=0x2/";
inline constexpr std::string_view x87_mmx_stall = "cpu/event=0xac,umask=0x1/";
inline constexpr std::string_view int_stall = "cpu/event=0xad,umask=0x10/";
inline constexpr std::string_view load_stall = "cpu/event=0xad,umask=0x8/";
inline constexpr std::string_view store_stall = "cpu/event=0xad,umask=0x4/";
// 0x73 is 0x40 + 0x20 + 0x10 + 0x2 + 0x1. The first four bits also stand alone, as
// unconditional_branch_stall, taken_branch_stall, int_stall and slot_stall; 0x1 has no constant of
// its own.
inline constexpr std::string_view core_statistic_restriction_0 = "cpu/event=0xad,umask=0x73/";
// statistic_restriction_1 has the same text, so looking up either name gives position 73, not this
// entry's own position 35.
inline constexpr std::string_view core_statistic_restriction_1 = "cpu/event=0xac,umask=0x1f/";
// 0x8 + 0x4, the bits of load_stall and store_stall. It shares no bit with the 0x73 of
// core_statistic_restriction_0, and the two together give 0x7f, the mask of
// statistic_restriction_0. A bit added to one part without leaving the other would be covered by
// both.
inline constexpr std::string_view memory_statistic_restriction_0 = "cpu/event=0xad,umask=0xc/";
inline constexpr std::string_view unconditional_branch_stall = "cpu/event=0xad,umask=0x40/";
inline constexpr std::string_view taken_branch_stall = "cpu/event=0xad,umask=0x20/";
inline constexpr std::string_view slot_stall = "cpu/event=0xad,umask=0x2/";
// 0x7e is 0x40 + 0x20 + 0x10 + 0xe, the masks of retire_stall, agsq_stall, alu_stall and
// alsq_stall. dynamic_restriction_0 has the same text, so both names read position 75.
inline constexpr std::string_view core_dynamic_restriction_0 = "cpu/event=0xaf,umask=0x7e/";
// 0xf9 is the whole byte except 0x6, which memory_dynamic_restriction_1 takes. The two parts do
// not overlap and together give 0xff, the mask of dynamic_restriction_1.
inline constexpr std::string_view core_dynamic_restriction_1 = "cpu/event=0xae,umask=0xf9/";
inline constexpr std::string_view memory_dynamic_restriction_1 = "cpu/event=0xae,umask=0x6/";
inline constexpr std::string_view prf_stall = "cpu/event=0xae,umask=0x1/";
inline constexpr std::string_view bbq_stall = "cpu/event=0xae,umask=0x10/";
// 0x40 + 0x20, so it already covers fp_sched_stall and fp_reg_stall; adding those two to it would
// count them twice.
inline constexpr std::string_view fp_dynamic_stall = "cpu/event=0xae,umask=0x60/";
inline constexpr std::string_view fp_sched_stall = "cpu/event=0xae,umask=0x40/";
inline constexpr std::string_view fp_reg_stall = "cpu/event=0xae,umask=0x20/";
inline constexpr std::string_view alu_stall = "cpu/event=0xaf,umask=0x10/";
inline constexpr std::string_view agsq_stall = "cpu/event=0xaf,umask=0x20/";
inline constexpr std::string_view retire_stall = "cpu/event=0xaf,umask=0x40/";
inline constexpr std::string_view alsq_stall = "cpu/event=0xaf,umask=0xe/";
inline constexpr std::string_view alsq_0_3_stall = "cpu/event=0xaf,umask=0x8/";
inline constexpr std::string_view alsq_3_stall = "cpu/event=0xaf,umask=0x4/";
inline constexpr std::string_view alsq_2_stall = "cpu/event=0xaf,umask=0x2/";
inline constexpr std::string_view alsq_1_stall = "cpu/event=0xaf,umask=0x1/";
inline constexpr std::string_view dispatch_load_store = "cpu/event=0x29,umask=0x7/";
inline constexpr std::string_view l1_dtlb_miss = "cpu/event=0x45,umask=0xff/";
// 0xf is the lower half of the 0xff in l1_dtlb_miss, so what is counted here is also part of that
// wider event.
inline constexpr std::string_view l2_dtlb_hit = "cpu/event=0x45,umask=0xf/";
inline constexpr std::string_view table_walk_latency = "cpu/event=0x4e,umask=0x5/";
inline constexpr std::string_view mab_full_stall = "cpu/event=0x53/";
inline constexpr std::string_view l2_td_stall = "cpu/event=0x69,umask=0x1/";
inline constexpr std::string_view l2_rs_stall = "cpu/event=0x6b,umask=0x4/";
inline constexpr std::string_view l2_quiesce_stall = "cpu/event=0x6c,umask=0x1/";
inline constexpr std::string_view l2_fill_latency = "cpu/event=0x62/";
inline constexpr std::string_view l1d_access = "cpu/event=0x40/";
inline constexpr std::string_view l1d_miss = "cpu/event=0x54/";
// 0xf8 includes the 0x8 of l2d_miss, so those misses are part of the accesses. The three bits it
// leaves out, 0x7, are divided between l2_ic_fill_miss (0x1) and l2_ic_fill_hit (0x6), which keeps
// the two groups apart.
inline constexpr std::string_view l2d_access = "cpu/event=0x64,umask=0xf8/";
inline constexpr std::string_view l2d_miss = "cpu/event=0x64,umask=0x8/";
inline constexpr std::string_view decoder_stall = "cpu/event=0xa7,umask=0x8/";
inline constexpr std::string_view decoder_idq_stall = "cpu/event=0xa7,umask=0x2/";
inline constexpr std::string_view decoder_eaq_stall = "cpu/event=0xa7,umask=0x4/";
inline constexpr std::string_view decoder_ibw_stall = "cpu/event=0xa7,umask=0x8/";
inline constexpr std::string_view statistic_restriction_1 = "cpu/event=0xac,umask=0x1f/";
inline constexpr std::string_view statistic_restriction_0 = "cpu/event=0xad,umask=0x7f/";
inline constexpr std::string_view dynamic_restriction_0 = "cpu/event=0xaf,umask=0x7e/";
inline constexpr std::string_view dynamic_restriction_1 = "cpu/event=0xae,umask=0xff/";
inline constexpr std::string_view oc_fetch_stall = "cpu/event=0xa0/";
inline constexpr std::string_view uops_from_decoder = "cpu/event=0xaa,umask=0x1/";
inline constexpr std::string_view uops_from_opcache = "cpu/event=0xaa,umask=0x2/";
inline constexpr std::string_view oc_ic_switch = "cpu/event=0x28a,umask=0x2/";
// The event number is that of l2_mib_ic_cycle, but without a mask the text differs, so the two are
// separate keys at positions 81 and 100.
inline constexpr std::string_view L2_MIB_Fill = "cpu/event=0x74/";
inline constexpr std::string_view ic_bp_stall = "cpu/event=0x87,umask=0x1/";
inline constexpr std::string_view ic_dq_stall = "cpu/event=0x87,umask=0x2/";
inline constexpr std::string_view ic_stall = "cpu/event=0x87,umask=0x4/";
// The text equals that of ic_dq_stall, so a lookup by either name gives position 85.
inline constexpr std::string_view dq_empty = "cpu/event=0x87,umask=0x2/";
inline constexpr std::string_view bp_stall = "cpu/event=0x90/";
inline constexpr std::string_view itlb_reload_stall = "cpu/event=0x95/";
inline constexpr std::string_view oc_entry_hits = "cpu/event=0xa1/";
inline constexpr std::string_view oc_ucode_ops = "cpu/event=0xa4/";
inline constexpr std::string_view oc_ops = "cpu/event=0xa2/";
// 0x03 joins the 0x1 of uops_from_decoder and the 0x2 of uops_from_opcache, so it covers both
// sources.
inline constexpr std::string_view decode_uops = "cpu/event=0xaa,umask=0x03/";
inline constexpr std::string_view ic_l2_fill_request = "cpu/event=0x286/";
inline constexpr std::string_view instruction_cache_fetch = "cpu/event=0x80/";
inline constexpr std::string_view ic_mab_wait = "cpu/event=0x281/";
inline constexpr std::string_view ic_mab_request = "cpu/event=0x280/";
inline constexpr std::string_view mab_delay_fill_request = "cpu/event=0x92,umask=0x7/";
inline constexpr std::string_view l2_ic_fill_miss = "cpu/event=0x64,umask=0x1/";
inline constexpr std::string_view l2_ic_fill_hit = "cpu/event=0x64,umask=0x6/";
// The capital C in 0xC0, here and in the next constant, is part of the key; 0xc0 would not match.
inline constexpr std::string_view l2_mib_ic_request = "cpu/event=0x73,umask=0xC0/";
inline constexpr std::string_view l2_mib_ic_cycle = "cpu/event=0x74,umask=0xC0/";

// A count is matched to its event by position alone, so moving an entry means the counts must
// arrive in the new order too. The size is fixed: a 102nd entry does not compile, but a removed
// one leaves an empty text at the end without an error. Four texts stand twice, at positions 35
// and 73, 40 and 75, 69 and 72, and 83 and 85.
inline constexpr std::array<std::string_view, 101> topdown_details = {
    retired_uops,
    total_cycles,
    retired_microcoded_ops,
    retired_ins,
    retired_microcoded_ins,
    retired_cond_ins,
    retired_uncond_ins,
    small_single_multiply,
    small_double_multiply,
    single_multiply,
    double_multiply,
    div_op_count,
    fuse_branch_ins,
    far_ctrl_ins,
    near_return_ins,
    fpu_pipe_assignment,
    retired_x87_ops,
    retired_sse_ops,
    cops_dispatch_6,
    cops_dispatch_5,
    cops_dispatch_4,
    cops_dispatch_3,
    cops_dispatch_2,
    cops_dispatch_1,
    cops_dispatch_0,
    div_busy_cycle,
    idq_stall,
    bpw_stall,
    cti_stall,
    fp_stall,
    x87_mmx_stall,
    int_stall,
    load_stall,
    store_stall,
    core_statistic_restriction_0,
    core_statistic_restriction_1,
    memory_statistic_restriction_0,
    unconditional_branch_stall,
    taken_branch_stall,
    slot_stall,
    core_dynamic_restriction_0,
    core_dynamic_restriction_1,
    memory_dynamic_restriction_1,
    prf_stall,
    bbq_stall,
    fp_dynamic_stall,
    fp_sched_stall,
    fp_reg_stall,
    alu_stall,
    agsq_stall,
    retire_stall,
    alsq_stall,
    alsq_0_3_stall,
    alsq_3_stall,
    alsq_2_stall,
    alsq_1_stall,
    dispatch_load_store,
    l1_dtlb_miss,
    l2_dtlb_hit,
    table_walk_latency,
    mab_full_stall,
    l2_td_stall,
    l2_rs_stall,
    l2_quiesce_stall,
    l2_fill_latency,
    l1d_access,
    l1d_miss,
    l2d_access,
    l2d_miss,
    decoder_stall,
    decoder_idq_stall,
    decoder_eaq_stall,
    decoder_ibw_stall,
    statistic_restriction_1,
    statistic_restriction_0,
    dynamic_restriction_0,
    dynamic_restriction_1,
    oc_fetch_stall,
    uops_from_decoder,
    uops_from_opcache,
    oc_ic_switch,
    L2_MIB_Fill,
    ic_bp_stall,
    ic_dq_stall,
    ic_stall,
    dq_empty,
    bp_stall,
    itlb_reload_stall,
    oc_entry_hits,
    oc_ucode_ops,
    oc_ops,
    decode_uops,
    ic_l2_fill_request,
    instruction_cache_fetch,
    ic_mab_wait,
    ic_mab_request,
    mab_delay_fill_request,
    l2_ic_fill_miss,
    l2_ic_fill_hit,
    l2_mib_ic_request,
    l2_mib_ic_cycle,
};

// The position whose count an event text reads in a "topdown-details" sample: the last
// position of the list holding that text. Returns topdown_details.size() for an unknown text.
constexpr std::size_t topdown_position(std::string_view event_text) {
  // 101 is one past the last index, so a caller has to rule it out before using the result to read
  // a sample of 101 counts.
  std::size_t found = topdown_details.size();
  // The loop runs to the end on purpose of the repeated texts: for event 0xac with mask 0x1f,
  // found becomes 35 and is then overwritten with 73. Stopping at the first match would return 35
  // and read the other count.
  for (std::size_t i = 0; i < topdown_details.size(); ++i)
    if (topdown_details[i] == event_text) found = i;
  // Nothing here needs run time, so with a constant argument the position can be worked out while
  // compiling, and a static_assert can check that a text is in the list.
  return found;
}

}  // namespace pmustat::topdown_events
