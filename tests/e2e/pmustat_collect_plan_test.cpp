// End to end: the argument vectors `collect` gives its counting children on a fake host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "harness/fake_host.h"

using testing::HasSubstr;

namespace {

using vectors = std::vector<std::vector<std::string>>;

// These three names are matched against the logged tool names and against item 0 of each vector,
// so they stay relative to the tool directory.
const std::string perf = harness::dist_perf;
const std::string latency = "bin/dependency/fabric_latency";
const std::string bandwidth = "bin/dependency/fabric_bandwidth";

// The children's argument vectors of a run, item 0 named as below the tool directory: the
// logged calls of the counting tool ("stat") and the fabric tools once children are started,
// else the planned vectors the program shows instead. Sorted, since children start together.
vectors child_vectors(const harness::fake_host& h, const harness::run_result& r) {
  // Both sources yield the same shape, so a test compares one expected value whether children were
  // started or only planned.
  vectors out;
  for (const auto& c : r.all_calls)
    if ((c.tool == perf && c.args.size() > 1 && c.args[1] == "stat") || c.tool == latency || c.tool == bandwidth)
      out.push_back(c.args);
  // The printed plan is read only when no child call was logged, so a child that did start is
  // never counted twice.
  if (out.empty()) {
    std::istringstream lines(r.output);
    const std::string prefix = h.dist() + "/";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("planned ", 0) != 0) continue;
      std::vector<std::string> v;
      // Items stand in the line as " [item]". In "planned [a] [b]" the first match is at 7 and its
      // "]" at 10, so the item is the 10 - 7 - 2 = 1 character from 9, "a". The brackets keep an
      // item that contains spaces whole.
      for (size_t open = line.find(" ["); open != std::string::npos; open = line.find(" [", open + 1)) {
        size_t close = line.find("]", open);
        std::string item = line.substr(open + 2, close - open - 2);
        // Only item 0 can carry the tool directory. Stripping it makes a planned vector equal to a
        // logged one; later items stay as printed.
        if (v.empty() && item.rfind(prefix, 0) == 0) item = item.substr(prefix.size());
        v.push_back(item);
        open = close;
      }
      out.push_back(v);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each name becomes two items, so {"a", "b"} gives -e a -e b, in the order listed. That order is
// part of what the tests compare.
std::vector<std::string> events(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) {
    out.push_back("-e");
    out.push_back(n);
  }
  return out;
}

// Concatenates without sorting or dropping repeats: ipc followed by fp holds cpu/event=0xc0/
// twice, and the child is expected to get it twice.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies perf when it is initialised, so it has to stay below it: objects in one file are built in
// order of definition.
const std::vector<std::string> counting = {perf, "stat", "-j"};
const auto ipc = events({"cpu-clock", "cpu/event=0x76/", "cpu/event=0xc0/", "cpu/event=0xc2/", "cpu/event=0xc3/"});
const auto fp = events({"cpu/event=0xc0/", "cpu/event=0xcb,umask=0x02/", "cpu/event=0xcb,umask=0x04/",
                        "cpu/event=0xcb,umask=0x01/", "cpu/event=0xcb,umask=0x07/"});
const auto sw = events({"alignment-faults", "page-faults", "context-switches", "cpu-migrations"});
// Milliseconds, expected when a run names neither a duration, an interval nor a workload. The
// fabric latency tool gets the same time in seconds, as "sleep 15.0".
const std::vector<std::string> default_timing = {"--timeout", "15000"};

// One run of collect and what it must lead to. The order of the children is free, while the order
// of items inside each vector is checked.
struct plan_case {
  const char* name;
  harness::host_spec host;
  std::vector<std::string> args;
  // Empty means that no child may be started or planned, and that check() expects status 1.
  vectors children;
  // Matched as a substring of the output. Text that begins with "ERROR" also makes check() expect
  // status 1; an empty string skips the match.
  std::string printed;  // a line the run must print, if any
};

// Builds a new host for each case, since the units it offers differ by case. Its checks do not
// stop the test, so a failing case leaves the later ones to run, and the trace names it.
void check(const plan_case& c) {
  SCOPED_TRACE(c.name);
  harness::fake_host h(c.host);
  h.tool(latency);
  h.tool(bandwidth);
  std::vector<std::string> argv{"kavel_pmustat", "collect", "-q"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto r = h.run(argv, {.cwd = h.root()});
  // A run that says ERROR, or refuses to count at all, ends with status 1.
  EXPECT_EQ(r.status, c.printed.rfind("ERROR", 0) == 0 || c.children.empty() ? 1 : 0) << r.output;
  // The case is const, so a copy is sorted to match the sorted result of child_vectors().
  vectors expected = c.children;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(child_vectors(h, r), expected) << r.output;
  if (!c.printed.empty()) {
    EXPECT_THAT(r.output, HasSubstr(c.printed));
  }
}

}  // namespace

TEST(collect_plan_end_to_end, metrics_l3_units_and_fabric_tools) {
  REQUIRE_FAKE_HOST();
  // The l3 cases keep the same two event codes and change only the unit the host offers. In the
  // bandwidth case, -I 1000 -count 2 reaches the fabric tool as "-i=2" and "1.0" (count, then
  // seconds), but the core child as milliseconds and --interval-count.
  const plan_case cases[] = {
      {"ipc then fp on the core child", {}, {"-m", "ipc,fp"}, {join({counting, ipc, fp, default_timing})}, ""},
      {"l3 on the vendor-neutral unit",
       {},
       {"-m", "l3"},
       {join({counting, events({"amd_l3/event=0x1,umask=0x80/", "amd_l3/event=0x6,umask=0x1/"}), default_timing})},
       ""},
      {"l3 on the vendor's own unit",
       {.amd_l3 = false, .kavel_l3 = true},
       {"-m", "l3"},
       {join({counting, events({"kavel_l3/event=0x1,umask=0x80/", "kavel_l3/event=0x6,umask=0x1/"}), default_timing})},
       ""},
      {"l3 without any unit",
       {.amd_l3 = false, .kavel_l3 = false},
       {"-m", "l3"},
       {},
       "ERROR: Do not support l3 pmu. Try to execute 'modprobe amd-uncore' as root user.\n"},
      {"latency without a node",
       {},
       {"-m", "cs0-lat"},
       {{latency, "-cs0", "--", "sleep", "15.0"}},
       "Set -node=0 by default.\n\n"},
      {"latency of node 1",
       {},
       {"-m", "cs0-lat", "-node", "1"},
       {{latency, "-node=1", "-cs0", "--", "sleep", "15.0"}},
       ""},
      {"bandwidth with CSV and an interval",
       {},
       {"-m", "di,ipc", "-csv", "-I", "1000", "-count", "2"},
       {{bandwidth, "-di", "-csv=data.csv", "-i=2", "1.0"},
        join({counting, ipc, {"-I", "1000", "--interval-count", "2"}})},
       ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(collect_plan_end_to_end, topdown_details_hands_101_events_to_the_core_child) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "topdown-details", "-d", "1000"});
  auto children = child_vectors(h, r);
  // Stops here on any other number of children, because children[0] below needs one.
  ASSERT_EQ(children.size(), 1u) << r.output;
  const auto& v = children[0];
  EXPECT_EQ(std::count(v.begin(), v.end(), "-e"), 101);
  // Items 0 to 2 are the tool, "stat" and "-j", and item 3 is the first "-e", so the first event
  // is item 4. The last two items are the timing, which puts the last event third from the end.
  EXPECT_EQ(v[4], "cpu/event=0xc1/");
  EXPECT_EQ(v[v.size() - 3], "cpu/event=0x74,umask=0xC0/");
  EXPECT_EQ(std::vector<std::string>(v.end() - 2, v.end()), (std::vector<std::string>{"--timeout", "1000"}));
}

TEST(collect_plan_end_to_end, timing_and_task_forms) {
  REQUIRE_FAKE_HOST();
  // An interval without a count is expected to become five samples, and a workload without a
  // duration gets 2^63 - 1 as its timeout. Core and software events go to separate children, each
  // with its own timing and -p. The CPU list ends in a comma, which is part of the expected item.
  const plan_case cases[] = {
      {"interval with its default count",
       {},
       {"-m", "ipc", "-I", "1000"},
       {join({counting, ipc, {"-I", "1000", "--interval-count", "5"}})},
       ""},
      {"typed count of one",
       {},
       {"-m", "ipc", "-I", "1000", "-count", "1"},
       {join({counting, ipc, {"-I", "1000", "--interval-count", "1"}})},
       ""},
      {"duration", {}, {"-m", "ipc", "-d", "2000"}, {join({counting, ipc, {"--timeout", "2000"}})}, ""},
      {"workload without duration",
       {},
       {"-m", "ipc", "-cmd", "sleep 1"},
       {join({counting, ipc, {"--timeout", "9223372036854775807"}})},
       ""},
      {"process id on core and software children",
       {},
       {"-m", "ipc,sw-event", "-p", "1234"},
       {join({counting, ipc, default_timing, {"-p", "1234"}}), join({counting, sw, default_timing, {"-p", "1234"}})},
       ""},
      {"thread id", {}, {"-m", "sw-event", "-t", "4321"}, {join({counting, sw, default_timing, {"-t", "4321"}})}, ""},
      {"process id with l3",
       {},
       {"-m", "l3", "-p", "1234"},
       {},
       "WARNING: do not support L3/Df events on process id, as L3/Df as shared by multiple cpu.\n\n"},
      {"collect object and aggregation",
       {},
       {"-m", "ipc", "-c", "node=1", "-A", "skt"},
       {join({counting, ipc, default_timing, {"-C", "8-15,24-31,", "--per-socket"}})},
       ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(collect_plan_end_to_end, configuration_file_with_core_l3_and_fabric_sources) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  std::string config = h.root() + "/counters.xml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program reads it.
  std::ofstream(config) << R"(<config>
  <source unit="cpu"><event value="76"><mask value="0x0"/></event></source>
  <source unit="amd_l3"><event value="04"><mask value="0xff"/></event></source>
  <source unit="amd_df">
    <event value="7"><mask value="0x38"/><mask value="0xfe"/><constid value="1"/><constid value="2"/></event>
  </source>
</config>)";
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-i", config, "-I", "500", "-c", "node=0"});
  // A cpu or l3 event value keeps its digits behind "0x". A fabric event is a decimal number,
  // value + 64 * constid: 7 + 64 = 71 and 7 + 128 = 135. Masks form the outer loop and constids
  // the inner one. The same node=0 gives each unit its own CPU list.
  vectors expected{
      join({counting,
            events({"cpu/event=0x76,umask=0x0/"}),
            {"-I", "500", "--interval-count", "5", "-C", "0-7,16-23,"}}),
      join({counting, events({"amd_l3/event=0x04,umask=0xff/"}), {"-I", "500", "--interval-count", "5", "-C", "0,4,"}}),
      join({counting,
            events({"amd_df/event=71,umask=0x38/", "amd_df/event=135,umask=0x38/", "amd_df/event=71,umask=0xfe/",
                    "amd_df/event=135,umask=0xfe/"}),
            {"-I", "500", "--interval-count", "5", "-C", "0,"}}),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(child_vectors(h, r), expected) << r.output;
}

TEST(collect_plan_end_to_end, unusable_configuration_file_ends_with_one_line_and_restores_the_watchdog) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.watchdog = "1"});
  std::string config = h.root() + "/broken.xml";
  // Both elements are left open, so the file exists and can be read but is not well-formed XML.
  std::ofstream(config) << "<config><source unit=\"cpu\">";
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-i", config});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("ERROR: config file '" + config + "': "));
  // Empty means that no counting call was logged and no planned line was printed.
  EXPECT_TRUE(child_vectors(h, r).empty());
  // The host starts with the watchdog at 1, and the failed run must leave that value behind.
  EXPECT_EQ(h.read("/proc/sys/kernel/nmi_watchdog"), "1\n");
}
