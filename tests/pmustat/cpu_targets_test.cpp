// CPU targets of system-wide collections: collect objects on each of the three sides, and the
// aggregation options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plan_fixture.h"

using plan_test::capture;
using plan_test::devices_dir;
using plan_test::driver;

namespace {

// Selects which child flag run_side sets, and which command list and count it reads back.
enum class side { core, l3, df };

// What one side makes of a collect object when only that side's child runs: the list and the
// count, or the message that refused it.
struct side_result {
  // The argument that follows "-C", kept exactly as built, so the trailing comma of a generated
  // list such as "4-7,20-23," is part of what is compared.
  std::string list;
  long long count = 0;
  // Everything printed when the run ended. A refused object leaves list and count at their
  // defaults, so a refusal is written {"", 0, message} in the tables, and an accepted one has ""
  // here.
  std::string refusal;
  bool operator==(const side_result&) const = default;
};

// GoogleTest finds this by argument lookup and prints all three fields when a comparison fails,
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const side_result& r) {
  return os << "{list '" << r.list << "', count " << r.count << ", refusal '" << r.refusal << "'}";
}

// Builds a fresh driver for the topology, turns on the one child that the side names, parses the
// collect object and reads back that child's command and count. Since nothing is kept between
// calls, a refusal on one side cannot affect what the next call sees on another.
side_result run_side(side s, const std::string& collect_obj, plan_test::topology t = {}) {
  devices_dir devices({});
  auto bin = driver(devices, t);
  // All three counts start at the whole host, so a count of 8 for "ccx=1" on 32 CPUs can only come
  // from the parse having narrowed it.
  bin->count_cpus = bin->l3_count_cpus = bin->df_count_cpus = bin->num_thread;
  if (s == side::core) bin->iscore = true;
  if (s == side::l3) bin->isl3 = true;
  if (s == side::df) {
    bin->isdf = true;
    bin->setup.df_type = pmustat::fabric_type::counting_tool;
    // Gives the fabric command the same three leading words as the core command, so that the
    // position checks below hold for every side. Without the copy the list would not sit at index
    // 4.
    bin->cmd_df = bin->cmd_core;  // the counting tool's list of a configuration file
  }
  const size_t before = 3;  // "perf", "stat", "-j"
  auto o = capture([&] { bin->parse_collect_obj(collect_obj); });
  side_result r;
  // A run that ended has no list to read, so this returns before the command checks, which would
  // otherwise fail on a refusal that the test expects.
  if (o.ended) {
    r.refusal = o.printed;
    return r;
  }
  const auto& cmd = s == side::core ? bin->cmd_core : s == side::l3 ? bin->cmd_l3 : bin->cmd_df;
  // Exactly two arguments may be added, "-C" and its list. The reads below use at(), so a command
  // that is too short throws rather than reading past its end.
  EXPECT_EQ(cmd.size(), before + 2);
  EXPECT_EQ(cmd.at(before), "-C");
  r.list = cmd.at(before + 1);
  r.count = s == side::core ? bin->count_cpus : s == side::l3 ? bin->l3_count_cpus : bin->df_count_cpus;
  return r;
}

// Refusal of an item that names no existing unit or is no plain number. The two messages below
// instead refuse a unit that is too small for the side, whatever its index.
const std::string bad_item = "ERROR: invalid input collect_object!\n";
const std::string l3_minimum = "ERROR: minimum collect unit of L3 is ccx!\n";
const std::string df_minimum = "ERROR: minimum collect unit of DF is node!\n";

}  // namespace

