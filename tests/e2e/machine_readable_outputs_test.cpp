// End to end: the outputs meant for programs. Every -json line of every subcommand parses
// with a strict parser, is valid UTF-8 and carries the values of the table it stands for (the
// CSV of the same run, where there is one); "-json -" leaves standard output to the JSON
// alone; options that make no sense together are refused as bad usage. The -prom file of
// collect passes promtool, holds the fixture's values, is readable by all and never written
// through a link, keeps the last interval when the run is stopped, and a node exporter serves
// it to a scraper while a reader in a tight loop never finds it half-written.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness/fake_host.h"
#include "harness/test_files.h"
#include "harness/topdown_samples.h"
#include "kavel_pmustat/json_rows.h"
#include "outside_tools/child_process.h"
#include "outside_tools/unique_fd.h"
#include "support/number_format.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace fs = std::filesystem;
using harness::slurp;
using harness::write_file;
using pmustat::column_key;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// ---- Reading what the programs wrote ----

// One JSON line: each member's value as JSON text, and the texts decoded.
struct json_object {
  std::map<std::string, std::string> json;     // key: the value as minified JSON
  std::map<std::string, std::string> strings;  // key: the decoded text, for text values

  bool has(const std::string& key) const { return json.count(key) != 0; }
  bool is_null(const std::string& key) const { return has(key) && json.at(key) == "null"; }
  std::optional<double> number(const std::string& key) const {
    if (!has(key) || strings.count(key) || is_null(key)) return std::nullopt;
    return support::parse_number(json.at(key));
  }
  std::string text(const std::string& key) const { return strings.count(key) ? strings.at(key) : "<none>"; }
};

// The lines of `text`, each parsed as one JSON object; a line that does not parse, is no
// object, holds broken UTF-8 or does not open with the host's name and a Unix time in seconds
// (the sample's, which a fixture's banner dates) fails the test, named by `context`.
std::vector<json_object> json_lines(const std::string& text, const std::string& context) {
  std::vector<json_object> out;
  simdjson::dom::parser parser;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(support::valid_utf8(line)) << context << ": " << line;
    simdjson::dom::object o;
    if (parser.parse(line).get(o) != simdjson::SUCCESS) {
      ADD_FAILURE() << context << ": not a JSON object: " << line;
      continue;
    }
    json_object j;
    for (auto [key, value] : o) {
      std::string k(key);
      j.json[k] = simdjson::minify(value);
      std::string_view s;
      if (value.get_string().get(s) == simdjson::SUCCESS) j.strings[k] = std::string(s);
    }
    EXPECT_TRUE(line.starts_with("{\"host\":\"")) << context << ": " << line;
    auto stamp = j.number("timestamp");
    EXPECT_TRUE(stamp && *stamp > 1e9) << context << ": " << line;
    out.push_back(std::move(j));
  }
  return out;
}

// A CSV text of header rows and data rows (";" between fields, CRLF line ends) as rows of
// header name to field.
std::vector<std::map<std::string, std::string>> csv_rows(const std::string& text, const std::string& first_header) {
  std::vector<std::map<std::string, std::string>> rows;
  std::vector<std::string> header;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto fields = support::to_strings(support::split(line, ';'));
    if (fields[0] == first_header) {
      header = fields;
      continue;
    }
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < fields.size() && i < header.size(); ++i) row[header[i]] = fields[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

// A value of the table against its JSON member: a finite number as the same number, one that
// is not finite as null, a text as the same text.
void expect_same_value(const json_object& j, const std::string& key, const std::string& shown,
                       const std::string& context) {
  ASSERT_TRUE(j.has(key)) << context << ": no member " << key;
  if (auto v = support::parse_number(shown)) {
    if (std::isfinite(*v)) {
      EXPECT_EQ(j.number(key), v) << context << ": " << key;
    } else {
      EXPECT_TRUE(j.is_null(key)) << context << ": " << key << " is " << j.json.at(key);
    }
  } else {
    EXPECT_EQ(j.text(key), shown) << context << ": " << key;
  }
}

std::vector<std::string> error_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ERROR", 0) == 0) lines.push_back(line);
  return lines;
}

// ---- Counter records of the counting tool ----

std::string record(const std::string& event, const std::string& value, const std::string& extra = "") {
  return "{" + extra + "\"counter-value\" : \"" + value + "\", \"unit\" : \"\", \"event\" : \"" + event +
         "\", \"event-runtime\" : 3200000000, \"pcnt-running\" : 100.00, \"metric-value\" : 0.000000, "
         "\"metric-unit\" : \"\"}\n";
}

const std::vector<std::string> ipc_events = {"cpu-clock", "cpu/event=0x76/", "cpu/event=0xc0/", "cpu/event=0xc2/",
                                             "cpu/event=0xc3/"};
