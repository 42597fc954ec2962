// CPU targets and aggregation of system-wide collections: a collect object ("ccx=0,3") becomes
// the CPU list each counting child takes with "-C", and an aggregate object becomes the
// counting tool's aggregation option.
//
// CPU numbering follows the SMT sibling layout: with two threads per core the first threads of
// all cores are CPUs 0 to N/2 - 1 in core order and the sibling of CPU c is c + N/2; CCXs,
// nodes and sockets hold consecutive cores.
#include <cmath>
#include <stdexcept>

#include "kavel_pmustat/console.h"
#include "kavel_pmustat/pcm_bin.h"
#include "support/orderly_exit.h"

namespace pmustat {

namespace {

[[noreturn]] void refuse(std::string_view message) {
  say(message);
  throw support::orderly_exit{0};
}

[[noreturn]] void refuse_item() { refuse("ERROR: invalid input collect_object!"); }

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
  std::vector<std::string> items;
  std::string list = list_text(collect_obj);
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// A zero-based index: decimal digits only, small enough to compute with.
std::optional<long long> index_of(const std::string& item) {
  if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(item);
}

// A count of the topology divided by another; a zero divisor means the host reported a
// broken topology.
long long quotient(long long a, long long b, const char* what) {
  if (b == 0) throw std::domain_error(std::string("division by zero: the host reports no ") + what);
  return a / b;
}

// CPU numbers are computed as fractions and written rounded, without a fractional part.
std::string cpu(double v) { return std::to_string(std::llround(v)); }

}  // namespace

void pcm_bin::parse_collect_obj(const std::string& collect_obj) {
  if (collect_obj.find('=') == std::string::npos) refuse("ERROR: Invalid input collect object!");
  if (level_word(collect_obj).empty()) refuse("ERROR: invalid input collect object!");
  if (iscore || issw) parse_core_collect_obj(collect_obj);
  if (isl3) parse_l3_collect_obj(collect_obj);
  // A fabric tool takes no CPU list.
  if (isdf && df_type == 1) parse_df_collect_obj(collect_obj);
}

void pcm_bin::parse_core_collect_obj(const std::string& collect_obj) {
  std::string word = level_word(collect_obj);
  std::string list;
  if (word == "core") {
    // Passed on unchanged, in any list form the counting tool accepts; counted by items.
    list = list_text(collect_obj);
    count_cpus = static_cast<long long>(items_of(collect_obj).size());
  } else if (word == "ccx") {
    list = parse_cores(collect_obj, word, threads_per_ccx);
  } else if (word == "node") {
    list = parse_cores(collect_obj, word, threads_per_node);
  } else {
    list = parse_cores(collect_obj, word, threads_per_socket);
  }
  for (auto [runs, cmd] : {std::pair{iscore, &cmd_core}, std::pair{issw, &cmd_sw}}) {
    if (!runs) continue;
    cmd->push_back("-C");
    cmd->push_back(list);
  }
}

std::string pcm_bin::parse_cores(const std::string& collect_obj, const std::string&,
                                 long long threads_per_target) {
  const long long t = threads_per_target, n = num_thread;
  std::string list;
  count_cpus = 0;
  auto items = items_of(collect_obj);
  for (const auto& item : items) {
    auto i = index_of(item);
    if (!i || (*i + 1) * t > n) refuse_item();
    count_cpus += t;
    if (threads_per_core == 1) {
      list += cpu(*i * t) + "-" + cpu((*i + 1) * t - 1) + ",";
    } else {
      double half = t / 2.0, siblings = n / 2.0;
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
  } else if (word == "node") {
    list = parse_ccx(collect_obj, quotient(threads_per_node, threads_per_ccx, "threads per CCX"));
  } else {
    list = parse_ccx(collect_obj, quotient(threads_per_socket, threads_per_ccx, "threads per CCX"));
  }
  cmd_l3.push_back("-C");
  cmd_l3.push_back(list);
}

std::string pcm_bin::parse_ccx(const std::string& collect_obj, long long ccx_per_target) {
  const long long k = ccx_per_target;
  const long long ccx_count = quotient(num_thread, threads_per_ccx, "threads per CCX");
  const double p = static_cast<double>(threads_per_ccx) / static_cast<double>(threads_per_core);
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
    list = parse_node(collect_obj, quotient(threads_per_socket, threads_per_node, "threads per node"));
  }
  cmd_df.push_back("-C");
  cmd_df.push_back(list);
}

std::string pcm_bin::parse_node(const std::string& collect_obj, long long nodes_per_target) {
  const long long m = nodes_per_target;
  const double q = static_cast<double>(threads_per_node) / static_cast<double>(threads_per_core);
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

arg_list pcm_bin::parse_aggregate_obj(const std::string& aggregate_obj) const {
  if (aggregate_obj == "sys") return {};
  if (aggregate_obj == "core") return {"--no-aggr"};
  if (aggregate_obj == "ccx") return {"--per-cache=l3"};
  if (aggregate_obj == "node") return {"--per-node"};
  if (aggregate_obj == "skt") return {"--per-socket"};
  for (const char* w : {"sys", "core", "ccx", "node", "skt"})
    if (aggregate_obj.find(w) != std::string::npos)
      refuse("ERROR: core/ccx/node/skt cannot be selected at the same time");
  refuse("ERROR: Unknown input aggregate object.");
}

}  // namespace pmustat
