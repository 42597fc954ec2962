// Collection planning: turns the `collect` options into the plan of one collection (which
// children run, their finished argument lists, the mode, the event and CPU counts), checking
// the options in a fixed order and ending at the first violation.
#include <pugixml.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "kavel_pmustat/console.h"
#include "kavel_pmustat/pcm_bin.h"
#include "kavel_pmustat/pcm_bin_report.h"
#include "outside_tools/environment.h"
#include "outside_tools/output_file.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"
#include "support/number_format.h"
#include "support/orderly_exit.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace pmustat {

namespace {

// An output that cannot be opened or kept: the run has failed at what it was asked for.
[[noreturn]] void fail_output(const outside::output_error& e) { refuse(e.error_line()); }

bool hex_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::optional<std::string> optional_text(const cli::record& opts, const char* dest) {
  if (!opts.given(dest)) return std::nullopt;
  return opts.text(dest);
}

// The largest count and duration the counting tool takes (it reads both as unsigned int).
constexpr long long largest_tool_count = std::numeric_limits<unsigned int>::max();

// A list of process or thread ids as the counting tool takes it ("12,345"): every item a
// positive whole number. Anything else is refused naming the option, before the tool could
// answer it with its own usage text.
void check_id_list(std::string_view option, const std::string& ids, std::string_view what) {
  for (std::string_view item : support::split(ids, ',')) {
    auto id = support::parse_whole(item);
    if (!id || *id < 1 || *id > std::numeric_limits<int>::max() || item.front() == '+')
      refuse_value(option, ids,
                   "is not a list of " + std::string(what) + " (positive whole numbers separated by \",\")");
  }
}

// The duration of a run with a workload and no -d: practically unlimited.
constexpr const char* open_ended_duration = "9223372036854775807";

}  // namespace

void pcm_bin::collect_main(cli::record& opts) {
  print_topology(opts.flag("quiet"));
  bool topdown = plan_collect(opts);
  try {
    run_perf_cmd(opts, topdown, cmd_core, cmd_l3, cmd_df, cmd_sw, optional_text(opts, "command"));
    // A failed write was reported by the reader that met it, which ended the collection.
    if (report_output && report_output->failed()) throw support::orderly_exit{support::status_failed};
    if (scrape_file && scrape_file->failed()) throw support::orderly_exit{support::status_failed};
    if (report_output) report_output->commit();
    if (pictures) write_picture();
  } catch (const outside::output_error& e) {
    fail_output(e);
  } catch (const std::exception& e) {
    refuse(one_line(e.what()));
  }
}