const std::vector<std::string> sw_events = {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"};

std::string sample(const std::vector<std::string>& events, const std::vector<std::string>& values,
                   const std::string& extra = "") {
  std::string s;
  for (size_t i = 0; i < events.size(); ++i) s += record(events[i], values.at(i), extra);
  return s;
}

std::string ipc_sample(const std::string& extra = "", const std::string& retired = "6000000000") {
  return sample(ipc_events, {"1000.0", "3000000000", retired, "1000", "10"}, extra);
}

std::string at_interval(double seconds) { return "\"interval\" : " + support::shortest_repr(seconds) + ", "; }

std::string socket_label(const std::string& s) { return "\"socket\" : \"" + s + "\", \"aggregate-number\" : 16, "; }

// Where a record of an interval sample names the interval's time.
const std::string at_t = "\"interval\" : @T@, ";

// A counting tool that prints `intervals` samples of `records` (at_t where the interval's time
// goes) `pause` seconds apart, as perf stat -I does, then ends; an interrupt ends it at once.
// After sample `announce_after` it tells the program's output "counting", so that a test can
// act once the program has had that many intervals.
std::string interval_tool(const std::string& records, int intervals, const std::string& pause, int announce_after = 0) {
  return "case \"$1\" in\n"
         "  stat) trap 'exit 0' INT TERM\n"
         "    i=1\n"
         "    while [ $i -le " +
         std::to_string(intervals) +
         " ]; do\n"
         "      t=$(printf '%d.%03d100' $((i / 10)) $(((i % 10) * 100)))\n"
         "      s='" +
         records +
         "'\n"
         "      printf '%s' \"${s//@T@/$t}\" >&2\n"
         "      [ $i -eq " +
         std::to_string(announce_after) +
         " ] && { sleep 0.3; echo counting > /proc/$PPID/fd/1; }\n"
         "      i=$((i + 1)); sleep " +
         pause +
         "\n"
         "    done ;;\n"
         "esac";
}

// ---- collect -json ----

TEST(collect_json, every_line_parses_and_carries_the_values_of_the_csv_of_the_same_samples) {
  REQUIRE_FAKE_HOST();
  struct Case {
    const char* name;
    harness::host_spec spec;
    std::string records;
    std::vector<std::string> args;
    size_t rows;
  } cases[] = {
      {"whole host", {.cpus = 32, .threads_per_core = 2}, ipc_sample(), {"-m", "ipc"}, 1},
      {"per socket over two intervals",
       {.sockets = 2},
       ipc_sample(at_interval(1.0001) + socket_label("S1")) + ipc_sample(at_interval(1.0001) + socket_label("S0")) +
           ipc_sample(at_interval(2.0001) + socket_label("S1")) + ipc_sample(at_interval(2.0001) + socket_label("S0")),
       {"-m", "ipc", "-A", "skt", "-I", "1000", "-count", "2"},
       4},
      {"software events", {}, sample(sw_events, {"0", "123456789012", "7", "1"}), {"-m", "sw-event"}, 1},
      {"a count beyond any number is null", {.cpus = 32}, ipc_sample("", "inf"), {"-m", "ipc"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h(c.spec);
    h.perf_stat_output(c.records);
    harness::run_options o{.cwd = h.root()};
    auto args = c.args;
    args.insert(args.begin(), {"kavel_pmustat", "collect", "-q"});
    auto with = [&](std::vector<std::string> extra) {
      auto v = args;
      v.insert(v.end(), extra.begin(), extra.end());
      return v;
    };
    auto csv_run = h.run(with({"-csv", "-o", h.root() + "/out.csv"}), o);
    auto json_run = h.run(with({"-json", h.root() + "/out.json"}), o);
    ASSERT_EQ(csv_run.status, 0) << csv_run.output;
    ASSERT_EQ(json_run.status, 0) << json_run.output;
    EXPECT_EQ(json_run.output, "") << "the report went to the file";

    auto table = csv_rows(slurp(h.root() + "/out.csv"), "Time");
    auto lines = json_lines(slurp(h.root() + "/out.json"), c.name);
    ASSERT_EQ(table.size(), c.rows);
    ASSERT_EQ(lines.size(), table.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string context = std::string(c.name) + ", row " + std::to_string(i);
      EXPECT_EQ(lines[i].text("metric"), c.args[1]) << context;
      const auto& metric = *pmustat::find_metric(c.args[1]);
      const auto& headers = pmustat::metric_header(metric, pmustat::collection_mode::system_wide);
      for (const auto& [header, shown] : table[i]) {
        const size_t column = static_cast<size_t>(std::find(headers.begin(), headers.end(), header) - headers.begin());
        ASSERT_LT(column, headers.size()) << header;
        if (column < 3) {
          std::string key = header == "Time" ? "time" : header == "Level" ? "object" : column_key(header);
          expect_same_value(lines[i], key, shown, context);
          continue;
        }
        // A value in the unit of its name: the CSV's percentage as a ratio, gigahertz as hertz.
        const auto& value = metric.scrape_values[column - 3];
        const std::string key(value.name);
        auto number = support::parse_number(shown);
        if (value.power_of_ten == 0 || !number || !std::isfinite(*number)) {
          expect_same_value(lines[i], key, shown, context);
        } else {
          ASSERT_TRUE(lines[i].number(key)) << context << ": " << key;
          EXPECT_NEAR(*lines[i].number(key), value.scaled(*number), std::abs(value.scaled(*number)) * 1e-12)
              << context << ": " << key;
        }
      }
      EXPECT_NE(lines[i].text("host"), "<none>") << context;
      ASSERT_TRUE(lines[i].number("timestamp")) << context;
      EXPECT_NEAR(*lines[i].number("timestamp"), static_cast<double>(::time(nullptr)), 60) << context;
      EXPECT_EQ(lines[i].json.size(), table[i].size() + 3)
          << context << ": the columns, the metric, the host and the timestamp, nothing else";
    }
  }
}

// The events of -m topdown-details in the order the program asks for them.
std::vector<std::string> breakdown_events(harness::fake_host& h) {
  h.perf_stat_output("");
  std::vector<std::string> events;
  auto learn = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details"});
  for (const auto& call : learn.calls(harness::dist_perf)) {
    if (call.size() < 2 || call[1] != "stat") continue;
    for (size_t i = 1; i + 1 < call.size(); ++i)
      if (call[i] == "-e") events.push_back(call[i + 1]);
    break;
  }
  return events;
}

// One sample of the worked "realistic" counts for those events, each record with `extra`.
std::string breakdown_records(const std::vector<std::string>& events, const std::string& extra = "") {
  auto worked = harness::worked_sample_named("realistic");
  std::string records;
  for (size_t i = 0; i < events.size(); ++i)
    records += record(events[i], support::shortest_repr(worked.counts[i]), extra);
  return records;
}

TEST(collect_json, the_breakdown_tree_is_one_line_per_node_named_by_its_path) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  auto events = breakdown_events(h);
  ASSERT_EQ(events.size(), 101u);
  h.perf_stat_output(breakdown_records(events));
  const auto worked = harness::worked_sample_named("realistic");

  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details", "-json", "-"}, {.split_stderr = true});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  auto lines = json_lines(r.output, "tree");
  ASSERT_EQ(lines.size(), worked.nodes.size());
  std::vector<std::string> parents;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& node = worked.nodes[i];
    parents.resize(static_cast<size_t>(node.level));
    parents.push_back(support::snake_case(node.label));
    const auto& j = lines[i];
    EXPECT_EQ(j.text("path"), support::join(parents, ".")) << i;
    EXPECT_EQ(j.text("metric"), "topdown-details") << i;
    EXPECT_EQ(j.text("object"), "system") << i;
    EXPECT_EQ(j.number("level"), node.level) << i;
    EXPECT_EQ(j.text("unit"), node.is_percent ? "ratio" : "cycles") << i;
    ASSERT_TRUE(j.number("value")) << i;
    const double want = node.is_percent ? node.value / 100 : node.value;
    EXPECT_NEAR(*j.number("value"), want, 1e-9 * std::max(1.0, std::abs(want))) << j.text("path");
    EXPECT_TRUE(j.has("host") && j.has("timestamp")) << i;
  }
  EXPECT_THAT(r.output, HasSubstr("\"path\":\"backend_bound.memory_bound.memory_latency.l1_latency\""));
}

// ---- What goes where, and what is refused ----

TEST(json_to_standard_output, nothing_but_json_lines_reach_it_and_messages_go_to_standard_error) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32});
  // No -m: the warning that names the default metric is a message like any other.
  h.perf_stat_output(ipc_sample());
  auto r = h.run({"kavel_pmustat", "collect", "-json", "-"}, {.split_stderr = true});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  auto lines = json_lines(r.output, "collect -json -");
  ASSERT_EQ(lines.size(), 1u) << r.output;
  EXPECT_EQ(lines[0].text("metric"), "ipc");
  EXPECT_THAT(r.errors, HasSubstr("WARNING: No event is selected"));
  EXPECT_THAT(r.errors, HasSubstr("logical cpus num: 32")) << "the topology block is a message too";
}

TEST(machine_output_options, options_that_make_no_sense_together_are_refused_as_bad_usage) {
  REQUIRE_FAKE_HOST();
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"kavel_pmustat", "collect", "-m", "ipc", "-json", "a.json", "-csv"},
       "ERROR: -json cannot be used with -csv or -o."},
      {{"kavel_pmustat", "collect", "-m", "ipc", "-json", "a.json", "-o", "a.txt"},
       "ERROR: -json cannot be used with -csv or -o."},
      {{"kavel_pmustat", "collect", "-m", "di", "-json", "a.json"},
       "ERROR: -json cannot report the fabric metrics, whose tables the fabric tools write themselves."},
      {{"kavel_pmustat", "collect", "-m", "ipc", "-prom", "a.prom"},
       "ERROR: -prom needs -I: the file holds the values of the latest interval."},
      {{"kavel_hostscope", "sched", "-flame", "-json", "a.json"}, "ERROR: -json can not be used with -flame."},
  };
  for (const auto& c : cases) {
    std::string name = support::join(c.argv, " ");
    harness::fake_host h;
    auto r = h.run(c.argv, {.cwd = h.root()});
    EXPECT_EQ(r.status, 2) << name << ": " << r.output;
    EXPECT_EQ(error_lines(r.output), std::vector<std::string>{c.error}) << name;
    for (const char* file : {"a.json", "a.prom", "a.txt"})
      EXPECT_FALSE(fs::exists(h.root() + "/" + file)) << name << ": " << file;
  }
}

// ---- sched -json ----

