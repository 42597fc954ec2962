// The JSON lines of the counter report, from rows and trees as the metric engine returns them.
#include "kavel_pmustat/json_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using pmustat::metric_row;
using support::whole;

TEST(json_rows, each_row_is_one_line_keyed_by_its_headers) {
  struct Case {
    const char* name;
    std::vector<std::string> header;
    std::vector<metric_row> rows;
    bool task;
    std::string lines;
  } cases[] = {
      {"system mode",
       {"Time", "Level", "logical-cpus", "cpu-freq(GHz)", "branch-miss-ratio(%)"},
       {{0.1, std::string("socket-S0"), whole{16}, 3.0, 1.5}, {0.1, std::string("socket-S1"), whole{16}, 2.5, 0.0}},
       false,
       "{\"time\":0.1,\"object\":\"socket-S0\",\"metric\":\"ipc\",\"logical_cpus\":16,\"cpu_freq_ghz\":3,"
       "\"branch_miss_ratio_percent\":1.5}\n"
       "{\"time\":0.1,\"object\":\"socket-S1\",\"metric\":\"ipc\",\"logical_cpus\":16,\"cpu_freq_ghz\":2.5,"
       "\"branch_miss_ratio_percent\":0}\n"},
      {"task mode: no label column",
       {"OnCpuTime", "l1-icache-bandwidth(B/s)"},
       {{2.5, 1e12}},
       true,
       "{\"time\":2.5,\"metric\":\"ipc\",\"l1_icache_bandwidth_bytes_per_second\":1000000000000}\n"},
      {"a value that is no number",
       {"Time", "Level", "logical-cpus", "IPC"},
       {{0.1, std::string("system"), whole{4}, std::nan("")}},
       false,
       "{\"time\":0.1,\"object\":\"system\",\"metric\":\"ipc\",\"logical_cpus\":4,\"ipc\":null}\n"},
      {"no rows", {"Time"}, {}, false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    pmustat::append_json_rows(out, "ipc", c.header, c.rows, c.task);
    EXPECT_EQ(out, c.lines) << c.name;
  }
}

TEST(json_rows, tree_nodes_are_named_by_the_path_of_their_labels) {
  using pmustat::topdown_node;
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
  pmustat::append_json_tree(out, 1.5, "cpu-3", tree);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "{\"time\":1.5,\"object\":\"cpu-3\",\"metric\":\"topdown-details\",\"node\":\"retired\",\"level\":0,"
            "\"value\":40,\"unit\":\"percent\"}\n");
  EXPECT_NE(out.find("\"node\":\"frontend_bound.decoder.icache.ic_mab_latency_for_reference\",\"level\":3,"
                     "\"value\":12.5,\"unit\":\"cycles\"}\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);
}

}  // namespace