// The second threads are numbered after all first threads, 16 higher here. CCX 1 has 4 cores, so
// it is CPUs 4-7 plus 20-23, which is 8 logical CPUs. The L3 side lists only the first CPU of each
// CCX and the fabric side the first CPU of each node, yet the count stays that of all CPUs
// covered: "node=1" gives "8,12," on the L3 side and "8," on the fabric side, both with 16.
TEST(cpu_targets, worked_table_of_a_two_node_host_on_all_three_sides) {
  // 32 CPUs, 2 threads per core, 4 CCXs of 8 threads, 2 nodes of 16, 1 socket.
  struct row {
    const char* collect_obj;
    // Expected results per side. For "ccx=4" the fabric side reports its minimum unit and not the
    // bad index, so the kind of unit is judged before the number. For a "core=" list the count is
    // the number of comma-separated items, so "0-3,8" counts 2, not 5.
    side_result core, l3, df;
  } rows[] = {
      {"core=3,19", {"3,19", 2, ""}, {"", 0, l3_minimum}, {"", 0, df_minimum}},
      {"ccx=1", {"4-7,20-23,", 8, ""}, {"4,", 8, ""}, {"", 0, df_minimum}},
      {"ccx=0,3", {"0-3,16-19,12-15,28-31,", 16, ""}, {"0,12,", 16, ""}, {"", 0, df_minimum}},
      {"node=1", {"8-15,24-31,", 16, ""}, {"8,12,", 16, ""}, {"8,", 16, ""}},
      {"node=0,1", {"0-7,16-23,8-15,24-31,", 32, ""}, {"0,4,8,12,", 32, ""}, {"0,8,", 32, ""}},
      {"skt=0", {"0-15,16-31,", 32, ""}, {"0,4,8,12,", 32, ""}, {"0,8,", 32, ""}},
      {"ccx=4", {"", 0, bad_item}, {"", 0, bad_item}, {"", 0, df_minimum}},
      {"node=2", {"", 0, bad_item}, {"", 0, bad_item}, {"", 0, bad_item}},
      {"skt=1", {"", 0, bad_item}, {"", 0, bad_item}, {"", 0, bad_item}},
      // Edges: the last valid index, items that are not numbers, a list passed unchanged.
      {"ccx=3", {"12-15,28-31,", 8, ""}, {"12,", 8, ""}, {"", 0, df_minimum}},
      {"ccx=1,", {"", 0, bad_item}, {"", 0, bad_item}, {"", 0, df_minimum}},
      {"ccx=1,node=2", {"", 0, bad_item}, {"", 0, bad_item}, {"", 0, df_minimum}},
      {"node=+1", {"", 0, bad_item}, {"", 0, bad_item}, {"", 0, bad_item}},
      {"core=0-3,8", {"0-3,8", 2, ""}, {"", 0, l3_minimum}, {"", 0, df_minimum}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(run_side(side::core, r.collect_obj), r.core) << "core side of " << r.collect_obj;
    EXPECT_EQ(run_side(side::l3, r.collect_obj), r.l3) << "L3 side of " << r.collect_obj;
    EXPECT_EQ(run_side(side::df, r.collect_obj), r.df) << "fabric side of " << r.collect_obj;
  }
}

// With one thread per core there is no second range: CCX 1 of 4 threads is just "4-7,", and node 0
// is the single range "0-15,".
TEST(cpu_targets, one_thread_per_core_numbers_cores_in_order) {
  plan_test::topology t{.cpus = 16, .threads_per_core = 1, .threads_per_ccx = 4, .nodes = 1, .sockets = 1};
  EXPECT_EQ(run_side(side::core, "ccx=1", t), (side_result{"4-7,", 4, ""}));
  EXPECT_EQ(run_side(side::l3, "ccx=1", t), (side_result{"4,", 4, ""}));
  EXPECT_EQ(run_side(side::core, "node=0", t), (side_result{"0-15,", 16, ""}));
}

// Text without "=" and an unknown unit name get two different messages, which differ in the
// capital of "Invalid" and also from bad_item, so the exact spelling matters here.
TEST(cpu_targets, malformed_collect_objects_are_refused_before_any_side) {
  EXPECT_EQ(run_side(side::core, "ccx1").refusal, "ERROR: Invalid input collect object!\n");
  EXPECT_EQ(run_side(side::core, "cpu=1").refusal, "ERROR: invalid input collect object!\n");
}

// "ccx=1" suits the core and L3 sides but is too small for the fabric. The lists of the first two
// are already in their commands when the fabric's refusal ends the run, which is what fixes the
// order of the sides.
TEST(cpu_targets, first_refusal_in_core_l3_fabric_order_ends_the_run) {
  devices_dir devices({});
  auto bin = driver(devices);
  bin->iscore = bin->isl3 = bin->isdf = true;
  bin->setup.df_type = pmustat::fabric_type::counting_tool;
  auto o = capture([&] { bin->parse_collect_obj("ccx=1"); });
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.printed, df_minimum);
  EXPECT_EQ(bin->cmd_core.back(), "4-7,20-23,");
  EXPECT_EQ(bin->cmd_l3.back(), "4,");
}

