// `kavel_hostscope sched -I` through the kernel engine on this machine: the tables and records
// of each interval, the scrape file they feed, and its bounded series under a fork storm.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/wall_clock.h"

using harness::slurp;
using testing::HasSubstr;

namespace {

// The samples of a scrape file: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The series of each family: a family's name (a histogram's without _bucket, _sum, _count)
// -> the distinct label sets without le.
std::map<std::string, std::set<std::string>> series(const std::string& text) {
  std::map<std::string, std::set<std::string>> out;
  static const std::regex le(",le=\"[^\"]*\"");
  for (const auto& [key, value] : samples(text)) {
    std::string name = key.substr(0, key.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      if (name.starts_with("kavel_sched_wakeup_delay_seconds") && name.ends_with(suffix))
        name = "kavel_sched_wakeup_delay_seconds";
    out[name].insert(std::regex_replace(key.substr(key.find('{')), le, ""));
  }
  return out;
}

// promtool's verdict on a scrape file: nothing said and status 0 when it takes it without a
// lint warning; nullopt without promtool.
std::optional<std::string> promtool_says(const std::string& path) {
  if (!outside::which("promtool")) return std::nullopt;
  auto run = outside::run_capture({"/bin/sh", "-c", "promtool check metrics < \"$0\" 2>&1; echo status=$?", path});
  return run.output;
}

// A pipe ping-pong of two processes under a name of this test's own (other runs on the host
// may ping-pong too), until the run ends it: `python3 <script> <name>`.
std::string pingpong_name() { return "pingpong-" + std::to_string(::getpid() % 100000); }

// `before` runs first, once the workload has its name.
std::string pingpong_script(const harness::fake_host& h, const std::string& before = "") {
  std::string script = h.root() + "/pingpong.py";
  std::ofstream(script) << "import os, signal, sys, time\n"
                           "open('/proc/self/comm', 'w').write(sys.argv[1])\n"
                        << before
                        << "r1, w1 = os.pipe()\nr2, w2 = os.pipe()\n"
                           "if os.fork() == 0:\n"
                           "    os.close(w1); os.close(r2)\n"
                           "    while True:\n"
                           "        b = os.read(r1, 1)\n"
                           "        if not b: os._exit(0)\n"
                           "        os.write(w2, b)\n"
                           "os.close(r1); os.close(w2)\n"
                           "while True:\n"
                           "    os.write(w1, b'x'); os.read(r2, 1)\n";
  return script;
}

}  // namespace

TEST(sched_intervals, each_interval_has_its_table_and_records_and_the_scrape_file_sums_them) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  std::string json = h.root() + "/rows.json", csv = h.root() + "/rows.csv", prom = h.root() + "/sched.prom";
  auto r = h.run({"kavel_hostscope", "sched", "-engine", "bpf", "-I", "0.5", "-count", "3", "-hist", "-json", json,
                  "-csv", csv, "-prom", prom, "-cmd", "python3 " + pingpong_script(h) + " " + pingpong_name()});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* heading : {"Interval 1: ", "Interval 2: ", "Interval 3: "})
    EXPECT_THAT(r.output, HasSubstr(heading));
  EXPECT_THAT(r.output, testing::Not(HasSubstr("Interval 4: "))) << "-count ends the run";

  // The records of each interval carry its bounds; the intervals follow each other.
  simdjson::dom::parser parser;
  std::istringstream in(slurp(json));
  std::map<double, double> bounds;  // start -> end
  // Switches over the intervals by process, every row of its threads whatever their names
  // (the workload was python3 for a moment before it took its name); the workload's processes.
  std::map<std::string, long long> switches;
  std::set<std::string> workload;
  for (std::string line; std::getline(in, line);) {
    simdjson::dom::object o;
    ASSERT_EQ(parser.parse(line).get(o), simdjson::SUCCESS) << line;
    double start = double(o["interval_start"]), end = double(o["interval_end"]);
    EXPECT_LT(start, end);
    bounds[start] = end;
    std::string pid_tid{std::string_view(o["pid_tid"])};
    std::string pid = pid_tid.substr(0, pid_tid.find('/'));
    switches[pid] += int64_t(o["switch"]);
    if (std::string_view(o["command"]) == pingpong_name()) workload.insert(pid);
  }
  ASSERT_EQ(bounds.size(), 3u);
  for (auto it = bounds.begin(); std::next(it) != bounds.end(); ++it)
    EXPECT_DOUBLE_EQ(it->second, std::next(it)->first) << "one interval starts where the last ended";
  std::string rows = slurp(csv);
  EXPECT_TRUE(rows.starts_with("interval start;interval end;pid/tid;")) << rows.substr(0, 200);
  EXPECT_EQ(rows.find("interval start"), rows.rfind("interval start")) << "one header";

  // The scrape file's counters are the sums of the intervals' rows.
  std::string text = slurp(prom);
  auto values = samples(text);
  ASSERT_FALSE(workload.empty()) << r.output;
  for (const auto& pid : workload) {
    long long count = switches[pid];
    std::string key = "kavel_sched_switches_total{comm=\"" + pingpong_name() + "\",pid=\"" + pid + "\",host=\"" +
                      outside::host_name() + "\"}";
    ASSERT_TRUE(values.contains(key)) << key << "\n" << text;
    EXPECT_EQ(values[key], static_cast<double>(count)) << key;
  }
  EXPECT_EQ(std::filesystem::status(prom).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
  if (auto said = promtool_says(prom)) {
    EXPECT_EQ(*said, "status=0\n") << "promtool check metrics";
  }
}