void pcm_bin::write_picture() const {
  std::vector<std::string> words{"kavel_pmustat"};
  words.insert(words.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  auto picture_output = outside::output_file::open(*picture_path, outside::output_file::shape::whole);
  support::svg::page page{"kavel_pmustat collect", support::shell_command_line(words), outside::host_name()};
  // Pieces of about a megabyte: a picture of a large host is tens of megabytes of text.
  std::string chunk;
  auto flush = [&] {
    picture_output.write(chunk);
    chunk.clear();
  };
  pictures->draw(page, [&](std::string_view piece) {
    chunk += piece;
    if (chunk.size() >= (1u << 20)) flush();
  });
  flush();
  picture_output.commit();
}

bool pcm_bin::plan_collect(cli::record& opts) {
  try {
    // Event selection.
    auto metric = optional_text(opts, "metric");
    auto config_file = optional_text(opts, "config_file");
    auto node = optional_text(opts, "node");
    if (metric && config_file) refuse("ERROR: metric and config_file cannot be selected at the same time.");
    // The fabric latency tool is handed the node as typed.
    if (node) whole_between("-node", *node, 0, std::max(num_numa, 1LL) - 1);
    if (metric) {
      parse_metric(*metric, node);
    } else if (config_file) {
      parse_config_file(*config_file);
    } else {
      say("WARNING: No event is selected, statistics metric 'ipc' as default!");
      metric = "ipc";
      opts.set("metric", *metric);
      parse_metric(*metric, node);
    }

    auto command = optional_text(opts, "command");
    auto pid = optional_text(opts, "pid_info");
    auto tid = optional_text(opts, "tid_info");
    if (command && pid) refuse("Cannot use '-p' and '-cmd' simultaneously!");
    if (command && tid) refuse("Cannot use '-t' and '-cmd' simultaneously!");
    setup.mode = command || pid || tid ? collection_mode::task : collection_mode::system_wide;

    bool csv = opts.flag("csv");
    auto json = optional_text(opts, "json");
    auto prom = optional_text(opts, "prom");
    if (json && (csv || opts.given("output"))) refuse_usage("ERROR: -json cannot be used with -csv or -o.");
    // The fabric tools write their own tables, which no JSON line can carry.
    if (json && isdf && setup.df_type == fabric_type::fabric_tool)
      refuse_usage("ERROR: -json cannot report the fabric metrics, whose tables the fabric tools write themselves.");
    if (prom && !opts.given("interval"))
      refuse_usage("ERROR: -prom needs -I: the file holds the values of the latest interval.");
    if (prom && !metric)
      refuse_usage("ERROR: -prom needs metrics (-m); the events of a configuration file are not exported.");
    bool default_output = csv && !opts.given("output");
    if (default_output) opts.set("output", std::string("data.csv"));
    auto output = optional_text(opts, "output");
    if (csv && isdf && setup.df_type == fabric_type::fabric_tool) cmd_df.push_back("-csv=" + *output);
    auto picture = opts.has("svg") ? optional_text(opts, "svg") : std::nullopt;
    if (picture && *picture == "-") refuse_usage("ERROR: -svg writes a file; a picture never goes to standard output.");
    if (picture && config_file) refuse_usage("ERROR: -svg draws the rows of metrics (-m); it cannot be used with -i.");
    if (picture && isdf && setup.df_type == fabric_type::fabric_tool)
      refuse_usage("ERROR: -svg cannot draw the fabric metrics, whose tables the fabric tools write themselves.");

    // Timing.
    child_lists lists{cmd_core, cmd_l3, cmd_df, cmd_sw};
    if (auto interval = optional_text(opts, "interval")) {
      auto ms = parse_interval(*interval);
      if (!ms.value) refuse(ms.error);
      if (*ms.value < 50) refuse("ERROR: interval should be more be 50ms!");
      if (*ms.value > largest_tool_count)
        refuse_value("-I", *interval, "is not between 50 and " + std::to_string(largest_tool_count));
      if (opts.given("duration")) refuse("Cannot use '-I' and '-d' simultaneously!");
      // Only the default count is the number 0; a typed count is used as typed, once it is a
      // count the tool can take.
      if (std::holds_alternative<long long>(opts.get("interval_count")))
        opts.set("interval_count", std::string("5"));
      else
        whole_between("-count", opts.text("interval_count"), 1, largest_tool_count);
      lists = lib.parse_internal(std::move(lists), *interval, opts.text("interval_count"), setup.df_type);
      setup.interval_ms = *ms.value;
    } else {
      if (opts.given("duration")) whole_between("-d", opts.text("duration"), 1, largest_tool_count);
      std::string duration = opts.given("duration") ? opts.text("duration") : command ? open_ended_duration : "15000";
      lists = lib.parse_duration(std::move(lists), duration, setup.df_type);
    }
    cmd_core = std::move(lists.core);
    cmd_l3 = std::move(lists.l3);
    cmd_df = std::move(lists.df);
    cmd_sw = std::move(lists.sw);

    // Opened and emptied before the task-mode checks can refuse the run, and written through
    // this one descriptor to the end: nothing put at the name later is ever written.
    if (json)
      report_output = std::make_shared<outside::output_file>(outside::output_file::stream_or_standard_output(*json));
    if (prom) scrape_file = std::make_shared<metrics_file>(*prom, outside::host_name());
    if (output) {
      // A stream: a link at the name, ours or the user's, is refused, never followed.
      auto kind = default_output ? outside::output_file::name::default_name : outside::output_file::name::given;
      report_output = std::make_shared<outside::output_file>(
          outside::output_file::open(*output, outside::output_file::shape::stream, kind));
    }

    // Drawn at the end of the run, and only then opened, so that a run killed meanwhile leaves
    // no temporary file beside it; whether it can be written is checked now, so that a picture
    // that cannot be had is refused before anything runs.
    if (picture) {
      outside::output_file::check_whole(*picture);
      picture_path = picture;
      pictures = std::make_shared<interval_pictures>(setup.mode);
    }

    count_cpus = l3_count_cpus = df_count_cpus = num_thread;

    std::string aggregate_obj = opts.text("aggregate_obj");
    if (setup.mode == collection_mode::task) {
      if (opts.given("collect_obj"))
        refuse("ERROR: should only choose 1 from command/pid/tid/collect_objects options.");
      // A task is counted as one: any other object, or none, is refused alike.
      if (parse_aggregate_level(aggregate_obj).value != aggregate_level::sys)
        refuse("ERROR: both cgroup and no-aggregation modes only available in system-wide mode");
      if (command) {
        // The counting children count on all CPUs while the workload runs.
        count_cpus = 1;
      } else {
        bool by_pid = pid.has_value();
        const std::string& id = by_pid ? *pid : *tid;
        if (by_pid)
          check_id_list("-p", id, "process ids");
        else
          check_id_list("-t", id, "thread ids");
        if (isl3 || isdf)
          refuse(by_pid ? "WARNING: do not support L3/Df events on process id, as L3/Df as shared by multiple cpu.\n"
                        : "WARNING: do not support L3/Df events on thread id, as L3/Df as shared by multiple cpu.\n");
        if (iscore) cmd_core = by_pid ? lib.parse_pid(cmd_core, id) : lib.parse_tid(cmd_core, id);
        if (issw) cmd_sw = by_pid ? lib.parse_pid(cmd_sw, id) : lib.parse_tid(cmd_sw, id);
        count_cpus = 1;
      }
    } else {
      if (auto collect_obj = optional_text(opts, "collect_obj")) parse_collect_obj(*collect_obj);
      arg_list aggregation = parse_aggregate_obj(aggregate_obj);
      std::vector<arg_list*> takers{&cmd_core, &cmd_l3, &cmd_sw};
      if (setup.df_type == fabric_type::counting_tool) takers.push_back(&cmd_df);
      for (arg_list* l : takers) l->insert(l->end(), aggregation.begin(), aggregation.end());
    }
    // The widening of the L3 counters, right after the L3 child starts, needs a CPU of every
    // CCX; a topology that names none is refused now, while nothing runs yet.
    if (isl3) check_l3_widening_topology();
    // With the breakdown tree the counting tool gets longer before the L3 counters are widened.
    const auto& core_metrics = setup.metrics_of(child_kind::cpu);
    return std::ranges::any_of(core_metrics, [](const metric_def* m) { return m->output == metric_output::tree; });
  } catch (const outside::output_error& e) {
    fail_output(e);
  } catch (const std::exception& e) {
    refuse("ERROR: " + one_line(e.what()));
  }
}

void pcm_bin::parse_metric(const std::string& metric, const std::optional<std::string>& node) {
  // The metrics named before an unknown one are planned, and may refuse the run, first.
  metric_list list = parse_metric_list(metric);
  for (const metric_def* m : list.metrics) {
    const std::string item(m->name);
    switch (m->kind) {
      case child_kind::cpu: {
        auto r = lib.parse_cpu_metric(item, std::move(cmd_core), count_core_events);
        iscore = r.ok;
        cmd_core = std::move(r.list);
        count_core_events = r.count;
        break;
      }
      case child_kind::l3: {
        if (!outside::path_exists(lib.sys_devices + "/amd_l3") && !outside::path_exists(lib.sys_devices + "/kavel_l3"))
          refuse("ERROR: Do not support l3 pmu. Try to execute 'modprobe amd-uncore' as root user.");
        auto r = lib.parse_l3_metric(item, std::move(cmd_l3), count_l3_events);
        isl3 = r.ok;
        cmd_l3 = std::move(r.list);
        count_l3_events = r.count;
        break;
      }
      case child_kind::df: {
        if (isdf) refuse("ERROR: Only support one DF metric at the same time!");
        auto r = lib.parse_df_metric(item, node);
        isdf = r.ok;
        cmd_df = std::move(r.list);
        setup.df_type = r.df_type;
        break;
      }
      case child_kind::sw: {
        auto r = lib.parse_sw_metrics(item, std::move(cmd_sw), count_sw_events);
        if (!r.ok) refuse("ERROR: Do not support software event!");
        issw = true;
        cmd_sw = std::move(r.list);
        count_sw_events = r.count;
        break;
      }
    }
  }
  if (!list.error.empty()) refuse(list.error);
  setup.set_metrics(list.metrics);
}

std::string pcm_bin::read_config_file(const std::string& path) {
  const std::string shown = support::shown_excerpt(path);
  outside::regular_file file;
  try {
    file = outside::read_regular_file(path);
  } catch (const outside::sys_error& e) {
    refuse(fmt::format("ERROR: config file '{}': {}", shown, outside::errno_text(e.code())));
  }
  if (!file.other_kind.empty())
    refuse(fmt::format("ERROR: config file '{}' is {}, not a regular file.", shown, file.other_kind));
  return std::move(file.content);
}

void pcm_bin::parse_config_file(const std::string& path) {
  if (!config_document) config_document = read_config_file(path);
  const std::string shown_path = support::shown_excerpt(path);
  pugi::xml_document doc;
  pugi::xml_parse_result loaded = doc.load_buffer(config_document->data(), config_document->size());
  if (!loaded)
    throw std::runtime_error(
        fmt::format("config file '{}': {} at offset {}", shown_path, loaded.description(), loaded.offset));
  pugi::xml_node root = doc.document_element();
  for (const pugi::xpath_node& s : root.select_nodes("descendant::source")) {
    pugi::xml_node source = s.node();
    std::string unit = source.attribute("unit").value();
    for (const pugi::xpath_node& e : source.select_nodes("descendant::event")) {
      pugi::xml_node event = e.node();
      std::string value = event.attribute("value").value();
      // Core and L3 values are written after "0x" as they stand; fabric values are read as
      // numbers (set_df_register checks them).
      if (unit != "amd_df" && !hex_digits(value))
        throw std::invalid_argument(
            fmt::format("config file '{}': event value '{}' of a '{}' source is not hexadecimal digits", shown_path,
                        support::shown_excerpt(value), support::shown_excerpt(unit)));
      auto masks = event.select_nodes("descendant::mask");
      auto constids = event.select_nodes("descendant::constid");
      for (const pugi::xpath_node& m : masks) {
        std::string mask = m.node().attribute("value").value();
        if (mask.empty())
          throw std::invalid_argument(fmt::format("config file '{}': a mask of event '{}' has no value", shown_path,
                                                  support::shown_excerpt(value)));
        if (unit == "amd_df") {
          for (const pugi::xpath_node& c : constids) {
            auto r = lib.parse_df_config(isdf, std::move(cmd_df), value, mask, c.node().attribute("value").value());
            isdf = r.ok;
            cmd_df = std::move(r.list);
            setup.df_type = r.df_type;
            ++count_df_events;
          }
        } else if (unit == "amd_l3") {
          auto [ok, list] = lib.parse_l3_config(std::move(cmd_l3), unit, value, mask);
          isl3 = ok;
          cmd_l3 = std::move(list);
          ++count_l3_events;
        } else {
          auto [ok, list] = lib.parse_cpu_config(std::move(cmd_core), unit, value, mask);
          iscore = ok;
          cmd_core = std::move(list);
          ++count_core_events;
        }
      }
    }
  }
}

}  // namespace pmustat