// The software child receives the same full CPU list as the core side would, both thread ranges of
// node 1, while children that are off or take no list keep their commands as they were.
TEST(cpu_targets, fabric_tool_and_software_child) {
  devices_dir devices({});
  auto bin = driver(devices);
  bin->issw = true;
  bin->isdf = true;  // a fabric tool (df_type 0) takes no CPU list
  auto o = capture([&] { bin->parse_collect_obj("node=1"); });
  EXPECT_FALSE(o.ended);
  // The program name is taken from the command itself, so only the arguments after it are pinned.
  EXPECT_EQ(bin->cmd_sw, (pmustat::arg_list{bin->cmd_sw[0], "stat", "-j", "-C", "8-15,24-31,"}));
  // iscore is off, so the core command still has just its three starting words.
  EXPECT_EQ(bin->cmd_core.size(), 3u);
  EXPECT_EQ(bin->cmd_df.size(), 1u);
}

// A known name maps to at most one perf option; "sys" needs none and prints nothing. Text that
// merely begins with a known name, such as "cores" or "system", gets the message about several
// selections, while "all" and the empty text are unknown.
TEST(cpu_targets, aggregate_objects) {
  devices_dir devices({});
  auto bin = driver(devices);
  struct case_ {
    const char* obj;
    pmustat::arg_list options;
    const char* refusal;
  } cases[] = {
      {"sys", {}, ""},
      {"core", {"--no-aggr"}, ""},
      {"ccx", {"--per-cache=l3"}, ""},
      {"node", {"--per-node"}, ""},
      {"skt", {"--per-socket"}, ""},
      {"cores", {}, "ERROR: core/ccx/node/skt cannot be selected at the same time\n"},
      {"system", {}, "ERROR: core/ccx/node/skt cannot be selected at the same time\n"},
      {"all", {}, "ERROR: Unknown input aggregate object.\n"},
      {"", {}, "ERROR: Unknown input aggregate object.\n"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a call that ends without returning leaves it empty, which
    // is what the refused rows expect.
    pmustat::arg_list got;
    auto o = capture([&] { got = bin->parse_aggregate_obj(c.obj); });
    EXPECT_EQ(o.printed, c.refusal) << "aggregate object '" << c.obj << "'";
    EXPECT_EQ(got, c.options) << "aggregate object '" << c.obj << "'";
  }
}

// Each case breaks one division that the list of its side relies on. With 48 CPUs in 2 nodes a
// node has 24, which is one and a half CCXs of 16; with 3 nodes and 2 sockets a socket of 24 is
// one and a half nodes of 16. In the last case a node of 21 does not hold whole CCXs of 6 either,
// but the fabric side reports the cores, since its list names nodes and not CCXs.
TEST(cpu_targets, topology_without_whole_cpu_numbers_is_refused_with_one_error_line) {
  using topo = plan_test::topology;
  const std::string lists = "; cannot build CPU lists.\n";
  const topo no_threads{.cpus = 32, .threads_per_core = 0};
  struct case_ {
    const char* name;
    topo t;
    side s;
    const char* collect_obj;
    std::string refusal;
  } cases[] = {
      {"zero threads per core, core side", no_threads, side::core, "ccx=1",
       "ERROR: lscpu reports 0 threads per core" + lists},
      {"zero threads per core, core side by node", no_threads, side::core, "node=0",
       "ERROR: lscpu reports 0 threads per core" + lists},
      {"zero threads per core, L3 side", no_threads, side::l3, "ccx=1",
       "ERROR: lscpu reports 0 threads per core" + lists},
      {"zero threads per core, fabric side", no_threads, side::df, "node=0",
       "ERROR: lscpu reports 0 threads per core" + lists},
      {"negative threads per core",
       {.threads_per_core = -1},
       side::l3,
       "skt=0",
       "ERROR: lscpu reports -1 threads per core" + lists},
      {"CCX of no CPU, core side",
       {.threads_per_ccx = 0},
       side::core,
       "ccx=0",
       "ERROR: the L3 cache of CPU 0 is shared by 0 logical CPUs" + lists},
      {"CCX of no CPU, L3 side by node",
       {.threads_per_ccx = 0},
       side::l3,
       "node=0",
       "ERROR: the L3 cache of CPU 0 is shared by 0 logical CPUs" + lists},
      {"more nodes than CPUs, core side",
       {.cpus = 32, .nodes = 64},
       side::core,
       "node=0",
       "ERROR: 32 logical CPUs do not split evenly into 64 NUMA nodes" + lists},
      {"more nodes than CPUs, fabric side",
       {.cpus = 32, .nodes = 64},
       side::df,
       "node=0",
       "ERROR: 32 logical CPUs do not split evenly into 64 NUMA nodes" + lists},
      {"uneven nodes, core side",
       {.cpus = 64, .threads_per_ccx = 16, .nodes = 3},
       side::core,
       "node=1",
       "ERROR: 64 logical CPUs do not split evenly into 3 NUMA nodes" + lists},
      {"uneven nodes, L3 side",
       {.cpus = 64, .threads_per_ccx = 16, .nodes = 3},
       side::l3,
       "node=0",
       "ERROR: 64 logical CPUs do not split evenly into 3 NUMA nodes" + lists},
      {"uneven nodes, fabric side by socket",
       {.cpus = 64, .threads_per_ccx = 16, .nodes = 3},
       side::df,
       "skt=0",
       "ERROR: 64 logical CPUs do not split evenly into 3 NUMA nodes" + lists},
      {"uneven sockets",
       {.cpus = 48, .sockets = 5},
       side::core,
       "skt=0",
       "ERROR: 48 logical CPUs do not split evenly into 5 sockets" + lists},
      {"node of a CCX and a half",
       {.cpus = 48, .threads_per_ccx = 16, .nodes = 2},
       side::l3,
       "node=0",
       "ERROR: a NUMA node of 24 logical CPUs is no whole number of CCXs of 16 logical CPUs" + lists},
      {"node smaller than a CCX",
       {.cpus = 32, .threads_per_ccx = 32, .nodes = 2},
       side::l3,
       "node=1",
       "ERROR: a NUMA node of 16 logical CPUs is no whole number of CCXs of 32 logical CPUs" + lists},
      {"socket of a node and a half",
       {.cpus = 48, .nodes = 3, .sockets = 2},
       side::df,
       "skt=0",
       "ERROR: a socket of 24 logical CPUs is no whole number of NUMA nodes of 16 logical CPUs" + lists},
      {"CCX of an odd number of threads, L3 side",
       {.threads_per_ccx = 5},
       side::l3,
       "ccx=0",
       "ERROR: a CCX of 5 logical CPUs is no whole number of cores of 2 logical CPUs" + lists},
      {"CCX of an odd number of threads, core side",
       {.threads_per_ccx = 5},
       side::core,
       "ccx=0",
       "ERROR: 5 logical CPUs per CCX do not split into the two threads of whole cores" + lists},
      {"odd number of CPUs with two threads per core",
       {.cpus = 31, .nodes = 1},
       side::core,
       "ccx=0",
       "ERROR: 31 logical CPUs in all do not split into the two threads of whole cores" + lists},
      {"node of an odd number of threads, fabric side",
       {.cpus = 42, .threads_per_ccx = 6, .nodes = 2},
       side::df,
       "node=0",
       "ERROR: a NUMA node of 21 logical CPUs is no whole number of cores of 2 logical CPUs" + lists},
  };
  for (const auto& c : cases) {
    // Names the case for failures raised inside run_side too, where the row is not visible.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_side(c.s, c.collect_obj, c.t), (side_result{"", 0, c.refusal}));
  }
}

// Only the levels that a list is built from are checked. The same three nodes are refused for
// "skt=0" on the fabric side, which needs one CPU per node, but accepted on the L3 side, which
// needs one per CCX.
TEST(cpu_targets, uneven_levels_that_a_list_does_not_use_are_no_fault) {
  // Three nodes that do not split 64 CPUs evenly: lists by CCX still name whole CCXs.
  plan_test::topology t{.cpus = 64, .threads_per_core = 2, .threads_per_ccx = 16, .nodes = 3, .sockets = 1};
  // 64 CPUs with 2 threads make 32 cores, and a CCX of 16 threads has 8 of them: CCX 1 is cores
  // 8-15, and their second threads are 32 higher, 40-47.
  EXPECT_EQ(run_side(side::core, "ccx=1", t), (side_result{"8-15,40-47,", 16, ""}));
  EXPECT_EQ(run_side(side::l3, "ccx=3", t), (side_result{"24,", 16, ""}));
  EXPECT_EQ(run_side(side::l3, "skt=0", t), (side_result{"0,8,16,24,", 64, ""}));
  // With 0 threads per core a list of CPUs named by the user needs no topology.
  EXPECT_EQ(run_side(side::core, "core=0-3", {.threads_per_core = 0}), (side_result{"0-3", 1, ""}));
}