TEST(sched_intervals, a_reader_that_falls_behind_still_gives_each_interval_its_own_events) {
  // The workload stops the program itself (its parent) for 1.5 s from 1.25 s on, with a
  // ping-pong going on all along: the three intervals the stop spans are read
  // only afterwards, at once, yet each must hold its own half second of switches.
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  std::string json = h.root() + "/rows.json";
  std::string script = pingpong_script(h,
                                       "reader = os.getppid()\n"
                                       "if os.fork() == 0:\n"
                                       "    time.sleep(1.25); os.kill(reader, signal.SIGSTOP)\n"
                                       "    time.sleep(1.5); os.kill(reader, signal.SIGCONT); os._exit(0)\n");
  const std::string name = pingpong_name();
  auto r = h.run({"kavel_hostscope", "sched", "-engine", "bpf", "-I", "0.5", "-count", "8", "-buffer", "256", "-json",
                  json, "-cmd", "python3 " + script + " " + name});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_THAT(r.output, testing::Not(HasSubstr("lost"))) << "a full buffer would thin the stopped intervals";

  simdjson::dom::parser parser;
  std::istringstream in(slurp(json));
  std::map<double, double> bounds;                                // start -> end
  std::map<double, std::map<std::string, long long>> by_process;  // start -> pid -> switches
  std::set<std::string> workload;
  for (std::string line; std::getline(in, line);) {
    simdjson::dom::object o;
    ASSERT_EQ(parser.parse(line).get(o), simdjson::SUCCESS) << line;
    double start = double(o["interval_start"]);
    bounds[start] = double(o["interval_end"]);
    std::string pid_tid{std::string_view(o["pid_tid"])};
    std::string pid = pid_tid.substr(0, pid_tid.find('/'));
    by_process[start][pid] += int64_t(o["switch"]);
    if (std::string_view(o["command"]) == name) workload.insert(pid);
  }
  ASSERT_EQ(bounds.size(), 8u) << "every interval has its rows";
  std::vector<long long> switches;
  for (const auto& [start, end] : bounds) {
    EXPECT_NEAR(end - start, 0.5, 1e-6) << "an interval spans its own time, not the time it was read in";
    long long sum = 0;
    for (const auto& pid : workload) sum += by_process[start][pid];
    switches.push_back(sum);
  }
  std::string shown;
  for (auto n : switches) shown += " " + std::to_string(n);
  SCOPED_TRACE("the workload's switches by interval:" + shown);
  // The first interval holds the interpreter's start; from the second on the ping-pong alone,
  // whose pace drifts on a loaded host (threefold over a few seconds was seen) but does not
  // jump between one half second and the next as a reader cutting intervals where it stands
  // makes it: the stopped ones next to none, the first one read afterwards all of them.
  ASSERT_GT(*std::max_element(switches.begin() + 1, switches.end()), 100) << r.output;
  for (size_t i = 2; i < switches.size(); ++i) {
    EXPECT_LE(switches[i], switches[i - 1] * 5) << "interval " << i + 1 << " took in the events of others";
    EXPECT_GE(switches[i] * 5, switches[i - 1]) << "interval " << i + 1 << " lost its events to another";
  }
}

