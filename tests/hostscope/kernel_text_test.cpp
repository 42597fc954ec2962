// The kernel text the analysers read, turned into values: /proc/interrupts and /proc/softirqs
// into the interrupt groups of the network report, /proc/cpuinfo into the CPU count of the
// scheduling analysis; and the scheduler-statistics setting found below a scratch host root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/host_root_dir.h"
#include "kavel_hostscope/lib_network.h"
#include "kavel_hostscope/lib_sched.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"

namespace {

// A captured-style kernel file of tests/fixtures/proc.
std::string fixture(const std::string& name) {
  return outside::read_file_or_throw(std::string(TEST_SOURCE_DIR) + "/fixtures/proc/" + name);
}

using lines = std::vector<std::string>;

// The whole text goes through hard_interrupt_group, and the result is compared as printed lines:
// the title, then for each matching interrupt a label line with one tab and, below it, its counts
// with two. A zero count gives no entry, so "0 71" under CPU0 and CPU1 prints CPU1(71) alone. A
// count takes the name of its header column, not its position: under "CPU0 CPU2" the counts 5 and
// 6 become CPU0(5) CPU2(6).
TEST(InterruptGroups, HardInterruptsOfTheLinesNamingTheInterfaceAsAWholeName) {
  const std::string captured = fixture("interrupts");
  struct Case {
    const char* name;
    std::string text;
    // Looked for in the text after the counts: "timer" finds interrupt 0 by its device name and
    // LOC by a word inside its description.
    std::string interface;
    // Starts with the title even where no line matches, so an unknown interface and an empty file
    // both expect that one line.
    lines group;
  } cases[] = {
      {"four CPUs, the queues of eth0",
       captured,
       "eth0",
       {"Hard Interrupt:", "\t24: eth0", "\t25: eth0-TxRx-0 (queue rx-0/tx-0)", "\t\tCPU0(10240) CPU2(512) CPU3(7) ",
        "\t26: eth0-TxRx-1 (queue rx-1/tx-1)", "\t\tCPU1(20480) "}},
      {"controller and trigger text after the counts (IO-APIC 2-edge timer) adds no CPU",
       captured,
       "timer",
       {"Hard Interrupt:", "\t0: timer", "\t\tCPU0(36) ", "\tLOC: Local timer interrupts",
        "\t\tCPU0(123456) CPU1(234567) CPU2(345678) CPU3(456789) "}},
      {"older layout with the trigger joined to the controller",
       "           CPU0       CPU1\n  0:    0   71   IO-APIC-edge      timer\n",
       "timer",
       {"Hard Interrupt:", "\t0: timer", "\t\tCPU1(71) "}},
      {"a line with fewer counts than the header has CPUs",
       "           CPU0       CPU1       CPU2\n 50:          3   PCI-MSI 5-edge      eth5\n",
       "eth5",
       {"Hard Interrupt:", "\t50: eth5", "\t\tCPU0(3) "}},
      {"more counts than the header names CPUs: a count without a column is no CPU's",
       "           CPU0       CPU1\n 30:    1    2    3   PCI-MSI 2-edge      eth2\n",
       "eth2",
       {"Hard Interrupt:", "\t30: eth2", "\t\tCPU0(1) CPU1(2) "}},
      {"header without CPU1 (offline): each count under the name of its column",
       "           CPU0       CPU2\n 31:    5    6   PCI-MSI 3-edge      eth3\n",
       "eth3",
       {"Hard Interrupt:", "\t31: eth3", "\t\tCPU0(5) CPU2(6) "}},
      {"last line without a line end",
       "           CPU0\n 40:          8   PCI-MSI 4-edge      eth4",
       "eth4",
       {"Hard Interrupt:", "\t40: eth4", "\t\tCPU0(8) "}},
      {"interface on no line", captured, "wlan0", {"Hard Interrupt:"}},
      {"empty file", "", "eth0", {"Hard Interrupt:"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(network_report::lines(lib_network::hard_interrupt_group(c.text, c.interface)), c.group) << c.name;
}

// No interface is passed: the lines are picked by their labels NET_TX and NET_RX, and others such
// as HI and TIMER are passed over. A network line whose counts are all zero still gives its label,
// while a line the file lacks gives nothing.
TEST(InterruptGroups, SoftInterruptsOfTheNetworkLines) {
  struct Case {
    const char* name;
    std::string text;
    lines group;
  } cases[] = {
      {"four CPUs, transmit before receive as in the file",
       fixture("softirqs"),
       {"Soft Interrupt:", "\tNET_TX:", "\t\tCPU0(4) CPU2(2) ", "\tNET_RX:", "\t\tCPU0(548) CPU1(626) CPU3(1201) "}},
      {"fewer counts than the header has CPUs",
       "          CPU0       CPU1       CPU2\n      NET_RX:          7\n",
       {"Soft Interrupt:", "\tNET_RX:", "\t\tCPU0(7) "}},
      {"more counts than the header names CPUs",
       "          CPU0\n      NET_TX:          1          2\n",
       {"Soft Interrupt:", "\tNET_TX:", "\t\tCPU0(1) "}},
      {"header without CPU1 (offline)",
       "          CPU0       CPU2\n      NET_RX:          1          2\n",
       {"Soft Interrupt:", "\tNET_RX:", "\t\tCPU0(1) CPU2(2) "}},
      {"no network soft interrupt yet",
       "          CPU0       CPU1\n      NET_TX:  0  0\n      NET_RX:  0  0\n",
       {"Soft Interrupt:", "\tNET_TX:", "\tNET_RX:"}},
      {"no network lines at all",
       "          CPU0\n          HI:          3\n       TIMER:          9\n",
       {"Soft Interrupt:"}},
      {"empty file", "", {"Soft Interrupt:"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(network_report::lines(lib_network::soft_interrupt_group(c.text)), c.group) << c.name;
}

// The result is a count of lines holding the lower-case word, not of parsed entries. "processor\t:
// 0" followed by "model name\t: kavel processor" therefore gives 2, while a capitalised
// "Processor" adds nothing.
TEST(CpuInfo, EveryLineMentioningProcessorIsOneCpu) {
  struct Case {
    const char* name;
    std::string text;
    int cpus;
  } cases[] = {
      {"four CPUs as captured", fixture("cpuinfo"), 4},
      {"entries of the processor line alone", "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\n", 3},
      {"last line without a line end", "processor\t: 0\nvendor_id\t: KavelGenuine\n\nprocessor\t: 1", 2},
      {"the capitalised word of a model name is no CPU", "processor\t: 0\nmodel name\t: Kavel Server Processor\n", 1},
      {"lower case anywhere in a line counts", "processor\t: 0\nmodel name\t: kavel processor\n", 2},
      {"no processor lines", "vendor_id\t: KavelGenuine\n", 0},
      {"empty file", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lib_sched::processor_count(c.text), c.cpus) << c.name;
}

TEST(SchedstatsSwitch, ReadsAndWritesTheSettingBelowTheHostRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> before;    // nullopt: no such file
    lib_sched::schedstats_change change;  // what enable_schedstats returns
    // The line end tells a write from no write: switching on leaves "1" without one, while a
    // setting left alone keeps its "1\n" or "2\n" byte for byte. With nullopt the call must not
    // create the file.
    std::optional<std::string> after;
  } cases[] = {
      {"off: switched on", "0\n", lib_sched::schedstats_change::switched_on, "1"},
      {"on: left alone", "1\n", lib_sched::schedstats_change::left_alone, "1\n"},
      {"a value other than 0: left alone", "2\n", lib_sched::schedstats_change::left_alone, "2\n"},
      {"no setting: left alone", std::nullopt, lib_sched::schedstats_change::left_alone, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh root for each case keeps one case's file from being seen by the next. It is declared
    // before sched, which is given no path to it, and so outlives it.
    harness::host_root_dir root;
    if (c.before) root.file(lib_sched::schedstats_file, *c.before);
    lib_sched sched({"kavel_hostscope"});
    EXPECT_EQ(sched.enable_schedstats(), c.change) << c.name;
    // Read while sched is still alive, so the content shows what enable_schedstats did and nothing
    // that the end of the object might add.
    EXPECT_EQ(outside::read_file(root.path() + lib_sched::schedstats_file), c.after) << c.name;
  }

  harness::host_root_dir root;
  root.file(lib_sched::schedstats_file, "1\n");
  lib_sched sched({"kavel_hostscope"});
  // Needs no enable_schedstats before it on the same object: the setting starts as "1\n" and
  // becomes "0" all the same.
  sched.restore_schedstats();
  EXPECT_EQ(outside::read_file(root.path() + lib_sched::schedstats_file), "0");
}

// The root is left without the setting, so restore_schedstats has to fail instead of creating the
// file.
TEST(SchedstatsSwitch, AMissingSettingIsReportedByItsKernelPath) {
  harness::host_root_dir root;
  lib_sched sched({"kavel_hostscope"});
  try {
    sched.restore_schedstats();
    // Reached only if the call returns; without this line the test would pass when nothing is
    // thrown. An exception of another type is not caught below, and the test framework reports it
    // as a failure.
    ADD_FAILURE() << "no failure";
  } catch (const outside::sys_error& e) {
    EXPECT_EQ(e.code(), ENOENT);
    // The colon, blank and quote right before the path make the match fail if the scratch root's
    // directory stood in front of it.
    EXPECT_THAT(e.what(), testing::EndsWith(": '/proc/sys/kernel/sched_schedstats'"));
  }
}

}  // namespace
