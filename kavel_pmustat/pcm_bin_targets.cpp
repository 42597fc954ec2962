// CPU targets and aggregation of system-wide collections: a collect object ("ccx=0,3") becomes
// the CPU list each counting child takes with "-C", and an aggregate object becomes the
// counting tool's aggregation option.
//
// CPU numbering follows the SMT sibling layout: with two threads per core the first threads of
// all cores are CPUs 0 to N/2 - 1 in core order and the sibling of CPU c is c + N/2; CCXs,
// nodes and sockets hold consecutive cores.
//
// Every CPU number is a quotient of topology counts. The lists are computed in whole numbers
// only after each quotient they use has been checked to be whole and at least one: a host that
// reports, say, 0 threads per core or NUMA nodes that do not split its CPUs evenly has no CPU
// numbers to give, and the run is refused with one line before anything starts instead of
// handing the counting tool a list of CPUs that do not exist.
#include <fmt/format.h>

#include "kavel_pmustat/console.h"
#include "kavel_pmustat/pcm_bin.h"
#include "support/orderly_exit.h"
#include "support/strings.h"

namespace pmustat {

namespace {

[[noreturn]] void refuse_item() { refuse("ERROR: invalid input collect_object!"); }

constexpr std::string_view no_lists = "cannot build CPU lists.";
constexpr std::string_view no_widening = "cannot reach the L3 counters of every CCX.";

[[noreturn]] void refuse_topology(const std::string& fault, std::string_view consequence) {
  refuse("ERROR: " + fault + "; " + std::string(consequence));
}

long long checked_threads_per_core(long long threads_per_core, std::string_view consequence) {
  if (threads_per_core <= 0)
    refuse_topology(fmt::format("lscpu reports {} threads per core", threads_per_core), consequence);
  return threads_per_core;
}

long long checked_ccx_size(long long threads_per_ccx, std::string_view consequence) {
  if (threads_per_ccx <= 0)
    refuse_topology(fmt::format("the L3 cache of CPU 0 is shared by {} logical CPUs", threads_per_ccx), consequence);
  return threads_per_ccx;
}

// The logical CPUs of one NUMA node or socket (`share` of `count`, `what` in the plural). The
// share is a truncated quotient, so it names real CPUs only when the CPUs split evenly.
long long checked_share(long long num_thread, long long count, long long share, std::string_view what) {
  if (count <= 0 || share <= 0 || num_thread % count != 0)
    refuse_topology(fmt::format("{} logical CPUs do not split evenly into {} {}", num_thread, count, what), no_lists);
  return share;
}

// How many `parts` of `part_size` logical CPUs make one `whole` of `whole_size`: cores of a CCX,
// CCXs of a node, nodes of a socket. Refused unless that is a whole number of at least one.
long long parts_of(long long whole_size, std::string_view whole, long long part_size, std::string_view parts,
                   std::string_view consequence) {
  if (part_size <= 0 || whole_size < part_size || whole_size % part_size != 0)
    refuse_topology(fmt::format("a {} of {} logical CPUs is no whole number of {} of {} logical CPUs", whole,
                                whole_size, parts, part_size),
                    consequence);
  return whole_size / part_size;
}

// The first threads of `cpus` logical CPUs in the sibling layout: half of them, which must be
// whole (`what` says whose CPUs they are).
long long first_threads(long long cpus, std::string_view what) {
  if (cpus % 2 != 0)
    refuse_topology(fmt::format("{} logical CPUs {} do not split into the two threads of whole cores", cpus, what),
                    no_lists);
  return cpus / 2;
}

// The name of a level in messages.
std::string level_name(std::string_view level_word) {
  if (level_word == "ccx") return "CCX";
  if (level_word == "node") return "NUMA node";
  if (level_word == "skt") return "socket";
  return std::string(level_word);
}

// The level word of a collect object: the first of the four words found anywhere in it.
std::string level_word(const std::string& collect_obj) {
  for (const char* w : {"core", "ccx", "node", "skt"})
    if (collect_obj.find(w) != std::string::npos) return w;
  return {};
}

// The list part: between the first "=" and the next "=" (or the end).
std::string list_text(const std::string& collect_obj) {
  size_t eq = collect_obj.find('=');
  size_t next = collect_obj.find('=', eq + 1);
  return collect_obj.substr(eq + 1, next == std::string::npos ? next : next - eq - 1);
}

std::vector<std::string> items_of(const std::string& collect_obj) {
  return support::to_strings(support::split(list_text(collect_obj), ','));
}

// A zero-based index: decimal digits only, small enough to compute with.
std::optional<long long> index_of(const std::string& item) {
  if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(item);
}

std::string cpu(long long v) { return std::to_string(v); }

// A CPU list as the counting tool takes it after "-C": items of a CPU number or a range
// "first-last", separated by ",", every number a logical CPU of the host.
bool cpu_list_of_host(std::string_view list, long long num_thread) {
  for (std::string_view item : support::split(list, ',')) {
    size_t dash = item.find('-');
    auto first = index_of(std::string(item.substr(0, dash)));
    auto last = dash == std::string_view::npos ? first : index_of(std::string(item.substr(dash + 1)));
    if (!first || !last || *first > *last || *last >= num_thread) return false;
  }
  return true;
}

}  // namespace

long long pcm_bin::node_threads() const { return checked_share(num_thread, num_numa, threads_per_node, "NUMA nodes"); }

long long pcm_bin::socket_threads() const {
  return checked_share(num_thread, num_socket, threads_per_socket, "sockets");
}

void pcm_bin::check_l3_widening_topology() const {
  long long per_core = checked_threads_per_core(threads_per_core, no_widening);
  parts_of(checked_ccx_size(threads_per_ccx, no_widening), "CCX", per_core, "cores", no_widening);
  parts_of(num_thread, "host", per_core, "cores", no_widening);
}

void pcm_bin::parse_collect_obj(const std::string& collect_obj) {
  if (collect_obj.find('=') == std::string::npos) refuse("ERROR: Invalid input collect object!");
  if (level_word(collect_obj).empty()) refuse("ERROR: invalid input collect object!");
  if (iscore || issw) parse_core_collect_obj(collect_obj);
  if (isl3) parse_l3_collect_obj(collect_obj);
  // A fabric tool takes no CPU list.
  if (isdf && setup.df_type == fabric_type::counting_tool) parse_df_collect_obj(collect_obj);
}

void pcm_bin::parse_core_collect_obj(const std::string& collect_obj) {
  std::string word = level_word(collect_obj);
  std::string list;
  if (word == "core") {
    // Passed on unchanged, in the list form the counting tool accepts; counted by items.
    list = list_text(collect_obj);
    if (!cpu_list_of_host(list, num_thread))
      refuse_value("-c", collect_obj,
                   fmt::format("names no list of logical CPUs from 0 to {} (numbers or ranges first-last, "
                               "separated by \",\")",
                               num_thread - 1));
    count_cpus = static_cast<long long>(items_of(collect_obj).size());
  } else if (word == "ccx") {
    list = parse_cores(collect_obj, word, checked_ccx_size(threads_per_ccx, no_lists));
  } else if (word == "node") {
    list = parse_cores(collect_obj, word, node_threads());
  } else {
    list = parse_cores(collect_obj, word, socket_threads());
  }
  for (auto [runs, cmd] : {std::pair{iscore, &cmd_core}, std::pair{issw, &cmd_sw}}) {
    if (!runs) continue;
    cmd->push_back("-C");
    cmd->push_back(list);
  }
}

std::string pcm_bin::parse_cores(const std::string& collect_obj, const std::string& level_word,
                                 long long threads_per_target) {
  const long long t = threads_per_target, n = num_thread;
  const long long per_core = checked_threads_per_core(threads_per_core, no_lists);
  if (t <= 0) refuse_topology(fmt::format("a {} holds {} logical CPUs", level_name(level_word), t), no_lists);
  // The sibling layout halves the CPUs of a target and of the host.
  const long long half = per_core == 1 ? 0 : first_threads(t, "per " + level_name(level_word));
  const long long siblings = per_core == 1 ? 0 : first_threads(n, "in all");
  std::string list;
  count_cpus = 0;
  auto items = items_of(collect_obj);
  for (const auto& item : items) {
    auto i = index_of(item);
    if (!i || (*i + 1) * t > n) refuse_item();
    count_cpus += t;
    if (per_core == 1) {
      list += cpu(*i * t) + "-" + cpu((*i + 1) * t - 1) + ",";
    } else {
      list += cpu(*i * half) + "-" + cpu((*i + 1) * half - 1) + ",";
      list += cpu(*i * half + siblings) + "-" + cpu((*i + 1) * half - 1 + siblings) + ",";
    }
  }
  return list;
}

void pcm_bin::parse_l3_collect_obj(const std::string& collect_obj) {
  std::string word = level_word(collect_obj);
  std::string list;
  if (word == "core") refuse("ERROR: minimum collect unit of L3 is ccx!");
  if (word == "ccx") {
    list = parse_ccx(collect_obj, 1);
  } else {
    // CCXs per node or socket. Checked one count after the other, so that the first fault is
    // the one named.
    const long long ccx_size = checked_ccx_size(threads_per_ccx, no_lists);
    const long long target = word == "node" ? node_threads() : socket_threads();
    list = parse_ccx(collect_obj, parts_of(target, level_name(word), ccx_size, "CCXs", no_lists));
  }
  cmd_l3.push_back("-C");
  cmd_l3.push_back(list);
}

std::string pcm_bin::parse_ccx(const std::string& collect_obj, long long ccx_per_target) {
  const long long k = ccx_per_target;
  const long long per_core = checked_threads_per_core(threads_per_core, no_lists);
  const long long ccx_size = checked_ccx_size(threads_per_ccx, no_lists);
  const long long p = parts_of(ccx_size, "CCX", per_core, "cores", no_lists);
  // A last, incomplete CCX is not a target.
  const long long ccx_count = num_thread / ccx_size;
  std::string list;
  l3_count_cpus = 0;
  for (const auto& item : items_of(collect_obj)) {
    auto i = index_of(item);
    if (!i || (*i + 1) * k > ccx_count) refuse_item();
    l3_count_cpus += k * threads_per_ccx;
    for (long long j = 0; j < k; ++j) list += cpu(*i * p * k + j * p) + ",";
  }
  return list;
}

void pcm_bin::parse_df_collect_obj(const std::string& collect_obj) {
  std::string word = level_word(collect_obj);
  std::string list;
  if (word == "core" || word == "ccx") refuse("ERROR: minimum collect unit of DF is node!");
  if (word == "node") {
    list = parse_node(collect_obj, 1);
  } else {
    const long long node_size = node_threads();
    list = parse_node(collect_obj, parts_of(socket_threads(), "socket", node_size, "NUMA nodes", no_lists));
  }
  cmd_df.push_back("-C");
  cmd_df.push_back(list);
}

std::string pcm_bin::parse_node(const std::string& collect_obj, long long nodes_per_target) {
  const long long m = nodes_per_target;
  const long long per_core = checked_threads_per_core(threads_per_core, no_lists);
  const long long q = parts_of(node_threads(), "NUMA node", per_core, "cores", no_lists);
  std::string list;
  df_count_cpus = 0;
  for (const auto& item : items_of(collect_obj)) {
    auto i = index_of(item);
    if (!i || (*i + 1) * m > num_numa) refuse_item();
    df_count_cpus += m * threads_per_node;
    for (long long j = 0; j < m; ++j) list += cpu(*i * q * m + j * q) + ",";
  }
  return list;
}

arg_list pcm_bin::parse_aggregate_obj(const std::string& aggregate_obj) {
  auto level = parse_aggregate_level(aggregate_obj);
  if (!level.value) refuse(level.error);
  setup.set_level(*level.value);
  switch (*level.value) {
    case aggregate_level::sys:
      return {};
    case aggregate_level::core:
      return {"--no-aggr"};
    case aggregate_level::ccx:
      return {"--per-cache=l3"};
    case aggregate_level::node:
      return {"--per-node"};
    case aggregate_level::skt:
      return {"--per-socket"};
  }
  return {};
}

}  // namespace pmustat