// A scheduler host whose tracing tool replays `trace` as the dump of its recording.
struct sched_host {
  harness::fake_host h{{.schedstats = "0"}};
  explicit sched_host(const std::string& trace) {
    h.directory("/tmp");
    std::ofstream(h.root() + "/replay/perf-list-path.out")
        << "  sched:sched_switch  sched:sched_stat_runtime  sched:sched_stat_sleep  sched:sched_process_exit\n";
    h.tool("perf", "cat '" + h.root() + "/replay/perf-list-path.out'");
    std::ofstream(h.root() + "/replay/sched-script.out") << trace;
    std::ofstream(h.root() + "/replay/script.out") << "";
    h.tool_script(harness::dist_perf, "replaying_sched_perf.sh", {{"replay", h.root() + "/replay"}});
  }
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// "0->3->5" as the JSON array of its numbers.
std::string map_json(const std::string& shown) { return "[" + replaced(shown, "->", ",") + "]"; }

TEST(sched_json, one_line_per_task_with_every_column_of_the_csv_maps_as_arrays_and_names_repaired) {
  REQUIRE_FAKE_HOST();
  const std::string trace = slurp(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/worked_example.trace");
  // A name with a quote and a backslash, cut by the kernel inside a character.
  const std::string odd = "sv\"r\\\xc3";
  struct Case {
    const char* name;
    std::string trace;
    std::vector<std::string> args;
    std::string command;  // the repaired name
    std::string json = "t.json";
  } cases[] = {
      {"plain", trace, {}, "server"},
      {"odd name, with histograms", replaced(trace, "server", odd), {"-hist"}, "sv\"r\\\xef\xbf\xbd"},
      {"to standard output", trace, {}, "server", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sched_host s(c.trace);
    std::vector<std::string> argv{"kavel_hostscope", "sched", "-d", "1", "-csv", "t.csv", "-json", c.json};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = s.h.run(argv, {.split_stderr = true, .cwd = s.h.root(), .timeout_seconds = 40});
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    auto table = csv_rows(slurp(s.h.root() + "/t.csv"), "pid/tid");
    // On standard output nothing but the JSON lines, which json_lines checks one by one.
    auto lines = json_lines(c.json == "-" ? r.output : slurp(s.h.root() + "/" + c.json), c.name);
    if (c.json == "-") {
      EXPECT_THAT(r.errors, HasSubstr("pid/tid")) << "the table on standard error";
      EXPECT_THAT(r.errors, HasSubstr("Select -latency mode by default")) << "and the messages";
    }
    ASSERT_FALSE(table.empty());
    ASSERT_EQ(lines.size(), table.size());
    bool named = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string context = std::string(c.name) + ", task " + table[i]["pid/tid"];
      for (const auto& [header, shown] : table[i]) {
        std::string key = support::snake_case(header);
        if (key == "command") continue;
        if (key == "cpu_map" || key == "numa_map")
          EXPECT_EQ(lines[i].json[key], map_json(shown)) << context;
        else
          expect_same_value(lines[i], key, shown, context);
      }
      named = named || lines[i].text("command") == c.command;
      if (c.args.empty()) {
        EXPECT_FALSE(lines[i].has("delay_histogram")) << context;
        continue;
      }
      // The histogram's buckets: [low, high, count], low to high, counts adding up to the
      // delays the p99 column was taken from.
      simdjson::dom::parser p;
      simdjson::dom::array buckets;
      ASSERT_EQ(p.parse(lines[i].json["delay_histogram"]).get(buckets), simdjson::SUCCESS) << context;
      std::int64_t previous_high = -1, counted = 0;
      for (auto b : buckets) {
        std::int64_t low = 0, high = 0, count = 0;
        ASSERT_EQ(b.at(0).get_int64().get(low), simdjson::SUCCESS) << context;
        ASSERT_EQ(b.at(1).get_int64().get(high), simdjson::SUCCESS) << context;
        ASSERT_EQ(b.at(2).get_int64().get(count), simdjson::SUCCESS) << context;
        EXPECT_EQ(low, previous_high + 1) << context;
        previous_high = high;
        counted += count;
      }
      if (lines[i].number("p99_delay").value_or(0) > 0) {
        EXPECT_GT(counted, 0) << context;
      }
    }
    EXPECT_TRUE(named) << "a task named " << c.command;
  }
}

TEST(sched_json, dash_puts_the_lines_alone_on_standard_output_and_the_messages_on_standard_error) {
  REQUIRE_FAKE_HOST();
  sched_host s(slurp(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/worked_example.trace"));
  auto to_file =
      s.h.run({"kavel_hostscope", "sched", "-d", "1", "-json", "t.json"}, {.cwd = s.h.root(), .timeout_seconds = 40});
  ASSERT_EQ(to_file.status, 0) << to_file.output;
  auto r = s.h.run({"kavel_hostscope", "sched", "-d", "1", "-json", "-"},
                   {.split_stderr = true, .cwd = s.h.root(), .timeout_seconds = 40});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_FALSE(r.output.empty());
  // The same lines but for the time each run wrote them.
  auto without_timestamps = [](std::string text) {
    return std::regex_replace(text, std::regex("\"timestamp\":[0-9.]+,"), "");
  };
  EXPECT_EQ(without_timestamps(r.output), without_timestamps(slurp(s.h.root() + "/t.json")));
  EXPECT_NE(r.output.find("{\"host\":\""), std::string::npos) << r.output;
  EXPECT_EQ(r.errors.rfind("Select -latency mode by default\n", 0), 0u) << r.errors;
  EXPECT_EQ(r.errors.find('{'), std::string::npos) << r.errors;
}

TEST(sched_json, dash_to_a_reader_that_has_gone_ends_the_run_as_the_console_does) {
  REQUIRE_FAKE_HOST();
  sched_host s(slurp(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/worked_example.trace"));
  // Standard output is a pipe whose reader has ended before the program starts.
  auto r = s.h.run({"bash", "-c", "exec {w}> >(exit 0); wait $!; \"$0\" sched -d 1 -json - >&$w; echo \"status $?\"",
                    s.h.dist() + "/kavel_hostscope"},
                   {.split_stderr = true, .cwd = s.h.root(), .timeout_seconds = 40});
  EXPECT_EQ(r.output, "status " + std::to_string(128 + SIGPIPE) + "\n") << r.errors;
  EXPECT_EQ(r.errors.find("ERROR"), std::string::npos) << r.errors;
}

TEST(sched_json, dash_to_a_reader_that_leaves_after_the_first_byte_ends_the_run_as_the_console_does) {
  REQUIRE_FAKE_HOST();
  // Thousands of tasks make more lines than a pipe holds; the worked example's fit into it.
  std::string many;
  for (int t = 1000; t < 9000; ++t)
    many += "  " + std::to_string(t) + "/" + std::to_string(t) +
            " [000] 100.000000000: sched:sched_stat_runtime: comm=task pid=" + std::to_string(t) +
            " runtime=1000 [ns] vruntime=1 [ns]\n";
  const std::string few = slurp(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/worked_example.trace");
  struct Case {
    const char* name;
    const std::string& trace;
    const char* reader;
    int status;
  } cases[] = {
      {"lines more than the pipe holds, to a reader of one byte", many, "head -c1", 128 + SIGPIPE},
      {"lines that fit into the pipe, to a reader of one byte", few, "head -c1", 128 + SIGPIPE},
      {"lines that fit into the pipe, to a reader of them all", few, "cat", 0},
  };
  for (const auto& c : cases) {
    sched_host s(c.trace);
    auto r = s.h.run(
        {"bash", "-c",
         std::string("\"$0\" sched -d 1 -json - | ") + c.reader + " > /dev/null; echo \"status ${PIPESTATUS[0]}\"",
         s.h.dist() + "/kavel_hostscope"},
        {.split_stderr = true, .cwd = s.h.root(), .timeout_seconds = 40});
    EXPECT_EQ(r.output, "status " + std::to_string(c.status) + "\n") << c.name << "\n" << r.errors;
    EXPECT_EQ(r.errors.find("ERROR"), std::string::npos) << c.name << "\n" << r.errors;
  }
}

// ---- process -json ----

TEST(process_json, every_sampled_row_is_a_line_with_numbers_in_the_units_of_its_column) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program refuses to run otherwise";
  harness::temp_dir dir("process_json");
  const std::string tools = dir / "bin/third_party/sys_tools";
  fs::create_directories(tools);
  fs::copy_file(std::string(DIST_DIR) + "/kavel_hostscope", dir / "kavel_hostscope");
  write_file(tools + "/strace", "#!/bin/sh\n", 0755);
  write_file(tools + "/pidstat", "#!/bin/sh\ncat \"$(dirname \"$0\")/pidstat.out\"\n", 0755);
  write_file(tools + "/pidstat.out",
             "Linux 6.1 (vm) \t12/15/26 \t_x86_64_\t(2 CPU)\n"
             "\n"
             "04:37:01      UID       PID    %usr %system  %guest   %wait    %CPU   CPU  Command\n"
             "04:37:02        0     13045    12.5%    0.0%    0.0%    0.0%   12.5%     1  my \"worker\"\n"
             "04:37:02     1000        77    0.0%    1.0%    0.0%    0.0%    1.0%     0  gr\xc3\n"
             "\n"
             "04:37:01      UID       PID  minflt/s  majflt/s     VSZ     RSS   %MEM  Command\n"
             "04:37:02        0     13045      0.50      0.00    2.9M    1.6M   0.3%  my \"worker\"\n"
             "04:37:02        0     13046      0.00      0.00  512.0k    0.0B   0.0%  \x1b[31m\n");
  // The samples' Unix time: the banner's date at the time of day the table shows, in the time
  // zone of the run (east of UTC by `east` seconds).
  auto unix_time = [](const std::string& clock, long long east) {
    struct tm day {};
    day.tm_year = 2026 - 1900;
    day.tm_mon = 11;
    day.tm_mday = 15;
    long long seconds =
        std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 + std::stoi(clock.substr(6, 2));
    return static_cast<double>(static_cast<long long>(::timegm(&day)) + seconds - east);
  };
  struct Case {
    std::string json_arg;
    std::string zone;
    long long east;
  } cases[] = {{dir / "samples.json", "UTC0", 0}, {"-", "JST-9", 9 * 3600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_arg);
    outside::spawn_options o;
    o.in = outside::stream_mode::null;
    o.env = {"TZ=" + c.zone};
    auto r = outside::run_capture_split({dir / "kavel_hostscope", "process", "-cpu", "-mem", "-json", c.json_arg}, o);
    ASSERT_EQ(r.status, 0) << r.output << r.error;
    std::string json_text = c.json_arg == "-" ? r.output : slurp(c.json_arg);
    // The tables still on the console, which is standard error when the JSON is on standard output.
    const std::string console = c.json_arg == "-" ? r.error : r.output;
    auto lines = json_lines(json_text, c.json_arg);
    ASSERT_EQ(lines.size(), 4u) << json_text;

    // The rows of the tables, in the order of the lines: each number the table shows as a
    // plain number or a percentage is the line's, the time of day is the line's Unix time.
    std::vector<std::map<std::string, std::string>> table;
    std::vector<std::string> header;
    std::istringstream in(console);
    for (std::string row; std::getline(in, row);) {
      auto fields = support::to_strings(support::split_blanks(row));
      if (fields.empty() || fields[0].starts_with("-")) continue;
      if (fields[0] == "Time") {
        header = fields;
        continue;
      }
      if (header.empty() || fields.size() < header.size()) continue;
      std::map<std::string, std::string> cells;
      for (size_t i = 0; i + 1 < header.size(); ++i) cells[header[i]] = fields[i];
      table.push_back(std::move(cells));
    }
    ASSERT_EQ(table.size(), lines.size()) << console;
    for (size_t i = 0; i < lines.size(); ++i) {
      for (const auto& [column, shown] : table[i]) {
        const std::string key = support::snake_case(column);
        if (column == "Time") {
          EXPECT_EQ(lines[i].number(key), unix_time(shown, c.east)) << i << ": the sample of " << shown;
          continue;
        }
        std::string number = shown;
        if (number.ends_with("%")) number.pop_back();
        // A size the table shows in a unit of its own ("2.9M") is checked below in kB.
        if (auto v = support::parse_number(number)) {
          ASSERT_TRUE(lines[i].number(key)) << i << ": " << key << " is no number";
          EXPECT_NEAR(*lines[i].number(key), *v, 1e-9) << i << ": " << key << " shows " << shown;
        }
      }
    }
    struct Want {
      std::string kind, command;
      std::map<std::string, double> numbers;
    } want[] = {
        {"cpu",
         "my \"worker\"",
         {{"uid", 0}, {"pid", 13045}, {"percent_usr", 12.5}, {"percent_cpu", 12.5}, {"cpu", 1}}},
        {"cpu", "gr\xef\xbf\xbd", {{"uid", 1000}, {"pid", 77}, {"percent_system", 1.0}}},
        {"mem", "my \"worker\"", {{"minflt_s", 0.5}, {"vsz", 2.9 * 1024}, {"rss", 1.6 * 1024}, {"percent_mem", 0.3}}},
        {"mem", "\x1b[31m", {{"vsz", 512}, {"rss", 0}}},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text("kind"), want[i].kind) << i;
      EXPECT_EQ(lines[i].text("command"), want[i].command) << i;
      for (const auto& [key, value] : want[i].numbers) {
        ASSERT_TRUE(lines[i].number(key)) << i << ": " << key << " is no number";
        EXPECT_NEAR(*lines[i].number(key), value, 1e-9) << i << ": " << key;
      }
    }
  }
}

TEST(process_json, holds_the_samplers_full_values_while_the_tables_show_its_short_form) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program refuses to run otherwise";
  harness::temp_dir dir("process_json_full");
  const std::string tools = dir / "bin/third_party/sys_tools";
  fs::create_directories(tools);
  fs::copy_file(std::string(DIST_DIR) + "/kavel_hostscope", dir / "kavel_hostscope");
  write_file(tools + "/strace", "#!/bin/sh\n", 0755);
  write_file(tools + "/pidstat", "#!/bin/sh\ncat \"$(dirname \"$0\")/pidstat.out\"\n", 0755);
  // One second of the sampler in its two forms: its full values, and the short form it prints
  // of the same values, which the tables have always shown.
  const std::string banner = "Linux 6.1 (vm) \t12/15/26 \t_x86_64_\t(2 CPU)\n\n";
  const std::string cpu_header = "04:37:01      UID       PID    %usr %system  %guest   %wait    %CPU   CPU  Command\n";
  const std::string mem_header = "04:37:01      UID       PID  minflt/s  majflt/s     VSZ     RSS   %MEM  Command\n";
  const std::string io_header = "04:37:01      UID       PID   kB_rd/s   kB_wr/s kB_ccwr/s iodelay  Command\n";
  const std::string full = banner + cpu_header +
                           "04:37:02        0     13045   12.38    0.99    0.00    0.00   13.37     1  worker\n\n" +
                           mem_header +
                           "04:37:02        0     13045    277.23      0.00   78028   91692   0.37  worker\n"
                           "04:37:02        0     13046      0.00      0.00     512       0   0.00  idle\n\n" +
                           io_header + "04:37:02        0     13045     27.72      0.50  65432.10       3  worker\n";
  const std::string short_form =
      banner + cpu_header + "04:37:02        0     13045   12.4%    1.0%    0.0%    0.0%   13.4%     1  worker\n\n" +
      mem_header +
      "04:37:02        0     13045    277.23      0.00   76.2M   89.5M   0.4%  worker\n"
      "04:37:02        0     13046      0.00      0.00  512.0k    0.0k   0.0%  idle\n\n" +
      io_header + "04:37:02        0     13045     27.7k    512.0B     63.9M       3  worker\n";
  auto run = [&](const std::string& sampler_output) {
    write_file(tools + "/pidstat.out", sampler_output);
    outside::spawn_options o;
    o.in = outside::stream_mode::null;
    o.env = {"TZ=UTC0"};
    return outside::run_capture_split(
        {dir / "kavel_hostscope", "process", "-cpu", "-mem", "-io", "-json", dir / "samples.json"}, o);
  };
  auto today = run(short_form);
  ASSERT_EQ(today.status, 0) << today.output << today.error;
  auto r = run(full);
  ASSERT_EQ(r.status, 0) << r.output << r.error;
  EXPECT_EQ(r.output, today.output) << "the tables of the full values are those of the short form";

  auto lines = json_lines(slurp(dir / "samples.json"), "samples.json");
  ASSERT_EQ(lines.size(), 4u);
  const struct Want {
    std::string kind, command;
    std::map<std::string, double> numbers;
  } want[] = {
      {"cpu",
       "worker",
       {{"percent_usr", 12.38}, {"percent_system", 0.99}, {"percent_cpu", 13.37}, {"cpu", 1}, {"pid", 13045}}},
      {"mem", "worker", {{"minflt_s", 277.23}, {"vsz", 78028}, {"rss", 91692}, {"percent_mem", 0.37}}},
      {"mem", "idle", {{"vsz", 512}, {"rss", 0}, {"percent_mem", 0}}},
      {"io", "worker", {{"kb_rd_s", 27.72}, {"kb_wr_s", 0.5}, {"kb_ccwr_s", 65432.10}, {"iodelay", 3}}},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text("kind"), want[i].kind) << i;
    EXPECT_EQ(lines[i].text("command"), want[i].command) << i;
    for (const auto& [key, value] : want[i].numbers) {
      ASSERT_TRUE(lines[i].number(key)) << i << ": " << key << " is no number";
      EXPECT_EQ(*lines[i].number(key), value) << i << ": " << key << ", exactly as the sampler gave it";
    }
  }
}

// ---- network -json ----

TEST(network_json, each_counter_of_each_read_is_a_line_with_its_rate_from_the_second_read_on) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program refuses to run otherwise";
  harness::temp_dir dir("network_json");
  fs::create_directories(dir / "bin");
  // Every read finds 500 more bytes received.
  write_file(dir / "bin/ethtool",
             "#!/bin/sh\nhere=$(dirname \"$0\")/..\n"
             "if [ \"$1\" = -i ]; then echo 'driver: ixgbe'; exit 0; fi\n"
             "n=$(($(cat \"$here/reads\" 2>/dev/null || echo 0) + 1)); echo $n > \"$here/reads\"\n"
             "printf 'NIC statistics:\\n     rx_bytes: %d\\n     rx_queue_0_packets: 3\\n' "
             "$((96000 + n * 500))\n",
             0755);
  write_file(dir / "interrupts", "            CPU0\n");
  // No soft interrupt counted: the lines checked here are the counters'.
  write_file(dir / "softirqs", "                    CPU0\n      NET_RX:          0\n");
  fs::create_directories(dir / "net/eth1");
  const std::string fixtures = std::string(TEST_SOURCE_DIR) + "/e2e/fixtures";
  outside::spawn_options o;
  o.search_path = true;
  auto r =
      outside::run_capture_split({"unshare", "-m", "--propagation", "private", "bash", fixtures + "/network_host.sh",
                                  dir.path(), std::string(DIST_DIR) + "/kavel_hostscope", "-i", "eth1", "-I", "0.3",
                                  "-count", "3", "-json", "-", "-o", dir / "report.txt"},
                                 o);
  ASSERT_EQ(r.status, 0) << r.output << r.error;
  auto lines = json_lines(r.output, "network");
  ASSERT_EQ(lines.size(), 6u) << r.output;

  // The report of the same run, one per read: under a group's title each counter as
  // "name=value" and, from the second read on, " (+rate/s)"; its clock is the read's time.
  std::istringstream report(slurp(dir / "report.txt"));
  static const std::regex counter_line("\t([^=\t]+)=([0-9]+)(?: \\(\\+([0-9]+)/s\\))?");
  size_t read = 0, compared = 0;
  std::string group;
  for (std::string line; std::getline(report, line);) {
    if (line.find("  Interface: eth1") != std::string::npos) {
      ++read;
      ASSERT_LE(read, 3u) << "one report per read";
      // The lines of the read give the time of the report's clock (which may read the second
      // after the one the counters were read in).
      const double time = lines[(read - 1) * 2].number("time").value_or(0);
      time_t whole = static_cast<time_t>(time);
      struct tm local {};
      ::localtime_r(&whole, &local);
      const int clock =
          std::stoi(line.substr(0, 2)) * 3600 + std::stoi(line.substr(3, 2)) * 60 + std::stoi(line.substr(6, 2));
      const int read_clock = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
      EXPECT_LE(std::abs(clock - read_clock), 1) << line << " against " << support::shortest_repr(time);
      continue;
    }
    std::smatch m;
    if (!line.empty() && line.back() == ':' && line[0] != '\t') {
      group = support::snake_case(line.substr(0, line.size() - 1));
    } else if (read > 0 && std::regex_match(line, m, counter_line)) {
      const json_object* j = nullptr;
      for (size_t i = (read - 1) * 2; i < read * 2; ++i)
        if (lines[i].text("counter") == m[1].str()) j = &lines[i];
      ASSERT_TRUE(j) << "read " << read << ": no line of " << m[1];
      ++compared;
      EXPECT_EQ(j->text("group"), group) << line;
      EXPECT_EQ(j->number("value"), support::parse_number(m[2].str())) << line;
      if (m[3].matched) {
        ASSERT_TRUE(j->number("rate")) << line;
        EXPECT_NEAR(*j->number("rate"), *support::parse_number(m[3].str()), 1) << line;
      } else {
        EXPECT_TRUE(j->is_null("rate")) << line;
      }
    }
  }
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(compared, lines.size()) << "every line stands for a counter of the report";
  for (size_t read = 0; read < 3; ++read) {
    std::map<std::string, const json_object*> by_counter;
    for (size_t i = read * 2; i < read * 2 + 2; ++i) by_counter[lines[i].text("counter")] = &lines[i];
    ASSERT_EQ(by_counter.count("rx_bytes"), 1u) << read;
    const auto& rx = *by_counter["rx_bytes"];
    EXPECT_EQ(rx.text("interface"), "eth1");
    EXPECT_EQ(rx.text("group"), "receive_total");
    EXPECT_EQ(rx.number("value"), 96000 + 500 * (read + 1)) << read;
    ASSERT_TRUE(rx.number("time")) << read;
    ASSERT_EQ(by_counter.count("rx_queue_0_packets"), 1u) << read;
    EXPECT_EQ(by_counter["rx_queue_0_packets"]->text("group"), "receive_packet");
    if (read == 0) {
      EXPECT_TRUE(rx.is_null("rate")) << "no earlier read";
    } else {
      ASSERT_TRUE(rx.number("rate")) << read;
      // 500 bytes in about 0.3 s.
      EXPECT_NEAR(*rx.number("rate"), 500 / 0.3, 500 / 0.3 * 0.5) << read;
      EXPECT_EQ(by_counter["rx_queue_0_packets"]->number("rate"), 0.0) << "a counter that stands still";
    }
  }
}

// ---- collect -prom ----

// promtool's verdict on a scrape file: its output, empty when it has nothing to say.
std::string promtool_check(const std::string& text) {
  outside::spawn_options o;
  o.input = text;
  o.search_path = true;
  auto r = outside::run_capture({"promtool", "check", "metrics"}, o);
  if (r.status != 0) return "status " + std::to_string(r.status.value_or(-1)) + ": " + r.output;
  return r.output;
}

// The value of the sample of `family` whose labels include `labels` ("object=\"system\"").
std::optional<double> sample_value(const std::string& text, const std::string& family, const std::string& labels) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(family + "{", 0) != 0 || line.find(labels) == std::string::npos) continue;
    return support::parse_number(line.substr(line.rfind(' ') + 1));
  }
  return std::nullopt;
}

