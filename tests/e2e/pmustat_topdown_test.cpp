// End to end: `collect -m topdown-details` prints the pipeline breakdown tree of every sample,
// system-wide, per interval, per aggregate, into an output file and as CSV, and starts the L3
// widening only after its longer delay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <pugixml.hpp>

#include "harness/fake_host.h"
#include "harness/svg_render.h"
#include "harness/test_files.h"
#include "harness/topdown_samples.h"
#include "support/number_format.h"

using testing::HasSubstr;
using testing::Not;

namespace {

using harness::slurp;

const std::string tree_header = "Metric" + std::string(44, ' ') + "Value\n";

// One counter record of perf stat -j for each of the sample's 101 events, in list order.
// `events` are the texts that followed "-e" in the core child's arguments.
std::string records(const std::vector<std::string>& events, const std::vector<double>& counts, double interval = -1,
                    const std::string& socket = "") {
  std::string out;
  for (size_t i = 0; i < events.size(); ++i) {
    out += "{";
    if (interval >= 0) out += "\"interval\" : " + support::shortest_repr(interval) + ", ";
    if (!socket.empty()) out += "\"socket\" : \"" + socket + "\", \"aggregate-number\" : 16, ";
    out += "\"counter-value\" : \"" + support::shortest_repr(counts.at(i)) + "\", \"unit\" : \"\", \"event\" : \"" +
           events[i] +
           "\", \"event-runtime\" : 1000000000, \"pcnt-running\" : 100.00, "
           "\"metric-value\" : \"0.000000\", \"metric-unit\" : \"\"}\n";
  }
  return out;
}

// The "-e" items of the first stat call of the counting tool.
std::vector<std::string> counted_events(const harness::run_result& r) {
  std::vector<std::string> events;
  auto calls = r.calls(harness::dist_perf);
  for (const auto& call : calls) {
    if (call.size() < 2 || call[1] != "stat") continue;
    for (size_t i = 1; i + 1 < call.size(); ++i)
      if (call[i] == "-e") events.push_back(call[i + 1]);
    break;
  }
  return events;
}

// The 101 event texts of topdown-details, as the program hands them to the counting tool.
// Learnt from a run whose replay is empty, so the records below carry exactly those texts.
std::vector<std::string> topdown_events(harness::fake_host& h) {
  h.perf_stat_output("");
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details"});
  return counted_events(r);
}

// True while collect ends after planning, before any counting child is started.
bool collect_stops_after_planning(harness::fake_host& h) {
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details"});
  return r.output.find("child supervision is not part of this build yet") != std::string::npos;
}

#define REQUIRE_COUNTING_CHILDREN(h)                                                                          \
  do {                                                                                                        \
    if (collect_stops_after_planning(h)) GTEST_SKIP() << "collect starts no counting children in this build"; \
  } while (0)

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(collect_topdown_details, counts_the_101_events_with_both_copies_of_the_duplicated_ones) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  REQUIRE_COUNTING_CHILDREN(h);
  auto events = topdown_events(h);
  ASSERT_EQ(events.size(), 101u);
  for (const char* twice : {"cpu/event=0xa7,umask=0x8/", "cpu/event=0x87,umask=0x2/", "cpu/event=0xaf,umask=0x7e/",
                            "cpu/event=0xac,umask=0x1f/"})
    EXPECT_EQ(std::count(events.begin(), events.end(), twice), 2) << twice;
  EXPECT_EQ(events.front(), "cpu/event=0xc1/");
  EXPECT_EQ(events.back(), "cpu/event=0x74,umask=0xC0/");
}

TEST(collect_topdown_details, system_wide_sample_prints_its_tree_on_the_console) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  REQUIRE_COUNTING_CHILDREN(h);
  auto events = topdown_events(h);
  ASSERT_EQ(events.size(), 101u);
  auto sample = harness::worked_sample_named("realistic");
  h.perf_stat_output(records(events, sample.counts));
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr(harness::worked_tree_text(sample)));
  EXPECT_EQ(occurrences(r.output, tree_header), 1u) << r.output;
}

TEST(collect_topdown_details, each_interval_appends_its_tree_to_the_output_file) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  REQUIRE_COUNTING_CHILDREN(h);
  auto events = topdown_events(h);
  ASSERT_EQ(events.size(), 101u);
  auto first = harness::worked_sample_named("realistic");
  auto second = harness::worked_sample_named("decode_below_dispatch");
  h.perf_stat_output(records(events, first.counts, 1.0) + records(events, second.counts, 2.0));
  std::string out = h.root() + "/out.txt";
  {
    std::ofstream stale(out);
    stale << "left from an earlier run\n";
  }
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details", "-I", "1000", "-count", "2", "-o", out});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(slurp(out), harness::worked_tree_text(first) + harness::worked_tree_text(second));
  EXPECT_THAT(r.output, Not(HasSubstr(tree_header)));
}

TEST(collect_topdown_details, per_socket_prints_one_tree_per_socket_in_the_order_met) {
  REQUIRE_FAKE_HOST();
  harness::host_spec two_sockets;
  two_sockets.sockets = 2;
  harness::fake_host h(two_sockets);
  REQUIRE_COUNTING_CHILDREN(h);
  auto events = topdown_events(h);
  ASSERT_EQ(events.size(), 101u);
  auto s1 = harness::worked_sample_named("realistic");
  auto s0 = harness::worked_sample_named("opcache_overfilled");
  // Socket S1 reports first, so its tree leads.
  h.perf_stat_output(records(events, s1.counts, -1, "S1") + records(events, s0.counts, -1, "S0"));
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details", "-A", "skt"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr(harness::worked_tree_text(s1) + harness::worked_tree_text(s0)));
  EXPECT_EQ(occurrences(r.output, tree_header), 2u) << r.output;
  EXPECT_THAT(r.output, Not(HasSubstr("socket-S")));  // a tree carries no aggregate label
  auto stat = counted_events(r);
  EXPECT_EQ(stat.size(), 101u);
  bool per_socket = false;
  for (const auto& call : r.calls(harness::dist_perf))
    per_socket |= std::find(call.begin(), call.end(), "--per-socket") != call.end();
  EXPECT_TRUE(per_socket);
}