TEST(sched_intervals, a_fork_storm_never_gives_the_scrape_file_more_than_the_top_and_other) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  // 20,000 processes that exit at once, forked by one shell loop (a few seconds here).
  std::string storm = h.root() + "/storm.sh";
  std::ofstream(storm) << "i=0\nwhile [ $i -lt 20000 ]; do /bin/true; i=$((i+1)); done\n";
  std::string prom = h.root() + "/storm.prom";
  std::atomic<bool> done{false};
  size_t reads = 0, most = 0;
  std::string worst;
  std::thread reader([&] {
    while (!done) {
      std::string text = slurp(prom);
      if (!text.empty()) {
        ++reads;
        for (const auto& [family, labels] : series(text))
          if (labels.size() > most) {
            most = labels.size();
            worst = family;
          }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto r = h.run({"kavel_hostscope", "sched", "-engine", "bpf", "-I", "0.2", "-prom", prom, "-prom-top", "5", "-cmd",
                  "sh " + storm});
  done = true;
  reader.join();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_GT(reads, 3u);
  EXPECT_LE(most, 6u) << worst << " had more series than -prom-top + 1";
  auto last = series(slurp(prom));
  EXPECT_EQ(last["kavel_sched_switches_total"].size(), 6u) << "the top five and other";
  EXPECT_TRUE(last["kavel_sched_switches_total"].contains("{comm=\"other\",host=\"" + outside::host_name() + "\"}"));
  if (auto said = promtool_says(prom)) {
    EXPECT_EQ(*said, "status=0\n") << "promtool check metrics";
  }
}

namespace {

// A port on 127.0.0.1 that was free a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// A server of the test, ended (asked, then killed) when it goes.
struct server {
  std::optional<outside::child_process> child;
  explicit server(const std::vector<std::string>& argv, const std::string& log) {
    outside::spawn_options so;
    so.in = outside::stream_mode::null;
    so.out = outside::stream_mode::null;
    so.err = outside::stream_mode::null;
    (void)log;
    child.emplace(outside::child_process::start(argv, so));
  }
  ~server() {
    child->send_signal(SIGTERM);
    for (int i = 0; i < 100 && child->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (child->running()) child->send_signal(SIGKILL);
    child->wait();
  }
};

std::string http_get(const std::string& url) {
  return outside::run_capture({"/usr/bin/curl", "-sf", "--max-time", "5", url}).output;
}

// The server's HTTP API address of a query evaluated at Unix time `at`.
std::string query_url(int port, const std::string& promql, double at) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?time=" + std::to_string(at) + "&query=";
  for (unsigned char c : promql) {
    if (std::isalnum(c) || c == '_' || c == '.') {
      url += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      url += hex;
    }
  }
  return url;
}

// The first value of an instant query's result, from the server's HTTP API.
std::optional<double> query(int port, const std::string& promql, double at) {
  std::string body = http_get(query_url(port, promql, at));
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body).get(doc) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::array result;
  if (doc["data"]["result"].get(result) != simdjson::SUCCESS || result.size() == 0) return std::nullopt;
  std::string_view value = result.at(0)["value"].at(1);
  return std::stod(std::string(value));
}

// The samples of a range query's series, summed over the series at each time stamp.
std::map<double, double> range_samples(int port, const std::string& promql, double at) {
  std::string body = http_get(query_url(port, promql, at));
  std::map<double, double> out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body).get(doc) != simdjson::SUCCESS) return out;
  simdjson::dom::array result;
  if (doc["data"]["result"].get(result) != simdjson::SUCCESS) return out;
  for (auto series : result)
    for (auto sample : simdjson::dom::array(series["values"]))
      out[double(sample.at(0))] += std::stod(std::string(std::string_view(sample.at(1))));
  return out;
}

}  // namespace

