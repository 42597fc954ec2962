// The event catalogue: the metric table's events as this host counts them, the L3 and fabric
// unit choice, and the operations that append events, timing options and task targets to the
// counting children's lists.
#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "kavel_pmustat/console.h"
#include "kavel_pmustat/pcm_lib.h"
#include "kavel_pmustat/pcm_lib_metric_table.h"
#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/proc_files.h"
#include "support/number_format.h"
#include "support/utf8.h"

namespace pmustat {

namespace {

using namespace std::string_literals;

// A hexadecimal number as the configuration file writes it, with or without "0x".
long long hex_value(const std::string& text, std::string_view what) {
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  long long v = 0;
  if (digits.empty())
    throw std::invalid_argument(fmt::format("{} '{}' is not hexadecimal", what, support::shown_excerpt(text)));
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      throw std::invalid_argument(fmt::format("{} '{}' is not hexadecimal", what, support::shown_excerpt(text)));
    // Tested before the multiplication, because signed overflow is undefined. 7fffffffffffffff
    // still passes, 8000000000000000 is refused at its last digit, and leading zeros cost nothing.
    if (v > (std::numeric_limits<long long>::max() >> 4))
      throw std::invalid_argument(fmt::format("{} '{}' is too large", what, support::shown_excerpt(text)));
    v = v * 16 + d;
  }
  return v;
}

const metric_def& known_metric(const std::string& metric) {
  const metric_def* m = find_metric(metric);
  if (!m) throw std::out_of_range("no metric '" + metric + "' in the table");
  return *m;
}

bool fabric_bandwidth_metric(const std::string& m) {
  return m == "cm" || m == "iom" || m == "di" || m == "do" || m == "skt-in" || m == "skt-out";
}

}  // namespace

// The counting tool takes milliseconds, while the fabric tools and sleep are given seconds: "2500"
// becomes 2.5. Text that is not a whole number throws.
std::string seconds_text(const std::string& milliseconds) {
  auto ms = support::parse_whole(milliseconds);
  if (!ms)
    throw std::invalid_argument(
        fmt::format("'{}' is not a whole number of milliseconds", support::shown_excerpt(milliseconds)));
  return support::shortest_repr(static_cast<double>(*ms) / 1000.0);
}

// Members initialise in the order the class declares them, so base_path has to be declared before
// perf_path, which is built from it. An empty argv throws at at(0). If both L3 directories exist,
// amd_l3 wins; with neither, l3_unit keeps its initial value.
pcm_lib::pcm_lib(const std::vector<std::string>& argv, std::string devices)
    : base_path(outside::tool_base_dir(argv.at(0))),
      perf_path(base_path + "/bin/third_party/perf"),
      sys_devices(std::move(devices)) {
  if (outside::path_exists(sys_devices + "/amd_l3"))
    l3_unit = "amd_l3";
  else if (outside::path_exists(sys_devices + "/kavel_l3"))
    l3_unit = "kavel_l3";
}

std::string pcm_lib::df_unit() const { return outside::path_exists(sys_devices + "/amd_df") ? "amd_df" : "kavel_df"; }

// The table stores L3 events without a unit, so event=0x1,umask=0x80/ becomes
// amd_l3/event=0x1,umask=0x80/ where that unit was chosen. An L3 metric on a host without an L3
// unit gives an empty list, and an unknown name throws.
std::vector<std::string> pcm_lib::metric_events(const std::string& metric) const {
  const metric_def& m = known_metric(metric);
  std::vector<std::string> events;
  if (m.kind == child_kind::l3) {
    if (!has_l3_unit()) return events;
    for (auto e : m.events) events.push_back(l3_unit + "/" + std::string(e));
  } else {
    events.assign(m.events.begin(), m.events.end());
  }
  return events;
}

// count grows by events, not by arguments: ipc has five events, so the list gains ten entries and
// count goes up by five.
events_added pcm_lib::parse_cpu_metric(const std::string& metric, arg_list list, long long count) const {
  for (auto& e : metric_events(metric)) {
    list.push_back("-e");
    list.push_back(std::move(e));
    ++count;
  }
  return {true, std::move(list), count};
}

events_added pcm_lib::parse_l3_metric(const std::string& metric, arg_list list, long long count) const {
  return parse_cpu_metric(metric, std::move(list), count);
}

// Each event is looked up in the text perf prints for its software events before it is appended.
// The first one not found ends the work with false, and the list and count returned then still
// include the events accepted before it.
events_added pcm_lib::parse_sw_metrics(const std::string& metric, arg_list list, long long count) const {
  std::string known = outside::run_capture({perf_path, "list", "software"}).output;
  for (auto& e : metric_events(metric)) {
    if (known.find(e) == std::string::npos) return {false, std::move(list), count};
    list.push_back("-e");
    list.push_back(std::move(e));
    ++count;
  }
  return {true, std::move(list), count};
}