TEST(collect_topdown_details, csv_goes_to_data_csv_with_bare_line_feeds_between_sections) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  REQUIRE_COUNTING_CHILDREN(h);
  auto events = topdown_events(h);
  ASSERT_EQ(events.size(), 101u);
  auto first = harness::worked_sample_named("realistic");
  auto second = harness::worked_sample_named("all_zero");
  h.perf_stat_output(records(events, first.counts, 1.0) + records(events, second.counts, 2.0));
  std::string dir = h.root() + "/work";
  std::filesystem::create_directories(dir);
  harness::run_options in_dir;
  in_dir.cwd = dir;
  auto r =
      h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details", "-I", "1000", "-count", "2", "-csv"}, in_dir);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(slurp(dir + "/data.csv"), harness::worked_tree_csv(first) + harness::worked_tree_csv(second));
  EXPECT_THAT(r.output, Not(HasSubstr("Level;Metric;Value")));
}

// Start of a process in clock ticks since boot, as a fake records it for itself.
const char* const record_start = "cut -d' ' -f22 /proc/$$/stat >> ";

TEST(collect_topdown_details, l3_widening_waits_a_tenth_of_a_second_after_the_l3_child) {
  REQUIRE_FAKE_HOST();
  harness::host_spec spec;
  spec.cpus = 16;  // 8 cores, 4 per CCX
  spec.nodes = 1;
  harness::fake_host h(spec);
  REQUIRE_COUNTING_CHILDREN(h);
  const std::string l3_start = h.root() + "/l3_start", rdmsr_start = h.root() + "/rdmsr_start";
  // The L3 child notes when it started; the core child replays nothing.
  h.tool(harness::dist_perf,
         "case \"$1 $*\" in\n"
         "  stat*amd_l3/*) " +
             std::string(record_start) + "'" + l3_start +
             "' ;;\n"
             "esac");
  h.tool("bin/third_party/msr-tools/rdmsr", std::string(record_start) + "'" + rdmsr_start + "'; echo 0x0");
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details,l3"});
  EXPECT_EQ(r.status, 0) << r.output;

  auto ticks = [](const std::string& path) {
    std::vector<long long> v;
    std::ifstream in(path);
    for (long long t; in >> t;) v.push_back(t);
    return v;
  };
  auto l3 = ticks(l3_start), reads = ticks(rdmsr_start);
  ASSERT_EQ(l3.size(), 1u) << r.output;
  // One worker per CCX (CPUs 0 and 4 of 8 cores), six registers each.
  ASSERT_EQ(reads.size(), 12u) << r.output;
  // Start times count whole ticks, so 0.1 s may show as one tick less.
  const long long tick_per_second = ::sysconf(_SC_CLK_TCK);
  const long long least = tick_per_second / 10 - 1;
  EXPECT_GE(*std::min_element(reads.begin(), reads.end()) - l3[0], least) << "ticks per second: " << tick_per_second;
}

}  // namespace

TEST(collect_topdown_details, picture_stacks_the_level_1_shares_over_time_and_maps_the_largest_level_2) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  REQUIRE_COUNTING_CHILDREN(h);
  auto events = topdown_events(h);
  ASSERT_EQ(events.size(), 101u);
  auto first = harness::worked_sample_named("realistic");
  auto second = harness::worked_sample_named("decode_below_dispatch");
  h.perf_stat_output(records(events, first.counts, 1.0) + records(events, second.counts, 2.0));
  const std::string svg = h.root() + "/topdown.svg";
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details", "-I", "1000", "-count", "2", "-svg", svg});
  ASSERT_EQ(r.status, 0) << r.output;
  auto render = harness::render_svg(svg);
  ASSERT_TRUE(harness::renders_cleanly(render));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(svg.c_str()));
  std::map<std::string, double> tooltips;
  for (auto t : doc.select_nodes("//title")) {
    std::string text = t.node().child_value();
    auto colon = text.rfind(": ");
    if (colon != std::string::npos) tooltips[text.substr(0, colon)] = std::atof(text.c_str() + colon + 2);
  }
  // Each level-1 share of each sample is a point of the stacked area.
  for (const auto& [sample, at] : {std::pair{&first, "1"}, std::pair{&second, "2"}})
    for (const auto& node : sample->nodes) {
      if (node.level != 0) continue;
      std::string key = node.label + " at " + at + " s";
      ASSERT_TRUE(tooltips.count(key)) << key;
      EXPECT_NEAR(tooltips[key], node.value, 1e-9) << key;
    }
  EXPECT_EQ(doc.select_nodes("//polygon").size(), 4u) << "one area per level-1 share";
  std::string picture = slurp(svg);
  EXPECT_THAT(picture, HasSubstr(">topdown-details: level 1, system (%)</text>"));
  EXPECT_THAT(picture, HasSubstr("(largest level 2, share of all slots) (%)</text>"));
  EXPECT_EQ(doc.select_nodes("//rect[title]").size(), 2u) << "its heatmap: the system at two intervals";
}