TEST(collect_prom, every_interval_replaces_the_file_with_values_promtool_accepts) {
  REQUIRE_FAKE_HOST();
  if (!outside::which("promtool")) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh test)";
  const std::string per_socket = ipc_sample(at_t + socket_label("S0")) + ipc_sample(at_t + socket_label("S1"));
  struct Case {
    const char* name;
    harness::host_spec spec;
    std::string records;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, double>> want;  // family, labels at their start: value
  } cases[] = {
      {"whole host",
       {.cpus = 32},
       ipc_sample(at_t),
       {"-m", "ipc"},
       {{"kavel_instructions_per_cycle{object=\"system\",kind=\"system\"", 2},
        {"kavel_retired_instructions_total{object=\"system\"", 3 * 6e9}}},
      {"per socket",
       {.sockets = 2},
       per_socket,
       {"-m", "ipc", "-A", "skt"},
       {{"kavel_cpu_frequency_hertz{object=\"socket-S1\",kind=\"socket\"", 3e9},
        {"kavel_branch_miss_ratio{object=\"socket-S0\"", 0.01}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h(c.spec);
    h.tool(harness::dist_perf, interval_tool(c.records, 3, "0.1"));
    fs::create_directories(h.root() + "/textfiles");
    const std::string file = h.root() + "/textfiles/kavel.prom";
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-q", "-I", "100", "-count", "3", "-prom", file};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    mode_t before = ::umask(077);
    auto r = h.run(argv, {.cwd = h.root()});
    ::umask(before);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string text = slurp(file);
    EXPECT_EQ(promtool_check(text), "") << text;
    for (const auto& [labels, value] : c.want) {
      auto family = labels.substr(0, labels.find('{'));
      EXPECT_EQ(sample_value(text, family, labels.substr(labels.find('{') + 1)), value) << labels << "\n" << text;
    }
    EXPECT_THAT(text, HasSubstr("# TYPE kavel_last_update_timestamp_seconds gauge\n"));
    auto stamp = sample_value(text, "kavel_last_update_timestamp_seconds", "host=");
    ASSERT_TRUE(stamp) << text;
    EXPECT_NEAR(*stamp, static_cast<double>(::time(nullptr)), 60);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by a scraper of another user, whatever the umask";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(h.root() + "/textfiles")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"kavel.prom"}) << "no temporary file stays";
  }
}

// The retired instructions of the fixture: CPU c in interval i (seconds 1, 2, 3) retires
// (c + 1) * i * 10^9, unevenly, so that a count standing for the interval's rather than the
// run's, or a CPU's that went astray, changes the rates.
double fixture_instructions(int cpu, int interval) { return (cpu + 1) * interval * 1e9; }

// The scrape file after the first `intervals` intervals of -I 1000 over three CPUs, counted per
// CPU or for the whole host from the same counts.
std::string scrape_after(int intervals, bool per_cpu) {
  harness::fake_host h({.cpus = 3});
  std::string stream;
  for (int i = 1; i <= intervals; ++i) {
    const std::string at = at_interval(i + 0.0001);
    double host_total = 0;
    for (int cpu = 0; cpu < 3; ++cpu) {
      host_total += fixture_instructions(cpu, i);
      if (per_cpu)
        stream += ipc_sample(at + "\"cpu\" : \"" + std::to_string(cpu) + "\", ",
                             support::shortest_repr(fixture_instructions(cpu, i)));
    }
    if (!per_cpu)
      stream += sample(ipc_events, {"3000.0", "9000000000", support::shortest_repr(host_total), "3000", "30"}, at);
  }
  h.perf_stat_output(stream);
  const std::string file = h.root() + "/kavel.prom";
  std::vector<std::string> argv{"kavel_pmustat",           "collect", "-q", "-m", "ipc", "-I", "1000", "-count",
                                std::to_string(intervals), "-prom",   file};
  if (per_cpu) argv.insert(argv.end(), {"-A", "core"});
  auto r = h.run(argv, {.cwd = h.root()});
  EXPECT_EQ(r.status, 0) << r.output;
  return slurp(file);
}

// rate() as a scraper works it out from two scrapes of consecutive intervals one second
// apart: the rise of the counter over the second. Summed over the CPUs it is the host's.
TEST(collect_prom, raw_counts_are_counters_whose_rates_over_the_cpus_add_up_to_the_hosts) {
  REQUIRE_FAKE_HOST();
  const std::string family = "kavel_retired_instructions_total";
  const std::string cpus_before = scrape_after(2, true), cpus_after = scrape_after(3, true);
  const std::string host_before = scrape_after(2, false), host_after = scrape_after(3, false);
  EXPECT_THAT(cpus_after, HasSubstr("# TYPE " + family + " counter\n"));
  double sum_of_rates = 0;
  for (int cpu = 0; cpu < 3; ++cpu) {
    const std::string labels = "object=\"cpu-" + std::to_string(cpu) + "\"";
    auto before = sample_value(cpus_before, family, labels), after = sample_value(cpus_after, family, labels);
    ASSERT_TRUE(before && after) << labels << "\n" << cpus_after;
    EXPECT_EQ(*after, fixture_instructions(cpu, 1) + fixture_instructions(cpu, 2) + fixture_instructions(cpu, 3))
        << labels << ": the counts of the whole run";
    EXPECT_EQ(*after - *before, fixture_instructions(cpu, 3)) << labels << ": the rate of the last second";
    sum_of_rates += *after - *before;
  }
  auto before = sample_value(host_before, family, "object=\"system\"");
  auto after = sample_value(host_after, family, "object=\"system\"");
  ASSERT_TRUE(before && after) << host_after;
  EXPECT_EQ(sum_of_rates, *after - *before) << host_before << host_after;
  EXPECT_EQ(*after - *before, 6 * 3e9) << "the host's count of the last second";
  if (outside::which("promtool")) {
    for (const auto* text : {&cpus_after, &host_after}) EXPECT_EQ(promtool_check(*text), "") << *text;
  }
}

TEST(collect_prom, a_link_at_the_name_is_refused_and_what_it_points_at_is_left_alone) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32});
  h.tool(harness::dist_perf, interval_tool(ipc_sample(at_t), 3, "0.1"));
  write_file(h.root() + "/precious", "keep\n");
  fs::create_symlink(h.root() + "/precious", h.root() + "/kavel.prom");
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-I", "100", "-prom", h.root() + "/kavel.prom"},
                 {.cwd = h.root()});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(error_lines(r.output), std::vector<std::string>{"ERROR: " + h.root() +
                                                            "/kavel.prom is a symbolic link; refusing to write "
                                                            "through it."});
  EXPECT_EQ(slurp(h.root() + "/precious"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(h.root() + "/kavel.prom"));
  EXPECT_TRUE(r.calls(harness::dist_perf).empty()) << "refused before counting";
}

