// The JSON lines of the counter report, from rows and trees as the metric engine returns them.
#include "kavel_pmustat/json_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using pmustat::metric_row;
using support::whole;

// The unit in a header decides both the key's ending and the scaling: 3.0 under "cpu-freq(GHz)"
// becomes 3000000000 hertz, 1.5 under "(%)" becomes the ratio 0.015, and bytes per second pass
// unscaled. A NaN is written as null, since JSON has no such number, and text is quoted.
TEST(json_rows, each_row_is_one_line_stamped_and_in_the_units_of_the_scrape_file) {
  const pmustat::metric_def* ipc = pmustat::find_metric("ipc");
  const pmustat::metric_def* l1 = pmustat::find_metric("l1");
  // Every line opens with this host and time stamp, so each one can be read without its
  // neighbours.
  const std::string stamp = "{\"host\":\"h\",\"timestamp\":1700000000.5,";
  struct Case {
    const char* name;
    // Null stands for rows that come from a configuration and not from the metric table. The keys
    // must then follow from the headers alone, and the loop passes the name "ipc" in its place.
    const pmustat::metric_def* def;
    std::vector<std::string> header;
    std::vector<metric_row> rows;
    // Task rows have no label cell: the value after the time is already the first measurement, and
    // the line carries no "object" key.
    bool task;
    std::string lines;
  } cases[] = {
      {"system mode: gigahertz as hertz, a percentage as a ratio, a count as it is",
       ipc,
       {"Time", "Level", "logical-cpus", "cpu-freq(GHz)", "retired-insn", "IPC", "branch-miss-ratio(%)"},
       {{0.1, std::string("socket-S0"), whole{16}, 3.0, whole{6000}, 2.0, 1.5},
        {0.1, std::string("socket-S1"), whole{16}, 2.5, whole{0}, 0.0, 0.0}},
       false,
       stamp +
           "\"time\":0.1,\"object\":\"socket-S0\",\"metric\":\"ipc\",\"logical_cpus\":16,"
           "\"cpu_frequency_hertz\":3000000000,\"retired_instructions\":6000,\"instructions_per_cycle\":2,"
           "\"branch_miss_ratio\":0.015}\n" +
           stamp +
           "\"time\":0.1,\"object\":\"socket-S1\",\"metric\":\"ipc\",\"logical_cpus\":16,"
           "\"cpu_frequency_hertz\":2500000000,\"retired_instructions\":0,\"instructions_per_cycle\":0,"
           "\"branch_miss_ratio\":0}\n"},
      {"task mode: no label column",
       l1,
       {"OnCpuTime", "l1-icache-access", "l1-icache-miss-ratio(%)", "l1-icache-bandwidth(B/s)"},
       {{2.5, whole{7}, 50.0, 1e12}},
       true,
       stamp + "\"time\":2.5,\"metric\":\"l1\",\"l1_icache_accesses\":7,\"l1_icache_miss_ratio\":0.5,"
               "\"l1_icache_bandwidth_bytes_per_second\":1000000000000}\n"},
      {"a value that is no number, and a text",
       ipc,
       {"Time", "Level", "logical-cpus", "cpu-freq(GHz)", "retired-insn"},
       {{0.1, std::string("system"), whole{4}, std::nan(""), std::string("n/a")}},
       false,
       stamp + "\"time\":0.1,\"object\":\"system\",\"metric\":\"ipc\",\"logical_cpus\":4,\"cpu_frequency_hertz\":null,"
               "\"retired_instructions\":\"n/a\"}\n"},
      {"configuration rows keep their headers",
       nullptr,
       {"Time", "Level", "l1-icache-bandwidth(B/s)"},
       {{0.1, std::string("system"), whole{4}}},
       false,
       stamp + "\"time\":0.1,\"object\":\"system\",\"metric\":\"ipc\",\"l1_icache_bandwidth_bytes_per_second\":4}\n"},
      {"no rows", ipc, {"Time"}, {}, false, ""},
  };
  for (const auto& c : cases) {
    // The function appends, so each case starts from an empty string; with no rows it must stay
    // empty.
    std::string out;
    pmustat::append_json_rows(out, {"h", 1700000000.5}, c.def == nullptr ? "ipc" : c.def->name, c.def, c.header, c.rows,
                              c.task);
    EXPECT_EQ(out, c.lines) << c.name;
  }
}

// Labels become lower case, and each run of other characters becomes one underscore, with none
// left at the end: "IC MAB Latency(For Reference)" gives ic_mab_latency_for_reference. A node's
// parent is the nearest earlier node one level up, so "IC/OC Switch" at level 1 returns to
// frontend_bound after the level 3 node before it.
TEST(json_rows, tree_nodes_are_named_by_the_path_of_their_labels) {
  using pmustat::topdown_node;
  // The last field of a node says whether its value is a percentage. Percentages are written as
  // ratios, and a node with false keeps its value and is given in cycles.
  std::vector<pmustat::topdown_section> tree = {
      {{0, "Retired", 40, true}, {1, "Microcode", 5, true}, {1, "Non-Microcode", 95, true}},
      {{0, "Frontend Bound", 10, true},
       {1, "Decoder", 20, true},
       {2, "ICache", 30, true},
       {3, "IC MAB Latency(For Reference)", 12.5, false},
       {1, "IC/OC Switch", 1, true}},
  };
  auto paths = pmustat::topdown_node_paths(tree);
  EXPECT_EQ(paths, (std::vector<std::vector<std::string>>{
                       {"retired", "retired.microcode", "retired.non_microcode"},
                       {"frontend_bound", "frontend_bound.decoder", "frontend_bound.decoder.icache",
                        "frontend_bound.decoder.icache.ic_mab_latency_for_reference", "frontend_bound.ic_oc_switch"}}));
  std::string out;
  pmustat::append_json_tree(out, {"h", 1700000000.5}, 1.5, "cpu-3", tree);
  // Only the first line is compared whole: the root "Retired" at 40 percent is written as 0.4 with
  // unit ratio.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "{\"host\":\"h\",\"timestamp\":1700000000.5,\"time\":1.5,\"object\":\"cpu-3\","
            "\"metric\":\"topdown-details\",\"path\":\"retired\",\"level\":0,\"value\":0.4,\"unit\":\"ratio\"}\n");
  // The one node marked false: 12.5 stays 12.5 and is not divided by 100.
  EXPECT_NE(out.find("\"path\":\"frontend_bound.decoder.icache.ic_mab_latency_for_reference\",\"level\":3,"
                     "\"value\":12.5,\"unit\":\"cycles\"}\n"),
            std::string::npos)
      << out;
  // One line per node over both sections, 3 + 5.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);
}

}  // namespace
