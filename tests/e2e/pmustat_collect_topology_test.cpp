// End to end: the start of `collect` on fake hosts (identity, cache sizes, topology block,
// refusal of foreign processors and of topologies that give no whole CPU numbers).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "harness/fake_host.h"

using testing::HasSubstr;
using testing::Not;

// The expected block is one string, so the order of the lines and the lack of anything between
// them are pinned along with the values. Family 0x19 and model 0x11 join to 0x1911, and 64 CPUs on
// 2 sockets give 32 per socket. 64 CPUs on 3 nodes leave a remainder, so the printed 21 is rounded
// down; such a split stops a run that selects CPUs by node, as the uneven case further down shows.
TEST(collect_topology, prints_identity_caches_and_counts_of_the_host) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h(
      {.family = 0x19, .model = 0x11, .cpus = 64, .threads_per_core = 2, .ccx_threads = 16, .nodes = 3, .sockets = 2});
  auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"});
  EXPECT_EQ(r.status, 0);
  const std::string block =
      "Vendor ID: KavelGenuine\n"
      "Cpu Model: 0x1911\n"
      "L1 Data Cache Size: 32K\n"
      "L1 Instruction Cache Size: 32K\n"
      "L2 Cache Size per instance: 1024K\n"
      "L3 Cache Size per instance: 32768K\n"
      "logical cpus num: 64\n"
      "thread per core: 2\n"
      "threads_per_ccx: 16\n"
      "threads_per_node: 21\n"
      "threads_per_socket: 32\n"
      "nodes num: 3\n"
      "socket num: 2\n\n";
  EXPECT_THAT(r.output, HasSubstr(block));
}

TEST(collect_topology, quiet_prints_nothing_and_reads_no_cache_size) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  // A cache size that cannot be read would show up as an error text in place of the size.
  h.absent("/sys/devices/system/cpu/cpu0/cache/index0/size");
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc"});
  // One text from each part of the block is looked for: identity, cache sizes and counts.
  EXPECT_THAT(r.output, Not(HasSubstr("Vendor ID")));
  EXPECT_THAT(r.output, Not(HasSubstr("Cache Size")));
  EXPECT_THAT(r.output, Not(HasSubstr("logical cpus num")));
}

TEST(collect_topology, unreadable_cache_size_prints_the_read_error_and_goes_on) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  h.absent("/sys/devices/system/cpu/cpu0/cache/index2/size");
  auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"});
  // The text is matched without a line end, so what follows the error number stays open. The next
  // two checks need lines printed after this one, which proves that the failed read did not end
  // the block.
  EXPECT_THAT(r.output, HasSubstr("L2 Cache Size per instance: [Errno 2]"));
  EXPECT_THAT(r.output, HasSubstr("L3 Cache Size per instance: 32768K\n"));
  EXPECT_THAT(r.output, HasSubstr("logical cpus num: 32\n"));
}

TEST(collect_topology, foreign_vendor_is_refused_with_its_message_alone) {
  REQUIRE_FAKE_HOST();
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "with -q" : "without -q");
    // With the watchdog already at 0 there is no switch-off warning and no restore line, so the
    // whole output can be compared with the error message alone. A host is built for each pass, so
    // the recorded calls of one pass cannot leak into the next.
    harness::fake_host h({.vendor = "GenuineOther", .watchdog = "0"});
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-m", "ipc"};
    if (quiet) argv.push_back("-q");
    auto r = h.run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "ERROR: kavel_pmustat only support Kavel Platform!\n");
    // The refusal has to come before any counting starts, with or without -q.
    EXPECT_TRUE(r.calls(harness::dist_perf).empty());
  }
}

TEST(collect_topology, second_vendor_identification_and_one_thread_per_core) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.vendor = "AuthenticKAVEL",
                        .family = 6,
                        .model = 10,
                        .cpus = 16,
                        .threads_per_core = 1,
                        .ccx_threads = 4,
                        .nodes = 1});
  auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"});
  // The model part is padded to two hex digits and the family is not: family 6 and model 10 give
  // 0x60a. Without the padding this would read 0x6a.
  EXPECT_THAT(r.output, HasSubstr("Vendor ID: AuthenticKAVEL\nCpu Model: 0x60a\n"));
  EXPECT_THAT(r.output, HasSubstr("thread per core: 1\nthreads_per_ccx: 4\n"));
}

TEST(collect_topology, lscpu_without_a_value_ends_with_one_line_and_restores_the_watchdog) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.watchdog = "1"});
  // The replayed text has a vendor the program accepts but no CPU family line, so the run gets
  // past the vendor check and fails on the missing label, which the message must name.
  h.tool_output("lscpu", "Vendor ID:    KavelGenuine\nModel:    1\n");
  auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("CPU family"));
  // The failure happens after the watchdog was switched off, so the error path has to put it back
  // just as a normal end does.
  EXPECT_THAT(r.output, HasSubstr("Restore nmi_watchdog setting.\n"));
  EXPECT_EQ(h.read("/proc/sys/kernel/nmi_watchdog"), "1\n");
}