TEST(collect_prom, a_run_stopped_by_a_signal_leaves_its_last_complete_interval) {
  REQUIRE_FAKE_HOST();
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"interrupt", SIGINT}, {"terminate", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h({.cpus = 32});
    h.tool(harness::dist_perf, interval_tool(ipc_sample(at_t), 100, "0.1", 3));
    const std::string file = h.root() + "/kavel.prom";
    harness::run_options o{.cwd = h.root(), .timeout_seconds = 40};
    o.signal_when = "counting";
    o.signal = c.signal;
    o.signal_group = true;
    // The signal comes after the third interval.
    auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-I", "100", "-count", "100", "-prom", file}, o);
    ASSERT_TRUE(fs::exists(file)) << r.output;
    std::string text = slurp(file);
    EXPECT_EQ(promtool_check(text), "") << text;
    EXPECT_EQ(sample_value(text, "kavel_instructions_per_cycle", "object=\"system\""), 2) << text;
    EXPECT_TRUE(sample_value(text, "kavel_last_update_timestamp_seconds", "host=")) << text;
  }
}

// ---- The file holds one whole interval at a time ----

const std::vector<std::string> topdown_events = {"cpu/event=0x76/", "cpu/event=0xb5,umask=0x1/",
                                                 "cpu/event=0xb5,umask=0x4/", "cpu/event=0xc3/", "cpu/event=0xc1/"};

