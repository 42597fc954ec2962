// L3 counter widening: while the L3 child counts, the six L3 counter configuration registers of
// every core complex (CCX) get extra selection bits so that each counter counts for all cores of
// its CCX. One worker per CCX reads, ORs and writes back each register through the MSR tools
// and clears the matching counter. The workers run on their own; the program's end waits for
// any still running (join_l3_workers, also run when the program exits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmustat {

// Configuration register i is 0xC0010230 + 2 i, its counter the register above it.
inline constexpr std::uint64_t l3_config_register = 0xC0010230;
inline constexpr int l3_counter_pairs = 6;
// Selection bits ORed into each configuration register, before and from the second generation.
inline constexpr std::uint64_t l3_mask_before_second_generation = 0xFF0F000000000000ULL;
inline constexpr std::uint64_t l3_mask_second_generation = 0xFFFFFFFFFC000000ULL;

// The CPU through which each CCX is reached: 0, K, 2K, ... below P, with P physical cores and
// K physical cores per CCX (both truncated). Empty when the topology is incomplete.
std::vector<long long> l3_worker_cpus(long long num_thread, long long threads_per_core, long long threads_per_ccx);

// A register value as rdmsr prints it: hexadecimal digits with an optional "0x", blanks
// around ignored. nullopt for anything else (an error text, nothing at all).
std::optional<std::uint64_t> parse_msr_value(std::string_view text);

// The work of one worker: for each of the six registers in order, read it with rdmsr (waited
// for), write it back ORed with the mask with wrmsr (waited for) and start wrmsr clearing its
// counter (not waited for before going on). A read that fails ends the worker with an error
// line on standard error; the registers handled before it stay widened. msr_dir holds rdmsr
// and wrmsr. Returns whether all six registers were widened.
bool widen_l3_through_cpu(const std::string& msr_dir, long long cpu, std::uint64_t mask);

// Starts one worker per CPU, without waiting for them.
void start_l3_workers(const std::string& msr_dir, const std::vector<long long>& cpus, std::uint64_t mask);
// Waits for every worker started so far.
void join_l3_workers();

}  // namespace pmustat
