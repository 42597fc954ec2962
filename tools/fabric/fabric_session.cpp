/*
 * Turns a parsed request into one run of perf and a stream of printed result blocks.
 * run_fabric_tool() parses the arguments, check_host() settles in a measuring_plan what can be
 * counted and with which perf, and a session carries that plan out. The session's run() starts
 * perf, and in the duration form also the user's command, then sits in one loop that watches
 * perf's output, stop signals and the command's end. Lines from perf go through report_.feed(),
 * and the blocks it returns go out through publish(). Reasons for not measuring travel as
 * cannot_measure exceptions and become a printed block with status 1.
 */
#include "tools/fabric/fabric_session.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/fd_io.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"
#include "support/number_format.h"
#include "support/strings.h"
#include "tools/fabric/fabric_event_table.h"
#include "tools/fabric/fabric_report.h"

namespace fabric {

// Expands each item in the order given, without sorting or removing duplicates: "0-3,8,10-11"
// gives 0, 1, 2, 3, 8, 10, 11. With cpu_count 4, "0-3" passes and "0-4" is refused.
std::vector<int> parse_cpu_list(const std::string& text, int cpu_count) {
  std::vector<int> cpus;
  std::string list = outside::chomp(text);
  auto items = support::split(list, ',');
  // An empty list names no CPU, and one comma may end the list.
  if (items.back().empty()) items.pop_back();
  for (std::string_view item : items) {
    size_t dash = item.find('-');
    auto first = support::parse_whole(item.substr(0, dash));
    // An item without a dash is a range of one: "8" has first and last both 8.
    auto last = dash == std::string::npos ? first : support::parse_whole(item.substr(dash + 1));
    // A reversed range such as "5-2" is refused here, so the expanding loop below runs at least
    // once per item.
    if (!first || !last || *first < 0 || *last < *first) throw std::invalid_argument("bad CPU list '" + list + "'");
    // The list is read from a file; a range wider than the host is refused before it is
    // expanded into memory.
    if (*last >= cpu_count)
      throw std::invalid_argument("CPU list '" + list + "' names CPUs beyond the host's " + std::to_string(cpu_count));
    // last is below cpu_count, an int, so the narrowing cast loses nothing.
    for (long long c = *first; c <= *last; ++c) cpus.push_back(static_cast<int>(c));
  }
  return cpus;
}

// Parses with the default limit kMaxCpus, so the result never exceeds that. "0-15" gives 16; an
// unreadable file becomes an empty list and, like a malformed one, falls through to kMaxCpus.
int host_cpu_count() {
  try {
    auto possible = parse_cpu_list(outside::read_file(kPossibleCpus).value_or(""));
    if (!possible.empty()) return *std::max_element(possible.begin(), possible.end()) + 1;
  } catch (const std::invalid_argument&) {
  }
  return kMaxCpus;
}

namespace {

// Thrown when this host cannot measure; what() is the reason.
class cannot_measure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string join_cpus(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// Writes to standard output at once. False when nobody reads it any more.
bool emit(const std::string& text) {
  // The flush matters when standard output is a pipe: without it a block would wait in the stdio
  // buffer, and a vanished reader would go unnoticed until much later.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
  return std::fflush(stdout) == 0;
}

struct measuring_plan {
  metric_plan metric;
  std::string perf;
  std::vector<int> cpus;  // empty: every CPU of the fabric unit (-a)
  // Handed to the report. With -a it is the size of the unit's cpumask, and stays 0 if that file
  // is missing or malformed.
  int counted_cpus = 0;
};

// Checks in order the counter unit, the node, the event table, the metric and perf, and throws
// cannot_measure at the first that fails. Each message is worded to follow "cannot measure
// <metric> on this host: ".
measuring_plan check_host(tool_kind kind, const fabric_request& request, const std::string& base_dir) {
  measuring_plan plan;
  if (!outside::is_directory(kFabricUnitDir))
    throw cannot_measure(std::string("it has no data-fabric counter unit (") + kFabricUnitDir + " is absent)");
  // A missing or malformed cpumask leaves this empty. That is fatal only for the latency tool,
  // whose intersection below then comes out empty; the other form counts with -a and goes on.
  std::vector<int> unit_cpus;
  if (auto mask = outside::read_file(std::string(kFabricUnitDir) + "/cpumask")) {
    try {
      unit_cpus = parse_cpu_list(*mask, host_cpu_count());
    } catch (const std::invalid_argument&) {
    }
  }
  if (kind == tool_kind::latency) {
    long long node = request.node.value_or(0);
    std::string node_dir = std::string(kNodeDir) + "/node" + std::to_string(node);
    if (!outside::is_directory(node_dir)) throw cannot_measure("NUMA node " + std::to_string(node) + " does not exist");
    std::vector<int> node_cpus;
    try {
      node_cpus = parse_cpu_list(outside::read_file(node_dir + "/cpulist").value_or(""), host_cpu_count());
    } catch (const std::invalid_argument&) {
    }
    // Keeps only the CPUs that are both in the unit's mask and on the node: mask "0,8" with node
    // CPUs "0-7" leaves CPU 0. An empty result must be refused, because perf_arguments() reads an
    // empty plan.cpus as "all CPUs" and would count the whole host instead of the node.
    for (int c : unit_cpus)
      if (std::find(node_cpus.begin(), node_cpus.end(), c) != node_cpus.end()) plan.cpus.push_back(c);
    if (plan.cpus.empty())
      throw cannot_measure("no CPU of NUMA node " + std::to_string(node) + " reads the fabric counters (" +
                           kFabricUnitDir + "/cpumask)");
    plan.counted_cpus = static_cast<int>(plan.cpus.size());
  } else {
    plan.counted_cpus = static_cast<int>(unit_cpus.size());
  }

  std::string table_path = base_dir + "/" + kEventTableName;
  auto table_text = outside::read_file(table_path);
  if (!table_text) throw cannot_measure("its fabric event table " + table_path + " cannot be read");
  std::vector<metric_plan> table;
  try {
    table = parse_event_table(*table_text);
  } catch (const table_error& e) {
    throw cannot_measure("its fabric event table " + table_path + " is malformed at " + e.what());
  }
  auto metric = find_plan(table, request.metric);
  if (!metric) throw cannot_measure("no fabric events are configured for " + request.metric + " in " + table_path);
  plan.metric = *metric;

  // The perf beside the tool wins over the one on PATH.
  std::string bundled = base_dir + "/../third_party/perf";
  if (auto p = outside::which(bundled))
    plan.perf = *p;
  else if (auto q = outside::which("perf"))
    plan.perf = *q;
  else
    throw cannot_measure("no counting tool found (neither " + bundled + " nor perf on PATH)");
  return plan;
}

// For example, interval_ms 1000 with interval_count 5 adds "-I 1000 --interval-count 5". A count
// of 0 leaves the option out, so perf goes on until the lifeline pipe is closed.
std::vector<std::string> perf_arguments(const measuring_plan& plan, const fabric_request& request) {
  std::vector<std::string> argv{plan.perf, "stat", "-j"};
  for (const auto& e : plan.metric.events) {
    argv.push_back("-e");
    argv.push_back(e);
  }
  if (plan.cpus.empty()) {
    argv.push_back("-a");
  } else {
    argv.push_back("-C");
    argv.push_back(join_cpus(plan.cpus));
  }
  if (request.interval_form) {
    argv.push_back("-I");
    argv.push_back(std::to_string(request.interval_ms));
    if (request.interval_count > 0) {
      argv.push_back("--interval-count");
      argv.push_back(std::to_string(request.interval_count));
    }
  }
  argv.push_back("--");
  argv.push_back("cat");
  return argv;
}

class session {
 public:
  // report_ is built from request_ and plan_ after the parameters were moved into them, so those
  // two members must stay declared before report_.
  session(tool_kind kind, fabric_request request, measuring_plan plan)
      : kind_(kind),
        request_(std::move(request)),
        plan_(std::move(plan)),
        report_(report_setup{tool_name(kind), plan_.metric,
                             kind == tool_kind::latency ? std::to_string(request_.node.value_or(0)) : "",
                             request_.interval_form, request_.interval_count, plan_.counted_cpus}) {}

  // Returns the exit status: 0 if at least one block was measured and the output could be written,
  // otherwise 1. Closing lifeline.write_end is the one way this function ends the count.
  int run() {
    // With SIGPIPE ignored, a closed standard output shows up as a failed write in emit(), so the
    // loop can still stop perf and the command in order.
    outside::ignore_signal(SIGPIPE);
    outside::signal_pipe stop_signals{SIGINT, SIGTERM};

    auto lifeline = outside::make_pipe();
    outside::spawn_options perf_opts;
    perf_opts.in = outside::stream_mode::fd;
    perf_opts.in_fd = lifeline.read_end.get();
    // Taken before perf starts, so the wall time given to finish() includes start-up and shutdown
    // of the children.
    auto started = std::chrono::steady_clock::now();
    auto perf = outside::child_process::start(perf_arguments(plan_, request_), perf_opts);
    lifeline.read_end.reset();

    outside::child_process command;
    bool command_running = false;
    if (!request_.interval_form) {
      auto opts = outside::inherit_all();
      opts.in = outside::stream_mode::null;
      opts.search_path = true;
      try {
        command = outside::child_process::start(request_.command, opts);
        command_running = true;
      } catch (const outside::sys_error& e) {
        // The order matters: closing the pipe lets cat and then perf end, reading to the end keeps
        // perf from blocking on a full output pipe, and only then is it reaped. With the write end
        // still open, read_all() would wait forever.
        lifeline.write_end.reset();
        perf.read_all();
        perf.wait();
        emit(std::string(tool_name(kind_)) + ": cannot start the command to measure: " + e.what() + "\n\n");
        return 1;
      }
    }

    bool perf_open = true;
    // The loop ends when perf closes its output, not when the command ends or a signal comes,
    // because perf prints its final counts only after the lifeline is closed.
    while (perf_open) {
      // The -1 keeps the command's slot when none is running, so the indexes of ready stay fixed.
      auto ready =
          outside::wait_readable({perf.output_fd(), stop_signals.fd(), command_running ? command.process_fd() : -1});
      if (ready[1] && stop_signals.take()) {
        stopped_ = true;
        lifeline.write_end.reset();
        if (command_running) command.interrupt();
      }
      // Once reaped, the command must be marked as not running, or later passes would watch and
      // interrupt a process that is gone.
      if (ready[2]) {
        command.wait();
        command_running = false;
        lifeline.write_end.reset();
      }
      if (ready[0]) {
        std::vector<std::string> lines;
        perf_open = perf.read_available_lines(lines);
        for (const auto& line : lines) publish(report_.feed(line));
      }
      // A lost reader stops the run the same way a signal does. stopped_ makes this happen once,
      // though the loop still drains perf afterwards.
      if (broken_output_ && !stopped_) {
        stopped_ = true;
        lifeline.write_end.reset();
        if (command_running) command.interrupt();
      }
    }
    // perf may have closed its output by itself, for instance after its last interval, with the
    // lifeline still open; it is closed before waiting so that cat cannot hold perf up.
    lifeline.write_end.reset();
    perf.wait();
    // Reached when perf ended before the command did. Nothing is being counted any more, so the
    // command is interrupted and reaped.
    if (command_running) {
      command.interrupt();
      command.wait();
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    publish(report_.finish(wall));

    // reported_ is also set by blocks without a measurement, so this message appears only if
    // nothing at all was printed. It quotes at most five of the collected messages.
    if (report_.measured_blocks() == 0 && !reported_) {
      std::string text =
          std::string(tool_name(kind_)) + ": cannot measure " + request_.metric + ": the counting tool gave no counts";
      for (size_t i = 0; i < report_.messages().size() && i < 5; ++i) text += "\n  " + report_.messages()[i];
      emit(text + "\n\n");
    }
    if (broken_output_) return 1;
    return report_.measured_blocks() > 0 ? 0 : 1;
  }

 private:
  // The CSV row is appended before the block is printed, so that a failure can be noted inside the
  // block. Such a failure neither stops the run nor changes the exit status. Block texts must not
  // be empty, since the note is inserted at size() - 1.
  void publish(const std::vector<fabric_block>& blocks) {
    for (const auto& b : blocks) {
      reported_ = true;
      std::string text = b.text;
      if (b.measured && !request_.csv_path.empty()) {
        try {
          outside::append_file(request_.csv_path, b.csv);
        } catch (const outside::sys_error& e) {
          // The block ends with an empty line; the note goes right before it.
          text.insert(text.size() - 1, std::string("  not written to the CSV file: ") + e.what() + "\n");
        }
      }
      if (!emit(text)) broken_output_ = true;
    }
  }

  tool_kind kind_;
  fabric_request request_;
  measuring_plan plan_;
  fabric_report report_;
  bool stopped_ = false;
  bool broken_output_ = false;
  bool reported_ = false;
};

}  // namespace

int run_fabric_tool(tool_kind kind, const std::vector<std::string>& argv) {
  const std::string name = tool_name(kind);
  fabric_request request;
  try {
    // Drops the program name; an empty argv is passed on as no arguments.
    request = parse_fabric_request(kind, std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  } catch (const usage_error& e) {
    std::fprintf(stderr, "%s: %s (see -h)\n", name.c_str(), e.what());
    return 2;
  }
  if (request.help) {
    emit(usage_text(kind));
    return 0;
  }
  measuring_plan plan;
  try {
    plan = check_host(kind, request, outside::tool_base_dir(argv.empty() ? "" : argv[0]));
  } catch (const cannot_measure& e) {
    emit(name + ": cannot measure " + request.metric + " on this host: " + e.what() + "\n\n");
    return 1;
  }
  // Covers failures once the plan is made, such as perf not starting. request has been moved from
  // by then, so the message uses only name.
  try {
    return session(kind, std::move(request), std::move(plan)).run();
  } catch (const std::exception& e) {
    emit(name + ": measuring stopped: " + e.what() + "\n\n");
    return 1;
  }
}

}  // namespace fabric