// The records of interval `i` of one aggregate (`label`: its label fields) for -m ipc,topdown:
// an IPC of i (or an unusable IPC) and a front end bound of i percent, so that every value of
// the file tells which interval it came from.
std::string numbered_records(int i, const std::string& label, bool ipc_usable) {
  const std::string at = at_interval(0.1 * i + 0.0001) + label;
  const std::string retired = ipc_usable ? std::to_string(i * 3000000000LL) : "<not supported>";
  return sample(ipc_events, {"1000.0", "3000000000", retired, "1000", "10"}, at) +
         sample(topdown_events, {"1000000000", std::to_string(i * 10000000LL), "0", "0", "0"}, at);
}

// How a counting tool ends after its intervals.
enum class tool_end {
  ends,                        // at once, as at the end of its count
  dies_in_an_interval,         // after printing a part of one more interval, with a failure
  prints_a_part_when_stopped,  // it says "counting" and waits; an interrupt or a termination
                               // makes it print a part of one more interval and end
};

// A counting tool that prints `intervals` 0.15 s apart and then ends as `end` says, `cut`
// being the part of the interval after them.
std::string numbered_intervals_tool(const std::vector<std::string>& intervals, const std::string& cut, tool_end end) {
  std::string script = "case \"$1\" in\n  stat)\n    cut='" + cut + "'\n";
  // Printed once, however many stops come.
  script += "    trap 'trap \"\" INT TERM; printf \"%s\" \"$cut\" >&2; exit 0' INT TERM\n";
  for (const auto& records : intervals) script += "    printf '%s' '" + records + "' >&2; sleep 0.15\n";
  if (end == tool_end::dies_in_an_interval) script += "    printf '%s' \"$cut\" >&2; exit 1\n";
  if (end == tool_end::prints_a_part_when_stopped)
    script += "    echo counting > /proc/$PPID/fd/1\n    while :; do sleep 0.05; done\n";
  return script + "    ;;\nesac";
}

