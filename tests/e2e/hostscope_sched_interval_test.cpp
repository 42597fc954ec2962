// `kavel_hostscope sched -I` through the kernel engine on this machine: the tables and records
// of each interval, the scrape file they feed, and its bounded series under a fork storm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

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
#include "outside_tools/child_process.h"
#include "outside_tools/environment.h"
#include "outside_tools/wall_clock.h"

using testing::HasSubstr;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

}  // namespace

TEST(sched_intervals, each_interval_has_its_table_and_records_and_the_scrape_file_sums_them) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  std::string json = h.root() + "/rows.json", csv = h.root() + "/rows.csv", prom = h.root() + "/sched.prom";
  auto r = h.run({"kavel_hostscope", "sched", "-engine", "bpf", "-I", "0.5", "-count", "3", "-hist", "-json", json,
                  "-csv", csv, "-prom", prom, "-cmd", "perf bench sched pipe -l 100000000"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* heading : {"Interval 1: ", "Interval 2: ", "Interval 3: "})
    EXPECT_THAT(r.output, HasSubstr(heading));
  EXPECT_THAT(r.output, testing::Not(HasSubstr("Interval 4: "))) << "-count ends the run";

  // The records of each interval carry its bounds; the intervals follow each other.
  simdjson::dom::parser parser;
  std::istringstream in(slurp(json));
  std::map<double, double> bounds;  // start -> end
  // Switches over the intervals by process, every row of its threads whatever their names
  // (a thread renamed by exec has a row under each name); the processes of sched-pipe.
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
    if (std::string_view(o["command"]) == "sched-pipe") workload.insert(pid);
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
    std::string key =
        "kavel_sched_switches_total{comm=\"sched-pipe\",pid=\"" + pid + "\",host=\"" + outside::host_name() + "\"}";
    ASSERT_TRUE(values.contains(key)) << key << "\n" << text;
    EXPECT_EQ(values[key], static_cast<double>(count)) << key;
  }
  EXPECT_EQ(std::filesystem::status(prom).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
  if (auto said = promtool_says(prom)) {
    EXPECT_EQ(*said, "status=0\n") << "promtool check metrics";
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