// Builds a complete command line instead of extending a caller's list, after the model checks. For
// cs0-lat on node 1 it holds the fabric_latency path, -node=1 and -cs0. The bandwidth program gets
// no node option, even if a node was passed.
df_list pcm_lib::parse_df_metric(const std::string& metric, const std::optional<std::string>& node) const {
  auto refuse_below = [&](long long threshold, const char* message) {
    if (cpu_model < threshold) refuse(message);
  };
  if (metric == "skt-in" || metric == "skt-out")
    refuse_below(first_generation_threshold, "Do not support \"skt-in\" or \"skt-out\" on this platform.");
  if (metric == "cs3-lat") refuse_below(second_generation_threshold, "Do not support \"cs3-lat\" on this platform.");
  if (metric == "cs2-lat" || metric == "ccm2-lat" || metric == "ccm3-lat")
    refuse_below(first_generation_threshold,
                 "Do not support \"cs2-lat\" or \"ccm2-lat\" or \"ccm3-lat\" on this platform.");
  if (metric == "iom1-lat" || metric == "iom2-lat" || metric == "iom3-lat")
    refuse_below(first_generation_threshold,
                 "Do not support \"iom1-lat\" or \"iom2-lat\" or \"iom3-lat\" on this platform.");
  arg_list list;
  if (fabric_bandwidth_metric(metric)) {
    list.push_back(base_path + "/bin/dependency/fabric_bandwidth");
  } else {
    list.push_back(base_path + "/bin/dependency/fabric_latency");
    if (node) {
      list.push_back("-node=" + *node);
    } else {
      say("Set -node=0 by default.\n");
    }
  }
  // A fabric metric's only table entry is the tool's option. front() needs a non-empty list, which
  // the table's compile-time check ensures for these metrics.
  list.push_back(metric_events(metric).front());
  return {true, std::move(list), fabric_type::fabric_tool};
}

// event is pasted behind 0x and so must come without that prefix, while mask is used as written:
// cpu, c0 and 0x1 give cpu/event=0xc0,umask=0x1/.
std::pair<bool, arg_list> pcm_lib::parse_cpu_config(arg_list list, const std::string& unit, const std::string& event,
                                                    const std::string& mask) const {
  list.push_back("-e");
  list.push_back(unit + "/event=0x" + event + ",umask=" + mask + "/");
  return {true, std::move(list)};
}

// The caller's unit is kept only where amd_l3 exists; elsewhere kavel_l3 replaces it.
std::pair<bool, arg_list> pcm_lib::parse_l3_config(arg_list list, const std::string& unit, const std::string& event,
                                                   const std::string& mask) const {
  std::string u = outside::path_exists(sys_devices + "/amd_l3") ? unit : "kavel_l3";
  return parse_cpu_config(std::move(list), u, event, mask);
}

// With isdf false the incoming list is dropped and a new perf stat -j command begins; with isdf
// true the event joins the list already started. The returned type, counting_tool, is the one for
// which parse_internal and parse_duration append perf's own timing options.
df_list pcm_lib::parse_df_config(bool isdf, arg_list list, const std::string& event, const std::string& mask,
                                 const std::string& constid) const {
  arg_list added = set_df_register(event, mask, constid);
  if (!isdf) list = {perf_path, "stat", "-j"};
  list.insert(list.end(), added.begin(), added.end());
  return {true, std::move(list), fabric_type::counting_tool};
}

// The constid is placed six bits up and the result is written in decimal: event 7 and constid 1
// give 7 | 64, so event=71. Both may carry 0x, unlike the event in parse_cpu_config.
arg_list pcm_lib::set_df_register(const std::string& event, const std::string& mask, const std::string& constid) const {
  long long number = hex_value(event, "event value") | hex_value(constid, "constid value") << 6;
  return {"-e", df_unit() + "/event=" + std::to_string(number) + ",umask=" + mask + "/"};
}

// Interval 2500 and count 4 add -I 2500 --interval-count 4 to the perf lists, but -i=4 followed by
// 2.5 to a fabric tool's list. Lists without any event get the options too.
child_lists pcm_lib::parse_internal(child_lists lists, const std::string& interval, const std::string& count,
                                    fabric_type df_type) const {
  const arg_list timing{"-I", interval, "--interval-count", count};
  for (arg_list* l : {&lists.core, &lists.l3, &lists.sw}) l->insert(l->end(), timing.begin(), timing.end());
  if (df_type == fabric_type::fabric_tool) {
    std::string seconds = seconds_text(interval);
    lists.df.push_back("-i=" + count);
    lists.df.push_back(seconds);
  } else {
    lists.df.insert(lists.df.end(), timing.begin(), timing.end());
  }
  return lists;
}

// A fabric tool is handed a sleep command of the same length instead of a timeout. Arguments
// appended afterwards would land behind the -- and become part of that command, so for such a tool
// this step has to come last.
child_lists pcm_lib::parse_duration(child_lists lists, const std::string& duration, fabric_type df_type) const {
  for (arg_list* l : {&lists.core, &lists.l3, &lists.sw}) {
    l->push_back("--timeout");
    l->push_back(duration);
  }
  if (df_type == fabric_type::fabric_tool) {
    std::string seconds = seconds_text(duration);
    lists.df.insert(lists.df.end(), {"--", "sleep", seconds});
  } else {
    lists.df.insert(lists.df.end(), {"--timeout", duration});
  }
  return lists;
}

arg_list pcm_lib::parse_pid(arg_list list, const std::string& pid) const {
  list.push_back("-p");
  list.push_back(pid);
  return list;
}

arg_list pcm_lib::parse_tid(arg_list list, const std::string& tid) const {
  list.push_back("-t");
  list.push_back(tid);
  return list;
}

}  // namespace pmustat