namespace {

// lscpu's output with the value of one label replaced.
std::string lscpu_with(const harness::host_spec& spec, const std::string& label, const std::string& value) {
  std::string text = harness::lscpu_text(spec);
  // The label has to occur in the text. If it does not, both searches for the line fail and the
  // last substr throws std::out_of_range, so a misspelt label breaks the test instead of leaving
  // the output unchanged.
  size_t line = text.find(label);
  size_t end = text.find('\n', line);
  // Searching backwards from the line end finds the blank before the last word, so just that word
  // is replaced and the column padding stays. A value of several words would lose only its last
  // one.
  size_t blank = text.rfind(' ', end);
  return text.substr(0, blank + 1) + value + text.substr(end);
}

}  // namespace

TEST(collect_topology, impossible_topology_ends_with_one_error_line_before_anything_starts) {
  REQUIRE_FAKE_HOST();
  // This ending belongs to the rows that select CPUs with -c. The two rows without -c fail for
  // another reason and spell out their own ending.
  const std::string lists = "; cannot build CPU lists.";
  const std::string shared_list = "/sys/devices/system/cpu/cpu0/cache/index3/shared_cpu_list";
  // Each row breaks one number the CPU lists are computed from. The list 3-2 runs backwards and so
  // counts as 0 CPUs, 16 CPUs over 32 nodes would give 0 per node, and 64 over 3 leaves 1 over.
  struct case_ {
    const char* name;
    harness::host_spec spec;
    std::string lscpu_label, lscpu_value;  // replaced in lscpu's output when given
    std::string shared_cpu_list;           // CPU 0's L3 list when given
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"zero threads per core, L3 by CCX",
       {},
       "Thread(s) per core:",
       "0",
       "",
       {"-m", "l3", "-c", "ccx=1"},
       "ERROR: lscpu reports 0 threads per core" + lists},
      {"zero threads per core, cores by node",
       {},
       "Thread(s) per core:",
       "0",
       "",
       {"-m", "ipc", "-c", "node=0"},
       "ERROR: lscpu reports 0 threads per core" + lists},
      {"zero threads per core, L3 widening",
       {},
       "Thread(s) per core:",
       "0",
       "",
       {"-m", "l3"},
       "ERROR: lscpu reports 0 threads per core; cannot reach the L3 counters of every CCX."},
      {"L3 shared by no CPU",
       {},
       "",
       "",
       "3-2\n",
       {"-m", "l3", "-c", "ccx=0"},
       "ERROR: the L3 cache of CPU 0 is shared by 0 logical CPUs" + lists},
      {"more NUMA nodes than CPUs",
       {.cpus = 16, .threads_per_core = 1, .ccx_threads = 4, .nodes = 1},
       "NUMA node(s):",
       "32",
       "",
       {"-m", "ipc", "-c", "node=0"},
       "ERROR: 16 logical CPUs do not split evenly into 32 NUMA nodes" + lists},
      {"uneven NUMA nodes",
       {.cpus = 64, .ccx_threads = 16, .nodes = 3},
       "",
       "",
       "",
       {"-m", "ipc,l3", "-c", "node=1"},
       "ERROR: 64 logical CPUs do not split evenly into 3 NUMA nodes" + lists},
      {"no NUMA node",
       {},
       "NUMA node(s):",
       "0",
       "",
       {"-m", "ipc"},
       "ERROR: lscpu reports 0 NUMA nodes; cannot divide the CPUs among them."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts with the watchdog on, so the restore checks at the end of the loop have
    // something to prove.
    c.spec.watchdog = "1";
    // The text is generated from the row's own spec, so apart from the replaced value it agrees
    // with the rest of the fake host. It must be set before the host is built from the spec.
    if (!c.lscpu_label.empty()) c.spec.lscpu = lscpu_with(c.spec, c.lscpu_label, c.lscpu_value);
    harness::fake_host h(c.spec);
    if (!c.shared_cpu_list.empty()) h.file(shared_list, c.shared_cpu_list);
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-q"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = h.run(argv);
    EXPECT_EQ(r.status, 1);
    // The output also carries the watchdog lines, so the error lines are picked out first.
    // Comparing the whole list then demands exactly one error with exactly this text.
    std::vector<std::string> errors;
    std::istringstream lines(r.output);
    for (std::string l; std::getline(lines, l);)
      if (l.find("ERROR") != std::string::npos) errors.push_back(l);
    EXPECT_EQ(errors, std::vector<std::string>{c.error}) << r.output;
    // No counting child, no L3 widening.
    for (const auto& call : r.all_calls)
      EXPECT_THAT(call.tool, Not(testing::AnyOf(testing::HasSubstr("perf"), testing::HasSubstr("msr")))) << r.output;
    EXPECT_THAT(r.output, HasSubstr("Restore nmi_watchdog setting.\n"));
    EXPECT_EQ(h.read("/proc/sys/kernel/nmi_watchdog"), "1\n");
  }
}