// The samples of `family` in a scrape file, by their object label.
std::map<std::string, double> samples_by_object(const std::string& text, const std::string& family) {
  static const std::regex object("object=\"([^\"]*)\"");
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!line.starts_with(family + "{") || !std::regex_search(line, m, object)) continue;
    out[m[1]] = support::parse_number(line.substr(line.rfind(' ') + 1)).value_or(-1);
  }
  return out;
}

TEST(collect_prom, after_every_interval_and_at_every_way_out_the_file_holds_exactly_one_whole_interval) {
  REQUIRE_FAKE_HOST();
  const std::string s0 = socket_label("S0"), s1 = socket_label("S1");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> labels;   // the label fields of each aggregate
    std::vector<std::string> objects;  // their object labels
    tool_end end;
    int signal = 0;             // sent to the run's process group once the tool says "counting"
    int ipc_unusable_in = 0;    // the interval whose IPC cannot be computed
    int socket_missing_in = 0;  // the interval without the second socket
    // The records of the last aggregate in the interval cut short after them: none cuts it
    // between two aggregates, seven inside the breakdown's records.
    size_t cut_records = 0;
  } cases[] = {
      {"whole host, counted to its end", {}, {""}, {"system"}, tool_end::ends},
      {"whole host, the IPC unusable in the last interval", {}, {""}, {"system"}, tool_end::ends, 0, 4},
      {"per socket, counted to its end", {"-A", "skt"}, {s0, s1}, {"socket-S0", "socket-S1"}, tool_end::ends},
      {"per socket, the IPC unusable in the last interval",
       {"-A", "skt"},
       {s0, s1},
       {"socket-S0", "socket-S1"},
       tool_end::ends,
       0,
       4},
      {"per socket, a socket missing from an interval",
       {"-A", "skt"},
       {s0, s1},
       {"socket-S0", "socket-S1"},
       tool_end::ends,
       0,
       0,
       2},
      {"per socket, a socket missing from the interval before the last",
       {"-A", "skt"},
       {s0, s1},
       {"socket-S0", "socket-S1"},
       tool_end::ends,
       0,
       0,
       3},
      {"per socket, the counting tool dies inside an interval",
       {"-A", "skt"},
       {s0, s1},
       {"socket-S0", "socket-S1"},
       tool_end::dies_in_an_interval},
      {"per socket, the counting tool dies inside the records of a socket",
       {"-A", "skt"},
       {s0, s1},
       {"socket-S0", "socket-S1"},
       tool_end::dies_in_an_interval,
       0,
       0,
       0,
       7},
      {"per socket, Ctrl+C",
       {"-A", "skt"},
       {s0, s1},
       {"socket-S0", "socket-S1"},
       tool_end::prints_a_part_when_stopped,
       SIGINT},
      {"per socket, terminated",
       {"-A", "skt"},
       {s0, s1},
       {"socket-S0", "socket-S1"},
       tool_end::prints_a_part_when_stopped,
       SIGTERM},
      {"the counted command ends",
       {"-cmd", "sleep 2"},
       {""},
       {"task"},
       tool_end::prints_a_part_when_stopped,
       0,
       0,
       0,
       3},
  };
  const int intervals = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::fake_host h({.sockets = 2});
    std::vector<std::string> printed;
    for (int i = 1; i <= intervals; ++i) {
      std::string records;
      for (size_t a = 0; a < c.labels.size(); ++a)
        if (a == 0 || i != c.socket_missing_in) records += numbered_records(i, c.labels[a], i != c.ipc_unusable_in);
      printed.push_back(records);
    }
    // The next interval cut short: whole aggregates but the last, and a part of that one.
    std::string cut;
    for (size_t a = 0; a + 1 < c.labels.size(); ++a) cut += numbered_records(intervals + 1, c.labels[a], true);
    const std::string last = numbered_records(intervals + 1, c.labels.back(), true);
    size_t part = 0;
    for (size_t lines = 0; lines < c.cut_records; ++lines) part = last.find('\n', part) + 1;
    cut += last.substr(0, part);
    h.tool(harness::dist_perf, numbered_intervals_tool(printed, cut, c.end));
    const std::string file = h.root() + "/kavel.prom";

    // Every state of the file while the run goes on.
    std::atomic<bool> running{true};
    std::vector<std::string> seen;
    std::thread reader([&] {
      while (running) {
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (seen.empty() || seen.back() != text) seen.push_back(text);
      }
    });
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-q",  "-m",    "ipc,topdown", "-I",
                                  "100",           "-count",  "100", "-prom", file};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    harness::run_options o{.cwd = h.root(), .timeout_seconds = 40};
    if (c.signal) {
      o.signal_when = "counting";
      o.signal = c.signal;
      o.signal_group = true;
    }
    auto r = h.run(argv, o);
    running = false;
    reader.join();

    // The interval a state of the file holds, checked whole: every aggregate of that interval
    // and nothing else, each family of the same interval.
    auto interval_of = [&](const std::string& text, const std::string& context) -> int {
      auto frontend = samples_by_object(text, "kavel_topdown_frontend_bound_ratio");
      if (frontend.empty()) {
        ADD_FAILURE() << context << ": no interval in the file:\n" << text;
        return 0;
      }
      const int i = static_cast<int>(std::lround(frontend.begin()->second * 100));
      std::map<std::string, double> want;
      for (size_t a = 0; a < c.objects.size(); ++a)
        if (a == 0 || i != c.socket_missing_in) want[c.objects[a]] = i;
      std::map<std::string, double> percent;  // the ratio as the interval's number
      for (const auto& [object, ratio] : frontend) percent[object] = std::round(ratio * 100 * 1e6) / 1e6;
      EXPECT_EQ(percent, want) << context << ": the front end bound of interval " << i << "\n" << text;
      if (i == c.ipc_unusable_in) want.clear();
      EXPECT_EQ(samples_by_object(text, "kavel_instructions_per_cycle"), want)
          << context << ": the IPC of interval " << i << "\n"
          << text;
      EXPECT_NE(text.find("\nkavel_last_update_timestamp_seconds{"), std::string::npos) << context;
      return i;
    };
    ASSERT_FALSE(seen.empty()) << r.output;
    int before = 0;
    for (size_t k = 0; k < seen.size(); ++k) {
      int i = interval_of(seen[k], "state " + std::to_string(k));
      EXPECT_GT(i, before) << "state " << k << ": intervals come in order, each once";
      before = i;
    }
    EXPECT_GE(seen.size(), 2u) << "the file is replaced as the intervals end";
    const std::string text = slurp(file);
    EXPECT_EQ(interval_of(text, "at the end"), intervals) << "the last whole interval\n" << r.output;
    if (outside::which("promtool")) {
      EXPECT_EQ(promtool_check(text), "") << text;
    }
  }
}