TEST(sched_intervals, a_prometheus_server_scraping_the_file_agrees_with_the_tables_p99_and_switch_rate) {
  REQUIRE_FAKE_HOST();
  for (const char* binary : {"prometheus", "prometheus-node-exporter"})
    if (!outside::which(binary)) GTEST_SKIP() << binary << " is not installed (Debian package of that name)";
  if (!outside::which("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  std::string dir = h.root() + "/textfile";
  std::filesystem::create_directories(dir);
  std::string prom = dir + "/sched.prom", json = h.root() + "/rows.json";
  int exporter_port = free_port(), server_port = free_port();
  server exporter(
      {*outside::which("prometheus-node-exporter"), "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port),
       "--collector.disable-defaults", "--collector.textfile", "--collector.textfile.directory=" + dir},
      h.root() + "/exporter.log");
  std::ofstream(h.root() + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                                 "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                                                 "      - targets: ['127.0.0.1:"
                                              << exporter_port << "']\n";
  server prometheus(
      {*outside::which("prometheus"), "--config.file=" + h.root() + "/prometheus.yml",
       "--storage.tsdb.path=" + h.root() + "/tsdb", "--web.listen-address=127.0.0.1:" + std::to_string(server_port)},
      h.root() + "/prometheus.log");
  // Both ready before the run, so that the scrapes see its first interval.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ready = !http_get("http://127.0.0.1:" + std::to_string(server_port) + "/-/ready").empty() &&
            !http_get("http://127.0.0.1:" + std::to_string(exporter_port) + "/metrics").empty();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready) << "the servers did not start";
  // And the server scraping the exporter already, which it begins a few seconds after it is
  // ready.
  bool scraping = false;
  for (int i = 0; i < 150 && !scraping; ++i) {
    scraping = query(server_port, "up{job=\"node\"}", outside::unix_time_seconds()).value_or(0) == 1;
    if (!scraping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(scraping) << "the server never scraped the exporter";

  const std::string name = pingpong_name();
  std::string script = pingpong_script(h);
  auto r = h.run({"kavel_hostscope", "sched", "-engine", "bpf", "-I", "1", "-count", "10", "-hist", "-json", json,
                  "-prom", prom, "-cmd", "python3 " + script + " " + name});
  ASSERT_EQ(r.status, 0) << r.output;
  // The last file is scraped within a second or two.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // Our own figures of the workload: the run's delay histogram, and the switches of each
  // interval.
  simdjson::dom::parser parser;
  std::istringstream in(slurp(json));
  std::map<long long, std::pair<long long, long long>> buckets;  // low us -> (high us, count)
  std::map<double, std::pair<double, long long>> intervals;      // end -> (start, switches)
  // Switches by interval and process, every row of its threads whatever their names: the
  // scrape file sums a process so, and the workload was python3 for a moment before it took
  // its name.
  std::map<double, std::map<std::string, long long>> by_process;
  std::set<std::string> workload;
  for (std::string line; std::getline(in, line);) {
    simdjson::dom::object o;
    ASSERT_EQ(parser.parse(line).get(o), simdjson::SUCCESS) << line;
    double start = double(o["interval_start"]), end = double(o["interval_end"]);
    intervals[end].first = start;
    std::string pid_tid{std::string_view(o["pid_tid"])};
    std::string pid = pid_tid.substr(0, pid_tid.find('/'));
    by_process[end][pid] += int64_t(o["switch"]);
    if (std::string_view(o["command"]) != name) continue;
    workload.insert(pid);
    for (auto b : simdjson::dom::array(o["delay_histogram"])) {
      auto& slot = buckets[int64_t(b.at(0))];
      slot.first = int64_t(b.at(1));
      slot.second += int64_t(b.at(2));
    }
  }
  ASSERT_EQ(intervals.size(), 10u) << [&] {
    std::string headings;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("Interval ") || line.starts_with("WARNING")) headings += line + "\n";
    return headings;
  }();
  for (auto& [end, iv] : intervals)
    for (const auto& pid : workload) iv.second += by_process[end][pid];
  long long total = 0;
  for (const auto& [low, b] : buckets) total += b.second;
  ASSERT_GT(total, 1000) << r.output;
  long long seen = 0, p99_low = 0, p99_high = 0;
  for (const auto& [low, b] : buckets) {
    seen += b.second;
    if (seen * 100 >= total * 99) {
      p99_low = low;
      p99_high = b.first;
      break;
    }
  }
  double last_end = intervals.rbegin()->first;
  auto p99 =
      query(server_port,
            "histogram_quantile(0.99, sum by (le) (kavel_sched_wakeup_delay_seconds_bucket{comm=\"" + name + "\"}))",
            last_end + 2.5);
  ASSERT_TRUE(p99) << "no answer to the quantile query";
  // The server interpolates within the bucket: it lies between its bounds (high + 1 us is the
  // le of the bucket).
  EXPECT_GE(*p99 * 1e6, static_cast<double>(p99_low) - 1e-6) << "p99 " << *p99;
  EXPECT_LE(*p99 * 1e6, static_cast<double>(p99_high + 1) + 1e-6) << "p99 " << *p99;

  // The switch rate over 5 s in the middle of the run. The workload's rate varies from one
  // interval to the next on a busy host, so it is compared with the table's over the very
  // intervals the window's samples span: the first and last sample are the sums of the
  // table's rows up to two interval ends.
  std::map<double, long long> summed;  // interval end -> switches of the workload up to it
  long long running = 0;
  for (const auto& [end, iv] : intervals) summed[end] = running += iv.second;
  double at = std::next(intervals.begin(), 8)->first + 0.5;
  const std::string switches = "kavel_sched_switches_total{comm=\"" + name + "\"}";
  auto window = range_samples(server_port, switches + "[5s]", at);
  ASSERT_GE(window.size(), 3u) << "samples in the window";
  auto end_of = [&](double value) -> std::optional<double> {
    for (const auto& [end, sum] : summed)
      if (static_cast<double>(sum) == value) return end;
    return std::nullopt;
  };
  auto first = end_of(window.begin()->second), last = end_of(window.rbegin()->second);
  ASSERT_TRUE(first && last) << "each scraped value is the table's sum up to an interval's end: scraped "
                             << testing::PrintToString(window) << ", the table's " << testing::PrintToString(summed);
  ASSERT_GT(*last, *first);
  double table = (window.rbegin()->second - window.begin()->second) / (*last - *first);
  auto rate = query(server_port, "sum(rate(" + switches + "[5s]))", at);
  ASSERT_TRUE(rate) << "no answer to the rate query";
  // The file of an interval is published once its events are all read, a moment after its
  // end that a loaded host stretches unevenly; the server, extrapolating from the times it
  // scraped, sees that jitter. A counter of the wrong kind (per interval) or unit would be off
  // many times over.
  EXPECT_NEAR(*rate, table, 0.35 * table) << "server's rate " << *rate << ", the table's " << table;
}
