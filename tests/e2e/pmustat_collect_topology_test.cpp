// End to end: the start of `collect` on fake hosts (identity, cache sizes, topology block,
// refusal of foreign processors).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/fake_host.h"

using testing::HasSubstr;
using testing::Not;

TEST(collect_topology, prints_identity_caches_and_counts_of_the_host) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.family = 0x19, .model = 0x11, .cpus = 64, .threads_per_core = 2,
                        .ccx_threads = 16, .nodes = 3, .sockets = 2});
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
  EXPECT_THAT(r.output, Not(HasSubstr("Vendor ID")));
  EXPECT_THAT(r.output, Not(HasSubstr("Cache Size")));
  EXPECT_THAT(r.output, Not(HasSubstr("logical cpus num")));
}

TEST(collect_topology, unreadable_cache_size_prints_the_read_error_and_goes_on) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  h.absent("/sys/devices/system/cpu/cpu0/cache/index2/size");
  auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"});
  EXPECT_THAT(r.output, HasSubstr("L2 Cache Size per instance: [Errno 2]"));
  EXPECT_THAT(r.output, HasSubstr("L3 Cache Size per instance: 32768K\n"));
  EXPECT_THAT(r.output, HasSubstr("logical cpus num: 32\n"));
}

TEST(collect_topology, foreign_vendor_is_refused_with_its_message_alone) {
  REQUIRE_FAKE_HOST();
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "with -q" : "without -q");
    harness::fake_host h({.vendor = "GenuineOther", .watchdog = "0"});
    std::vector<std::string> argv{"kavel_pmustat", "collect", "-m", "ipc"};
    if (quiet) argv.push_back("-q");
    auto r = h.run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "ERROR: kavel_pmustat only support Kavel Platform!\n");
    EXPECT_TRUE(r.calls(harness::dist_perf).empty());
  }
}

TEST(collect_topology, second_vendor_identification_and_one_thread_per_core) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.vendor = "AuthenticKAVEL", .family = 6, .model = 10, .cpus = 16,
                        .threads_per_core = 1, .ccx_threads = 4, .nodes = 1});
  auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"});
  EXPECT_THAT(r.output, HasSubstr("Vendor ID: AuthenticKAVEL\nCpu Model: 0x60a\n"));
  EXPECT_THAT(r.output, HasSubstr("thread per core: 1\nthreads_per_ccx: 4\n"));
}

TEST(collect_topology, lscpu_without_a_value_ends_with_one_line_and_restores_the_watchdog) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.watchdog = "1"});
  h.tool_output("lscpu", "Vendor ID:    KavelGenuine\nModel:    1\n");
  auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("CPU family"));
  EXPECT_THAT(r.output, HasSubstr("Restore nmi_watchdog setting.\n"));
  EXPECT_EQ(h.read("/proc/sys/kernel/nmi_watchdog"), "1\n");
}