TEST(collect_prom, the_breakdown_tree_is_a_ratio_from_0_to_1_per_node_as_the_table_shows_it) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  auto events = breakdown_events(h);
  ASSERT_EQ(events.size(), 101u);
  h.tool(harness::dist_perf, interval_tool(breakdown_records(events, at_t), 2, "0.1"));
  const auto worked = harness::worked_sample_named("realistic");
  const std::string file = h.root() + "/kavel.prom";
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details", "-I", "100", "-count", "2", "-prom", file},
                 {.split_stderr = true, .cwd = h.root()});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  const std::string text = slurp(file);
  if (outside::which("promtool")) {
    EXPECT_EQ(promtool_check(text), "") << text;
  }

  // The last tree of the table: the value begins in column 51, the label indented four spaces
  // a level; a share ends in "%", a latency in cycles has no unit.
  std::vector<std::string> tree;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Metric")) tree.clear();
    if (line.size() > 50 && line.find_first_not_of(' ') < 50 && !line.starts_with("Metric") && !line.starts_with("-"))
      tree.push_back(line);
  }
  ASSERT_EQ(tree.size(), worked.nodes.size()) << r.output;
  std::vector<std::string> parents;
  std::set<std::string> paths;
  size_t ratios = 0;
  for (const auto& line : tree) {
    const size_t indent = line.find_first_not_of(' ');
    std::string label = line.substr(indent, 50 - indent);
    label.erase(label.find_last_not_of(' ') + 1);
    std::string shown = line.substr(50);
    const bool share = shown.ends_with("%");
    if (share) shown.pop_back();
    auto value = support::parse_number(shown);
    ASSERT_TRUE(value) << line;
    parents.resize(indent / 4);
    parents.push_back(support::snake_case(label));
    const std::string path = support::join(parents, ".");
    paths.insert(path);
    const std::string labels = "path=\"" + path + "\"";
    if (share) {
      ++ratios;
      auto ratio = sample_value(text, "kavel_topdown_details_ratio", labels);
      ASSERT_TRUE(ratio) << path << "\n" << text;
      EXPECT_GE(*ratio, 0) << path;
      EXPECT_LE(*ratio, 1) << path;
      // The table shows two decimals of the percentage.
      EXPECT_NEAR(*ratio, *value / 100, 0.00005 + 1e-12) << path << ": the table shows " << line;
    } else {
      auto cycles = sample_value(text, "kavel_topdown_details_latency_cycles", labels);
      ASSERT_TRUE(cycles) << path << "\n" << text;
      EXPECT_NEAR(*cycles, *value, 0.005 + 1e-9) << path << ": the table shows " << line;
    }
  }
  EXPECT_EQ(paths.size(), tree.size()) << "each node has a path of its own";
  EXPECT_GT(ratios, 0u);
  EXPECT_EQ(samples_by_object(text, "kavel_topdown_details_ratio").size(), 1u) << "the whole host only";
}

// ---- A node exporter serves the file ----

// A port on 127.0.0.1 that nothing listens on now.
int free_port() {
  outside::unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The body of GET <path> from 127.0.0.1:<port>; nullopt when nothing answers.
std::optional<std::string> http_get(int port, const std::string& path) {
  outside::unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(s.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return std::nullopt;
  std::string response;
  char buf[65536];
  for (ssize_t n; (n = ::read(s.get(), buf, sizeof buf)) > 0;) response.append(buf, static_cast<size_t>(n));
  auto body = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") == std::string::npos || body == std::string::npos)
    return std::nullopt;
  return response.substr(body + 4);
}

// A node exporter on 127.0.0.1 serving the text files of `dir` and nothing else; ended with
// the object.
class node_exporter {
 public:
  explicit node_exporter(const std::string& dir) : port_(free_port()) {
    outside::spawn_options o;
    o.in = outside::stream_mode::null;
    o.out = outside::stream_mode::null;
    o.err = outside::stream_mode::null;
    o.search_path = true;
    child_ = outside::child_process::start(
        {"prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
         "--collector.textfile.directory=" + dir, "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        o);
  }
  ~node_exporter() {
    child_.send_signal(SIGTERM);
    child_.wait();
  }
  // /metrics once the exporter answers (it takes a moment to listen).
  std::optional<std::string> metrics() const {
    for (int i = 0; i < 100; ++i) {
      if (auto body = http_get(port_, "/metrics")) return body;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  int port_;
  outside::child_process child_;
};

TEST(collect_prom, a_node_exporter_serves_the_values_and_a_reader_never_finds_the_file_half_written) {
  REQUIRE_FAKE_HOST();
  if (!outside::which("prometheus-node-exporter"))
    GTEST_SKIP() << "prometheus-node-exporter is not installed (scripts/install-deps.sh test)";
  harness::fake_host h({.cpus = 32});
  // Thirty intervals, a tenth of a second apart.
  h.tool(harness::dist_perf, interval_tool(ipc_sample(at_t), 30, "0.1"));
  const std::string dir = h.root() + "/textfiles";
  fs::create_directories(dir);
  const std::string file = dir + "/kavel.prom";
  node_exporter exporter(dir);
  ASSERT_TRUE(exporter.metrics()) << "the exporter answers";

  std::atomic<bool> running{true};
  std::vector<std::string> broken;
  size_t reads = 0;
  std::thread reader([&] {
    while (running) {
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      std::string text((std::istreambuf_iterator<char>(in)), {});
      ++reads;
      // Whole: ends with its last line and holds every family it had from the first write.
      bool whole = !text.empty() && text.back() == '\n' &&
                   text.find("kavel_last_update_timestamp_seconds{") != std::string::npos &&
                   text.find("kavel_instructions_per_cycle{") != std::string::npos;
      if (!whole && broken.size() < 3) broken.push_back(text);
    }
  });
  harness::run_result r;
  std::thread run([&] {
    r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-I", "100", "-count", "30", "-prom", file},
              {.cwd = h.root(), .timeout_seconds = 60});
  });
  // Scraped while the run goes on.
  std::optional<std::string> during;
  for (int i = 0; i < 200 && !during; ++i) {
    auto body = exporter.metrics();
    if (body && body->find("kavel_instructions_per_cycle{") != std::string::npos) during = body;
    std::this_thread::sleep_for(20ms);
  }
  run.join();
  running = false;
  reader.join();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(broken, std::vector<std::string>{}) << "of " << reads << " reads";
  EXPECT_GT(reads, 10u);
  ASSERT_TRUE(during) << "our families served during the run";
  EXPECT_EQ(sample_value(*during, "kavel_instructions_per_cycle", "object=\"system\""), 2) << *during;
  auto after = exporter.metrics();
  ASSERT_TRUE(after);
  EXPECT_EQ(sample_value(*after, "kavel_cpu_frequency_hertz", "kind=\"system\""), 3e9) << *after;
  EXPECT_TRUE(sample_value(*after, "kavel_last_update_timestamp_seconds", "host=")) << *after;
  EXPECT_THAT(*after, HasSubstr("node_textfile_scrape_error 0")) << "the exporter read the file without fault";
}

}  // namespace
