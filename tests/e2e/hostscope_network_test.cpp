// The network report run from the built tool directory: against a fake ethtool and fake
// interrupt files (bind-mounted in a private mount namespace), against the real ethtool on a
// veth pair in a network namespace of its own, and the full-screen view driven through tmux.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include <pugixml.hpp>

#include "harness/svg_render.h"
#include "harness/test_files.h"
#include "outside_tools/child_process.h"
#include "support/svg_plot.h"

namespace {

using harness::slurp;
using harness::temp_dir;
using harness::write_file;

using namespace std::chrono_literals;

// The tests run the built program in place, not a copy, so one may read the tool directory but
// must not write to it. The fixtures come from the source tree, which lets a fixture change take
// effect without a new build of the tool directory.
const std::string kProgram = std::string(DIST_DIR) + "/kavel_hostscope";
const std::string kFixtures = std::string(TEST_SOURCE_DIR) + "/e2e/fixtures";

// Names that no parallel run of these tests shares.
std::string unique_name(const std::string& prefix) {
  // The process id tells parallel test processes apart and the counter tells calls within one
  // process apart: in process 4711 the first call with "kva" gives "kva4711x0", the next
  // "kva4711x1". Keep prefixes short, since Linux limits an interface name to 15 characters:
  // "kva", a seven-digit process id and "x" leave four digits for the counter.
  static int counter = 0;
  return prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// A newline ends a line here and does not begin another: "a\n" gives one line, "a\n\n" gives two
// with the second empty, and an empty text gives none. Expected line counts in the tests depend on
// this.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Waits until `done` holds or `limit` has passed; returns whether it holds.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = 15s) {
  // The steady clock keeps a change of the system's time from cutting the wait short or stretching
  // it.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is tried once more after the deadline, so a long pause of a loaded machine
    // during the sleep does not by itself turn into a failure. Callers whose condition stores what
    // it saw are left with the value of that last try.
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(30ms);
  }
  return true;
}

// The exit status is -1 when the run yielded none. A comparison with 0, 1 or 2 then fails like any
// wrong status, without a separate check at the callers.
struct result {
  std::string out;
  int status;
};

// Input is the null device, so a started program cannot wait on the terminal from which the tests
// run. The name is looked up on the search path because callers pass plain tool names such as "ip"
// and "tmux" as well as full paths.
result run(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
  outside::spawn_options o;
  o.search_path = true;
  o.in = outside::stream_mode::null;
  o.env = std::move(env);
  auto c = outside::run_capture(argv, o);
  return {c.output, c.status.value_or(-1)};
}

// Sources as a server with an eight-CPU host and a driver that names its counters the usual
// ways. Interface eth1's name is contained in eth10's.
const char* const kStatistics =
    "NIC statistics:\n"
    "     rx_packets: 1500\n"
    "     tx_packets: 1200\n"
    "     rx_bytes: 96000\n"
    "     tx_bytes: 0\n"
    "     rx_unicast: 1400\n"
    "     rx_broadcast: 100\n"
    "     tx_multicast: 0\n"
    "     tx_queue_0_packets: 1200\n"
    "     tx_queue_0_bytes: 0\n"
    "     tx_queue_1_packets: 0\n"
    "     rx_queue_0_packets: 700\n"
    "     rx_queue_0_bytes: 44800\n"
    "     rx_queue_1_packets: 800\n"
    "     rx_queue_1_bytes: 51200\n"
    "     port.rx_bytes: 99000\n";

// The rows are picked to catch wrong matches for eth1. Row 130 belongs to eth10, which contains
// the text eth1; row 140 has counts on all eight CPUs and would stand out if taken; the timer and
// NMI rows belong to no interface. Row 121 has six counts that are not zero, one more than fits on
// a report line of five entries, which gives the expected report its wrapped line.
const char* const kInterrupts =
    "            CPU0       CPU1       CPU2       CPU3       CPU4       CPU5       CPU6       CPU7       \n"
    "   0:         44          0          0          0          0          0          0          0   IO-APIC   2-edge  "
    "    timer\n"
    " 120:       1024          0         77          0          0          0          0          3   PCI-MSI "
    "524288-edge      eth1-TxRx-0\n"
    " 121:          1          2          3          4          5          6          0          0   PCI-MSI "
    "524289-edge      eth1-TxRx-1\n"
    " 122:          0          0          0          0          0          0          9          0   PCI-MSI "
    "524290-edge      eth1-TxRx-2\n"
    " 130:          0          0          0          0          0          0         11          0   PCI-MSI "
    "1048576-edge      eth10-TxRx-0\n"
    " 140:         50         50         50         50         50         50         50         50   PCI-MSI "
    "1048577-edge      eth2-TxRx-0\n"
    " NMI:          0          0          0          0          0          0          0          0   Non-maskable "
    "interrupts\n";

// The NET_TX and NET_RX rows are the ones expected in the report. The TIMER and BLOCK rows hold
// counts above zero so that a report which took them too would differ.
const char* const kSoftirqs =
    "                    CPU0       CPU1       CPU2       CPU3       CPU4       CPU5       CPU6       CPU7       \n"
    "          HI:          0          0          0          0          0          0          0          0\n"
    "       TIMER:       8814       9351       1000       1000       1000       1000       1000       1000\n"
    "      NET_TX:          4          0          0          0          0          0          0          1\n"
    "      NET_RX:        548        626          1          2          3          4          5          6\n"
    "       BLOCK:         10          3          0          0          0          0          0          0\n";

// The report expected for eth1 from the three texts above, 37 lines long. Queue counters at zero
// are left out, as with tx_queue_1_packets, while totals and types at zero stay, as with
// tx_bytes=0. Plain rx_packets and tx_packets are in the input but in no group. Other tests index
// into these lines and derive page counts from their number, so adding or removing one means
// adjusting those tests as well.
const std::vector<std::string> kReport = {
    "Receive Total:",
    "\trx_bytes=96000",
    "\tport.rx_bytes=99000",
    "Transmit Total:",
    "\ttx_bytes=0",
    "Receive Type:",
    "\trx_unicast=1400",
    "\trx_broadcast=100",
    "Transmit Type:",
    "\ttx_multicast=0",
    "Receive Packet:",
    "\t(ethtool -S per-queue counters)",
    "\trx_queue_0_packets=700",
    "\trx_queue_1_packets=800",
    "Receive Bytes:",
    "\t(ethtool -S per-queue counters)",
    "\trx_queue_0_bytes=44800",
    "\trx_queue_1_bytes=51200",
    "Transmit Packet:",
    "\t(ethtool -S per-queue counters)",
    "\ttx_queue_0_packets=1200",
    "Transmit Bytes:",
    "\t(ethtool -S per-queue counters)",  // the driver reports the queue, at zero
    "Hard Interrupt:",
    "\t120: eth1-TxRx-0 (queue rx-0/tx-0)",
    "\t\tCPU0(1024) CPU2(77) CPU7(3) ",
    "\t121: eth1-TxRx-1 (queue rx-1/tx-1)",
    "\t\tCPU0(1) CPU1(2) CPU2(3) CPU3(4) CPU4(5) ",
    "\t\tCPU5(6) ",
    "\t122: eth1-TxRx-2 (queue rx-2/tx-2)",
    "\t\tCPU6(9) ",
    "Soft Interrupt:",
    "\tNET_TX:",
    "\t\tCPU0(4) CPU7(1) ",
    "\tNET_RX:",
    "\t\tCPU0(548) CPU1(626) CPU2(1) CPU3(2) CPU4(3) ",
    "\t\tCPU5(4) CPU6(5) CPU7(6) ",
};

// A directory with a fake ethtool first on PATH, fake interrupt files and a runner that
// bind-mounts them over /proc in a private mount namespace, runs the program, and records its
// exit status and the terminal modes it left behind.
struct fake_host {
  temp_dir dir;

  // Builds the whole fake tree before any run. Tests may then replace single files, such as the
  // statistics or the tool itself, because the program meets them when it is started through
  // command().
  explicit fake_host(const std::string& statistics = kStatistics) {
    std::filesystem::create_directory(dir / "bin");
    std::filesystem::copy_file(kFixtures + "/replaying_ethtool.sh", dir / "bin/ethtool");
    // Replaces whatever mode the copied fixture had by 0700. The execute bit is needed for it to
    // be found and started as a tool, and the owner's bits are enough because the tests run as one
    // user.
    std::filesystem::permissions(dir / "bin/ethtool", std::filesystem::perms::owner_all);
    write_file(dir / "stats", statistics);
    write_file(dir / "interrupts", kInterrupts);
    write_file(dir / "softirqs", kSoftirqs);
    // The kernel knows eth1 and eth10, neither with a device that lists its interrupts.
    for (const char* name : {"eth1", "eth10"}) std::filesystem::create_directories(dir / ("net/" + std::string(name)));
  }
  // An interface of the fake kernel with the given files below its directory.
  void interface(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files = {}) const {
    // Creating a directory that exists already is no error, so this also adds files to eth1, which
    // the constructor has made. The name may itself be a path, which one test uses to build a
    // small device tree beside the interfaces.
    std::filesystem::create_directories(dir / ("net/" + name));
    for (const auto& [path, content] : files) {
      std::string file = dir / ("net/" + name + "/" + path);
      // A file may lie below a subdirectory, as "statistics/rx_bytes" does, so its parent
      // directory is made first.
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      write_file(file, content);
    }
  }
  // The argument vector that runs the program with these fakes.
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    // The private propagation keeps the mounts made for the run from reaching the host, and they
    // vanish with the namespace when its last process ends. The order is the runner script, the
    // fake tree, the program, then the test's own arguments. Callers give the options without the
    // word "network", whereas tests that start kProgram directly pass that word themselves.
    std::vector<std::string> argv = {
        "unshare", "-m", "--propagation", "private", "bash", kFixtures + "/network_host.sh", dir.path(), kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

class NetworkReport : public testing::Test {
 protected:
  // GTEST_SKIP returns from this function only. A derived fixture that calls it must check
  // IsSkipped() before going on, as NetworkView does.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program refuses to run otherwise";
  }
};

// Compares the complete file, so an extra group, a changed order or a missing final newline fails
// as well as a wrong value. The empty output shows that with -o nothing of the report goes to the
// standard output too.
TEST_F(NetworkReport, FileHoldsTheTenGroupsInDisplayOrder) {
  fake_host host;
  auto r = run(host.command({"-i", "eth1", "-o", host.dir / "report.txt"}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  std::string expected;
  for (const auto& line : kReport) expected += line + "\n";
  EXPECT_EQ(slurp(host.dir / "report.txt"), expected);
  EXPECT_EQ(slurp(host.dir / "ethtool_args"), "-S eth1\n") << "the tool is asked for the named interface only";
}

TEST_F(NetworkReport, FileIsEmptiedBeforeTheReport) {
  fake_host host;
  // The old content is much longer than the report. Writing over it without emptying would leave a
  // tail of x characters, and appending would leave them in front; either breaks the comparison by
  // lines.
  write_file(host.dir / "report.txt", std::string(10000, 'x'));
  auto r = run(host.command({"-i", "eth1", "-o", host.dir / "report.txt"}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(split_lines(slurp(host.dir / "report.txt")), kReport);
}

// A counter name with control bytes could make a terminal act on it when the report is shown. The
// names must still be sorted into their groups by how they begin, so rx_bytes followed by an
// escape sequence is expected under the receive totals.
TEST_F(NetworkReport, HostileCounterNamesAreShownEscapedInTheFileAndOnOutput) {
  // Counter names come from a driver, possibly from a device's firmware.
  fake_host host(
      "NIC statistics:\n"
      "     rx_bytes\x1b]0;owned\x07: 5\n"
      "     tx_bytes\xff\xfe: 7\n"
      "     rx_queue_0_packets\x1b[2J: 3\n");
  // The escape byte becomes the four visible characters \x1b, and the bell byte becomes \x07. The
  // bytes ff and fe are not valid UTF-8, and each turns into one replacement character, written
  // here as its three bytes ef bf bd. The text stops before the interrupt groups, which is why the
  // checks compare only the beginning.
  const std::string shown =
      "Receive Total:\n\trx_bytes\\x1b]0;owned\\x07=5\n"
      "Transmit Total:\n\ttx_bytes\xef\xbf\xbd\xef\xbf\xbd=7\n"
      "Receive Packet:\n\t(ethtool -S per-queue counters)\n\trx_queue_0_packets\\x1b[2J=3\n";
  auto to_file = run(host.command({"-i", "eth1", "-o", host.dir / "report.txt"}));
  ASSERT_EQ(to_file.status, 0) << to_file.out;
  EXPECT_THAT(slurp(host.dir / "report.txt"), testing::StartsWith(shown));
  auto on_output = run(host.command({"-i", "eth1"}));
  ASSERT_EQ(on_output.status, 0) << on_output.out;
  EXPECT_THAT(on_output.out, testing::StartsWith(shown));
}

TEST_F(NetworkReport, OutputThatIsNoTerminalGetsThePlainReportInsteadOfTheView) {
  fake_host host;
  std::string expected;
  for (const auto& line : kReport) expected += line + "\n";
  struct Case {
    const char* name;
    // With no redirection the program inherits the standard output of the shell, which is the pipe
    // that run() reads. Neither that pipe nor a file is a terminal.
    std::string redirect;  // a shell redirection of the program's standard output
  } cases[] = {
      {"a pipe", ""},
      {"a file", " > " + (host.dir / "report.txt")},
      {"a pipe, an empty -o", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", "eth1"};
    // The case's name decides its arguments: a name containing "-o" adds the option with an empty
    // value. Renaming a case can therefore change what it runs.
    if (std::string(c.name).find("-o") != std::string::npos) args.insert(args.end(), {"-o", ""});
    std::string line;
    // Each argument is put in single quotes so that the empty value of -o reaches the program as
    // an argument of its own instead of vanishing in the shell. This works for arguments that
    // contain no single quote themselves.
    for (const auto& a : host.command(args)) line += "'" + a + "' ";
    auto r = run({"bash", "-c", line + c.redirect});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.out;
    if (c.redirect.empty()) {
      EXPECT_EQ(r.out, expected) << c.name;
    } else {
      EXPECT_EQ(slurp(host.dir / "report.txt"), expected) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

// These runs start the program directly, without the private mounts, so the interface names are
// looked up in the real kernel: "lo" stands for one that exists. One fake host serves all cases,
// which lets its log of tool calls add up over the whole table.
TEST_F(NetworkReport, MessagesForWhatCannotBeDone) {
  fake_host host;
  temp_dir empty_path;
  // The fake tool's directory comes first, so it wins over an installed ethtool, while the system
  // directories behind it keep ordinary commands available.
  const std::string with_fake = "PATH=" + (host.dir / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin";
  // A search path of one empty directory makes ethtool unavailable even on a machine that has it
  // installed.
  const std::string without_tool = "PATH=" + empty_path.path();
  // Where two things are wrong at once, the message shows which check comes first: an empty
  // interface with no tool must complain about the interface. The name "../../devices" is chosen
  // because /sys/class/net/../../devices is /sys/devices, a directory that does exist, so a bare
  // test for existence would accept it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string printed;
  } cases[] = {
      {"no interface", {"network"}, {with_fake}, "Please specify the right network interface name\n"},
      {"empty interface", {"network", "-i", ""}, {with_fake}, "Please specify the right network interface name\n"},
      {"empty interface checked before the tool",
       {"network", "-i", ""},
       {without_tool},
       "Please specify the right network interface name\n"},
      {"no ethtool on PATH", {"network", "-i", "lo"}, {without_tool}, "Lack of ethtool, need install it first\n"},
      {"interface the kernel does not know",
       {"network", "-i", "kvnone0"},
       {with_fake},
       "ERROR: No such network interface: kvnone0.\n"},
      {"interface name that would leave the kernel's directory",
       {"network", "-i", "../../devices"},
       {with_fake},
       "ERROR: No such network interface: ../../devices.\n"},
      {"output file in a missing directory",
       {"network", "-i", "lo", "-o", host.dir / "missing/report.txt"},
       {with_fake},
       "error[Errno 2] No such file or directory: '" + (host.dir / "missing/report.txt") + "'\n"},
      {"output file is a directory",
       {"network", "-i", "lo", "-o", host.dir / "bin"},
       {with_fake},
       "error[Errno 21] Is a directory: '" + (host.dir / "bin") + "'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, c.env);
    EXPECT_EQ(r.out, c.printed) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
  // The two cases with an unusable output file account for the two lines, one call of the tool per
  // run. A third line would mean that a refused interface had still been queried.
  EXPECT_EQ(split_lines(slurp(host.dir / "ethtool_args")).size(), 2u)
      << "only the runs that failed at their output got as far as the tool";
}

TEST_F(NetworkReport, DriverWithoutStatisticsGetsTheKernelsCountersOrOneMessage) {
  // The values differ from those in the driver's fixture, so a report that mixed the two sources
  // would show it. The kernel's "multicast" has no direction in its name and is expected among the
  // received totals.
  const std::vector<std::pair<std::string, std::string>> kernel_stats = {
      {"statistics/rx_bytes", "5000\n"}, {"statistics/rx_packets", "50\n"}, {"statistics/rx_errors", "0\n"},
      {"statistics/rx_dropped", "1\n"},  {"statistics/multicast", "2\n"},   {"statistics/tx_bytes", "7000\n"},
      {"statistics/tx_packets", "70\n"}, {"statistics/tx_errors", "0\n"},   {"statistics/tx_dropped", "0\n"},
  };
  // There is no hard interrupt group here because no line of the fake interrupt file names lo or
  // veth0. The soft interrupt counts are per CPU and not per interface, so they appear all the
  // same.
  const std::string kernel_report =
      "Receive Total:\n"
      "\t(kernel interface counters; the driver's ethtool -S lists no totals)\n"
      "\trx_bytes=5000\n\trx_packets=50\n\trx_errors=0\n\trx_dropped=1\n\tmulticast=2\n"
      "Transmit Total:\n"
      "\t(kernel interface counters; the driver's ethtool -S lists no totals)\n"
      "\ttx_bytes=7000\n\ttx_packets=70\n\ttx_errors=0\n\ttx_dropped=0\n"
      "Queues: neither the kernel's queue statistics nor ethtool -S report per-queue counters\n"
      "Soft Interrupt:\n"
      "\tNET_TX:\n\t\tCPU0(4) CPU7(1) \n"
      "\tNET_RX:\n\t\tCPU0(548) CPU1(626) CPU2(1) CPU3(2) CPU4(3) \n\t\tCPU5(4) CPU6(5) CPU7(6) \n";
  struct Case {
    const char* name;
    std::string tool;  // the fake ethtool's body
    std::string interface;
    bool kernel_counters;
    std::string printed;
    // An empty text also stands for a failed run: the loop derives the expected exit status 1 from
    // it and checks that no report file was made.
    std::string report;  // empty: no report file
  } cases[] = {
      {"driver without statistics, kernel counters", "echo 'no stats available' >&2; exit 94", "lo", true, "",
       kernel_report},
      {"counters none of the rules take, kernel counters", "printf 'NIC statistics:\\n     peer_ifindex: 5\\n'",
       "veth0", true, "", kernel_report},
      {"no statistics from either", "echo 'no stats available' >&2; exit 94", "lo", false,
       "ERROR: No statistics for interface lo: no stats available\n", ""},
      {"counters none of the rules take and no kernel counters", "printf 'NIC statistics:\\n     peer_ifindex: 5\\n'",
       "veth0", false,
       "ERROR: No statistics for interface veth0: ethtool -S lists none of the counters this report shows.\n", ""},
      {"an interface the kernel does not know", "echo 'should not run'; exit 1", "eth9", false,
       "ERROR: No such network interface: eth9.\n", ""},
  };
  for (const auto& c : cases) {
    // A fresh host for each case keeps a report written by one case from hiding that the next
    // wrote none.
    fake_host host;
    write_file(host.dir / "bin/ethtool", "#!/bin/sh\n" + c.tool + "\n", 0755);
    // The interface eth9 is deliberately not created, so it stays unknown to the fake kernel. The
    // other names get a directory in every case, with or without counters in it, which separates
    // "unknown interface" from "known but without statistics".
    if (c.interface != "eth9") host.interface(c.interface, c.kernel_counters ? kernel_stats : decltype(kernel_stats){});
    auto r = run(host.command({"-i", c.interface, "-o", host.dir / "report.txt"}));
    EXPECT_EQ(r.out, c.printed) << c.name;
    // Failure must come before the output file is opened: a run without statistics leaves no empty
    // report behind.
    EXPECT_EQ(r.status, c.report.empty() ? 1 : 0) << c.name;
    if (c.report.empty())
      EXPECT_FALSE(std::filesystem::exists(host.dir / "report.txt")) << c.name;
    else
      EXPECT_EQ(slurp(host.dir / "report.txt"), c.report) << c.name;
  }
}

TEST_F(NetworkReport, InterruptsOfTheInterfacesOwnDeviceCountedUnderTheirCpusNames) {
  // CPU 1 is offline: the header skips it, and every count after it belongs to the CPU its
  // column names. The device's vectors are named after its PCI address, not the interface.
  const std::string interrupts =
      "            CPU0       CPU2       CPU3       \n"
      "  24:         10          0          7   PCI-MSI 49152-edge      virtio0-input.0\n"
      "  25:          0          3          0   PCI-MSI 49153-edge      virtio0-output.0\n"
      "  26:          5          5          5   PCI-MSI 49154-edge      eth1-other\n"
      " 120:          1          0          0   PCI-MSI 524288-edge      eth1-TxRx-0\n";
  // The third column is CPU3, not CPU2. Its 9 must come out as CPU3(9); a reader that numbered the
  // columns by position would print CPU2(9).
  const std::string softirqs =
      "                    CPU0       CPU2       CPU3\n"
      "      NET_TX:          4          0          9\n"
      "      NET_RX:          0          6          1\n";
  // Both cases read the same interrupt file and differ in the device tree. With listed vectors, 24
  // and 25 are taken although their names lack eth1, and 26 and 120 are left out although theirs
  // contain it. Without a list it is the other way round.
  struct Case {
    const char* name;
    bool msi_irqs;
    std::string hard;
  } cases[] = {
      {"the device's MSI vectors, found through the device's parent", true,
       "Hard Interrupt:\n\t24: virtio0-input.0 (queue rx-0)\n\t\tCPU0(10) CPU3(7) \n\t25: virtio0-output.0 (queue "
       "tx-0)\n\t\tCPU2(3) \n"},
      {"no vectors listed: lines that name the interface as a whole word", false,
       "Hard Interrupt:\n\t26: eth1-other\n\t\tCPU0(5) CPU2(5) CPU3(5) \n\t120: eth1-TxRx-0 (queue "
       "rx-0/tx-0)\n\t\tCPU0(1) \n"},
  };
  for (const auto& c : cases) {
    fake_host host;
    write_file(host.dir / "interrupts", interrupts);
    write_file(host.dir / "softirqs", softirqs);
    if (c.msi_irqs) {
      // /sys/class/net/eth1/device -> the virtio device, whose parent PCI device lists the vectors.
      host.interface("_devices/pci0/virtio0", {{"uevent", ""}});
      // The vectors are listed at pci0, one level above the device that the interface links to, so
      // they are found only by going up from virtio0 to its parent.
      host.interface("_devices/pci0", {{"msi_irqs/24", "msi\n"}, {"msi_irqs/25", "msi\n"}});
      // The constructor made eth1 without a device. It is made again from nothing so that its
      // directory holds just the link.
      std::filesystem::remove_all(host.dir / "net/eth1");
      std::filesystem::create_directories(host.dir / "net/eth1");
      // The target is relative to net/eth1 and so leads to net/_devices/pci0/virtio0. Being
      // relative, the link still resolves when the whole net directory is mounted at another
      // place.
      std::filesystem::create_directory_symlink("../_devices/pci0/virtio0", host.dir / "net/eth1/device");
    }
    auto r = run(host.command({"-i", "eth1", "-o", host.dir / "report.txt"}));
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
    std::string report = slurp(host.dir / "report.txt");
    auto hard = report.find("Hard Interrupt:");
    auto soft = report.find("Soft Interrupt:");
    ASSERT_NE(hard, std::string::npos) << report;
    // Cuts out the hard interrupt group alone, from its title up to the title of the soft
    // interrupts, which follows it directly in the report.
    EXPECT_EQ(report.substr(hard, soft - hard), c.hard) << c.name;
    EXPECT_EQ(report.substr(soft),
              "Soft Interrupt:\n\tNET_TX:\n\t\tCPU0(4) CPU3(9) \n\tNET_RX:\n\t\tCPU2(6) CPU3(1) \n")
        << c.name;
  }
}

// Interface eth1 with a 10 Gb/s link and an ixgbe driver (ethtool -i), whose statistics
// (ethtool -S) are the fixture's with the sed expressions `edits` applied, in which $n is the
// number of the read: counters that grow by a known amount with every read.
void growing_counters(fake_host& host, const std::string& edits) {
  // The question for the driver is answered before the counter of reads is touched, so n counts
  // statistics reads alone and is 1 at the first. With an edit of 96000 + n * 500 the first read
  // gives 96500 and the second 97000. The edits are pasted into a shell script: they need double
  // quotes around them, or the shell would not work out $((...)). This replaces the fake that logs
  // its arguments.
  write_file(host.dir / "driver_info", "driver: ixgbe\nversion: 5.1.0-k\n");
  host.interface("eth1", {{"speed", "10000\n"}});
  write_file(host.dir / "bin/ethtool",
             "#!/bin/sh\nhere=$(dirname \"$0\")/..\n"
             "if [ \"$1\" = -i ]; then exec cat \"$here/driver_info\"; fi\n"
             "n=$(($(cat \"$here/reads\" 2>/dev/null || echo 0) + 1)); echo $n > \"$here/reads\"\n"
             "sed " +
                 edits + " \"$here/stats\"\n",
             0755);
}

TEST_F(NetworkReport, SeriesOfReportsEachUnderItsFirstLineWithRatesFromTheSecondOn) {
  fake_host host;
  // Every read finds 500 more bytes received, and one receive queue reset to a lower count.
  growing_counters(host,
                   "-e \"s/rx_bytes: 96000/rx_bytes: $((96000 + n * 500))/\" "
                   "-e \"s/rx_queue_1_packets: 800/rx_queue_1_packets: $((800 - n))/\"");
  auto begun = std::chrono::steady_clock::now();
  auto r = run(host.command({"-i", "eth1", "-o", host.dir / "report.txt", "-I", "0.5", "-count", "3"}));
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  // Three reports have two gaps between them, so 2 × 0.5 s is the least the run can take if it
  // keeps the interval.
  EXPECT_GE(took, 1s) << "three reports half a second apart";

  auto lines = split_lines(slurp(host.dir / "report.txt"));
  std::vector<std::vector<std::string>> reports;
  for (const auto& line : lines) {
    // A line with a time and an interface opens a new report, and the lines after it are collected
    // under it. The assertion below rejects a file whose first line is not such a line, since
    // there would be no report to add to.
    if (std::regex_search(line, std::regex("^[0-9]{2}:[0-9]{2}:[0-9]{2}  Interface: "))) reports.emplace_back();
    ASSERT_FALSE(reports.empty()) << "the file begins with a first line: " << line;
    reports.back().push_back(line);
  }
  ASSERT_EQ(reports.size(), 3u);
  const std::regex first_line("[0-9]{2}:[0-9]{2}:[0-9]{2}  Interface: eth1  Driver: ixgbe  Speed: 10000Mb/s");
  const std::regex rx_bytes_rate(R"(\trx_bytes=([0-9]+) \(\+([0-9]+)/s\))");
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& report = reports[i];
    EXPECT_TRUE(std::regex_match(report[0], first_line)) << report[0];
    ASSERT_EQ(report.size(), kReport.size() + 1) << i;
    std::string joined;
    for (const auto& line : report) joined += line + "\n";
    if (i == 0) {
      EXPECT_THAT(joined, testing::Not(testing::HasSubstr("/s)"))) << "the first report has no rates";
      EXPECT_EQ(report[2], "\trx_bytes=96500");
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(report[2], m, rx_bytes_rate)) << report[2];
    // The index starts at 0 and the reads at 1, so the second report must show 96000 + 500 × 2 =
    // 97000 and the third 97500. This also shows that one report makes exactly one read.
    EXPECT_EQ(std::stoll(m[1]), 96000 + 500 * static_cast<long long>(i + 1));
    // 500 bytes in about half a second; the reads keep their schedule within a wide margin.
    EXPECT_THAT(std::stoll(m[2]), testing::AllOf(testing::Ge(600), testing::Le(1500))) << report[2];
    EXPECT_EQ(report[3], "\tport.rx_bytes=99000 (+0/s)") << "an unchanged counter";
    // The counter falls by one with every read, 799, 798, 797. The comparison covers the whole
    // line, so a rate after the value, negative or huge from wrapping round, would fail it.
    EXPECT_EQ(report[14], "\trx_queue_1_packets=" + std::to_string(800 - static_cast<long long>(i + 1)))
        << "a counter that went down shows no rate";
    EXPECT_EQ(report[25], "\t120: eth1-TxRx-0 (queue rx-0/tx-0)");
    EXPECT_EQ(report[26], "\t\tCPU0(1024 +0/s) CPU2(77 +0/s) CPU7(3 +0/s) ") << "interrupt entries with their rates";
  }
}

// The messages quote the value as it was typed, so a user can see which option was misread. The
// upper limit of 86400 seconds is itself allowed, and the tests of the view use it to keep the
// screen from refreshing on its own.
TEST_F(NetworkReport, IntervalAndCountThatCannotWorkAreRefusedNamingTheOption) {
  fake_host host;
  const std::string file = host.dir / "report.txt";
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  } cases[] = {
      {{"-I", "0"}, "ERROR: Invalid Input. (-I: \"0\" is not a number of seconds above 0 and up to 86400)\n"},
      {{"-I", "-1", "-o", file},
       "ERROR: Invalid Input. (-I: \"-1\" is not a number of seconds above 0 and up to 86400)\n"},
      {{"-I", "soon"}, "ERROR: Invalid Input. (-I: \"soon\" is not a number of seconds above 0 and up to 86400)\n"},
      {{"-I", "inf"}, "ERROR: Invalid Input. (-I: \"inf\" is not a number of seconds above 0 and up to 86400)\n"},
      {{"-I", "86401"}, "ERROR: Invalid Input. (-I: \"86401\" is not a number of seconds above 0 and up to 86400)\n"},
      {{"-count", "2", "-o", file}, "ERROR: -count must be used with -I and -o or -json.\n"},
      {{"-count", "2", "-I", "1"}, "ERROR: -count must be used with -I and -o or -json.\n"},
      {{"-count", "0", "-I", "1", "-o", file},
       "ERROR: Invalid Input. (-count: \"0\" is not between 1 and 2147483647)\n"},
      {{"-count", "2.5", "-I", "1", "-o", file}, "ERROR: Invalid Input. (-count: \"2.5\" is not a whole number)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", "eth1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(host.command(args));
    std::string name = testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.printed) << name;
    EXPECT_EQ(r.status, 1) << name;
  }
  // The same host serves all cases, so a single collection in any of them would leave the log file
  // behind. Refusal must come before the tool is run.
  EXPECT_FALSE(std::filesystem::exists(host.dir / "ethtool_args")) << "nothing was collected";
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(NetworkReport, PictureDrawsQueueRatesAndTheBusiestCpusInterrupts) {
  fake_host host;
  // Each read finds 100 more packets on receive queue 0; the kernel's interrupt file is
  // rewritten in place (it is bound over /proc/interrupts) so that CPU2 takes a burst of
  // interrupts before the third read while the other CPUs take none.
  growing_counters(host, "-e \"s/rx_queue_0_packets: 700/rx_queue_0_packets: $((700 + n * 100))/\"");
  // Takes the script that growing_counters wrote and extends it, so the order of these steps
  // matters: the base script must exist first.
  std::string script = slurp(host.dir / "bin/ethtool");
  script.insert(script.rfind("sed "),
                "burst=$(( n >= 3 ? 500000 : n * 10 ))\n"
                "sed \"s/1024          0         77/1024          0   $((77 + burst))/\" \"$here/interrupts.base\" "
                "> \"$here/interrupts.new\" && cat \"$here/interrupts.new\" > \"$here/interrupts\"\n");
  write_file(host.dir / "bin/ethtool", script, 0755);
  // The untouched copy that the script edits at every read.
  write_file(host.dir / "interrupts.base", kInterrupts);
  const std::string svg = host.dir / "eth1.svg";
  auto r = run(host.command({"-i", "eth1", "-o", host.dir / "report.txt", "-I", "0.3", "-count", "3", "-svg", svg}));
  ASSERT_EQ(r.status, 0) << r.out;
  // The picture is checked in two ways: drawn to pixels for the colours, and parsed as XML for the
  // cells and their titles.
  auto render = harness::render_svg(svg);
  ASSERT_TRUE(harness::renders_cleanly(render));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(svg.c_str()));
  // The cells of a CPU, in time order.
  auto cells_of = [&](const std::string& cpu) {
    std::vector<pugi::xml_node> cells;
    // The title of a cell begins with the CPU and the word "at", and the search includes both, so
    // CPU1 would not also match CPU10. The cell wanted is the rectangle around the title, hence
    // the parent.
    for (auto t : doc.select_nodes("//rect/title"))
      if (std::string(t.node().child_value()).starts_with(cpu + " at ")) cells.push_back(t.node().parent());
    return cells;
  };
  auto cpu2 = cells_of("CPU2"), cpu0 = cells_of("CPU0");
  ASSERT_EQ(cpu2.size(), 3u);
  ASSERT_EQ(cpu0.size(), 3u);
  EXPECT_THAT(cpu2[0].child("title").child_value(), testing::EndsWith(": no value")) << "no rate before a second read";
  // Samples the middle of the cell, away from edges where neighbouring colours blend. Picture
  // units are used directly as pixel positions: x = 100 and width = 40 sample column 120. This
  // holds while the picture is rendered at one pixel per unit.
  auto colour_of = [&](const pugi::xml_node& rect) {
    auto p =
        render.image.at(static_cast<int>(rect.attribute("x").as_double() + rect.attribute("width").as_double() / 2),
                        static_cast<int>(rect.attribute("y").as_double() + rect.attribute("height").as_double() / 2));
    return support::svg::rgb{p.r, p.g, p.b};
  };
  // In the last column CPU2 rose by 499980 and CPU0 not at all, so they must take the two ends of
  // the colour scale.
  EXPECT_EQ(colour_of(cpu2[2]), support::svg::hot_colour);
  EXPECT_EQ(colour_of(cpu0[2]), support::svg::cold_colour);
  std::string picture = slurp(svg);
  EXPECT_THAT(picture, testing::HasSubstr(">Receive Packet rate per queue (packets/s)</text>"));
  EXPECT_THAT(picture, testing::HasSubstr("<title>rx_queue_0_packets at "));
  EXPECT_THAT(picture, testing::HasSubstr(">hard interrupts per CPU (interrupts/s)</text>"));
}

// The picture needs an interval as well as a place for the reports, and leaving out either is
// refused. The expected status is 2 here, not the 1 of a bad interval or count.
TEST_F(NetworkReport, PictureWithoutASeriesOfReportsIsRefused) {
  fake_host host;
  const std::string file = host.dir / "report.txt";
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  } cases[] = {
      {{"-svg", "x.svg"}, "ERROR: -svg must be used with -I and -o or -json.\n"},
      {{"-svg", "x.svg", "-o", file}, "ERROR: -svg must be used with -I and -o or -json.\n"},
      {{"-svg", "x.svg", "-json", "x.json"}, "ERROR: -svg must be used with -I and -o or -json.\n"},
      {{"-svg", "-", "-I", "1", "-o", file}, "ERROR: -svg writes a file; a picture never goes to standard output.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", "eth1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(host.command(args));
    std::string name = testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.printed) << name;
    EXPECT_EQ(r.status, 2) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(host.dir / "ethtool_args")) << "nothing was collected";
}

// A series of JSON lines is a series of reports too: the picture needs no report file beside.
TEST_F(NetworkReport, PictureOfASeriesOfJsonLinesAlone) {
  fake_host host;
  growing_counters(host, "-e \"s/rx_queue_0_packets: 700/rx_queue_0_packets: $((700 + n * 100))/\"");
  const std::string svg = host.dir / "eth1.svg", json = host.dir / "eth1.json";
  // Two reads are the fewest that give a rate, since the first report has nothing to compare with.
  auto r = run(host.command({"-i", "eth1", "-I", "0.3", "-count", "2", "-json", json, "-svg", svg}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(slurp(json), testing::HasSubstr("\"rx_queue_0_packets\""));
  ASSERT_TRUE(harness::renders_cleanly(harness::render_svg(svg)));
  EXPECT_THAT(slurp(svg), testing::HasSubstr("<title>rx_queue_0_packets at "));
}

TEST_F(NetworkReport, CtrlCWhileCollectingEndsAtOnceWithStatusOne) {
  temp_dir dir;
  std::filesystem::create_directory(dir / "bin");
  // The fake leaves a mark and then turns into a long sleep, so the interrupt arrives while the
  // program is waiting for the tool. Without the mark the test could signal before the program had
  // got that far.
  write_file(dir / "bin/ethtool", "#!/bin/sh\ntouch " + (dir / "started") + "\nexec sleep 60\n", 0755);
  outside::spawn_options o;
  o.search_path = true;
  o.in = outside::stream_mode::null;
  o.env = {"PATH=" + (dir / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  // setsid gives the program a process group of its own, as a shell's job would have; the
  // interrupt then goes to the whole group like a Ctrl+C at the terminal.
  auto child = outside::child_process::start({"setsid", kProgram, "network", "-i", "lo", "-o", dir / "report.txt"}, o);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "started"); })) << child.read_all();
  // setsid keeps its process id when it need not fork, and the child then leads its own group.
  // That has to hold before the next step, because a negative process id addresses the group of
  // that number.
  ASSERT_EQ(::getpgid(child.pid()), child.pid());
  ASSERT_EQ(::kill(-child.pid(), SIGINT), 0);
  std::string out = child.read_all();
  EXPECT_EQ(child.wait(), 1) << out;
  EXPECT_EQ(out, "");
  // The interrupted run must not leave a partial or empty report.
  EXPECT_FALSE(std::filesystem::exists(dir / "report.txt"));
}

// Two network namespaces made for one test, joined by a veth pair with an address at each end;
// removed at the end.
struct veth_namespace {
  // The names are set before the constructor's body runs, which relies on them. They are unique,
  // so the destructor cannot remove the namespaces of another test process.
  std::string name = unique_name("kvnet");
  std::string peer = unique_name("kvpeer");
  std::string first = unique_name("kva");
  std::string second = unique_name("kvb");
  bool made = false;
  veth_namespace() {
    // Each command runs only if the one before it succeeded, and one failure leaves made false,
    // which the tests take as a reason to skip. The pair is created in one namespace and its
    // second end then moved to the peer, so packets between the two addresses must cross the link
    // instead of staying inside one network stack. An address has to be given after the move,
    // since moving an interface drops it.
    made = run({"ip", "netns", "add", name}).status == 0 && run({"ip", "netns", "add", peer}).status == 0;
    if (made)
      made = run({"ip", "-n", name, "link", "add", first, "type", "veth", "peer", "name", second}).status == 0 &&
             run({"ip", "-n", name, "link", "set", second, "netns", peer}).status == 0 &&
             run({"ip", "-n", name, "addr", "add", "10.251.7.1/30", "dev", first}).status == 0 &&
             run({"ip", "-n", peer, "addr", "add", "10.251.7.2/30", "dev", second}).status == 0 &&
             run({"ip", "-n", name, "link", "set", first, "up"}).status == 0 &&
             run({"ip", "-n", peer, "link", "set", second, "up"}).status == 0;
  }
  ~veth_namespace() {
    // Deletion is tried even when setup stopped halfway, and its status is ignored: a namespace
    // that was never made gives just a failed command. The virtual link goes away with its
    // namespaces.
    run({"ip", "netns", "delete", name});
    run({"ip", "netns", "delete", peer});
  }
};

// The value of "\t<name>=<value>" in a report, or -1.
long long report_value(const std::string& report, const std::string& name) {
  // The tab and the equals sign make the match cover the whole name, so "rx_bytes" does not find
  // "port.rx_bytes". The number ends at the first character that is no digit: "\ttx_packets=12
  // (+3/s)" gives 12. The 2 added to the length skips the tab and the equals sign.
  for (const auto& line : split_lines(report))
    if (line.rfind("\t" + name + "=", 0) == 0) return std::stoll(line.substr(name.size() + 2));
  return -1;
}

TEST_F(NetworkReport, VethPairInANetworkNamespaceWithTheRealTool) {
  if (!outside::which("ethtool") || !outside::which("ip") || !outside::which("ping"))
    GTEST_SKIP() << "needs ethtool, ip and ping";
  veth_namespace ns;
  if (!ns.made) GTEST_SKIP() << "network namespaces cannot be made here";
  temp_dir dir;
  // Three answered echo requests put at least three packets into each direction's counter before
  // the report is made. That is the source of the lower bound of 3 below.
  auto ping = run({"ip", "netns", "exec", ns.name, "ping", "-c", "3", "-i", "0.2", "-W", "2", "10.251.7.2"});
  ASSERT_EQ(ping.status, 0) << ping.out;

  // veth's driver counters match none of the rules: the kernel's counters of the interface
  // make the totals, with the packets just sent.
  auto r = run({"ip", "netns", "exec", ns.name, kProgram, "network", "-i", ns.first, "-o", dir / "report.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  std::string report = slurp(dir / "report.txt");
  EXPECT_THAT(report, testing::HasSubstr("(kernel interface counters; the driver's ethtool -S lists no totals)"));
  EXPECT_GE(report_value(report, "tx_packets"), 3) << report;
  EXPECT_GE(report_value(report, "rx_packets"), 3) << report;
  EXPECT_GT(report_value(report, "tx_bytes"), 0) << report;

  const std::string missing = unique_name("kvnone");
  auto none = run({"ip", "netns", "exec", ns.name, kProgram, "network", "-i", missing, "-o", dir / "none.txt"});
  EXPECT_EQ(none.out, "ERROR: No such network interface: " + missing + ".\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "none.txt"));
}

TEST_F(NetworkReport, VethUnderFloodShowsTotalsAndRatesInTheSecondReport) {
  if (!outside::which("ethtool") || !outside::which("ip") || !outside::which("ping"))
    GTEST_SKIP() << "needs ethtool, ip and ping";
  veth_namespace ns;
  if (!ns.made) GTEST_SKIP() << "network namespaces cannot be made here";
  temp_dir dir;
  // Traffic only between the two ends made for this test, bounded in count and time.
  outside::spawn_options o;
  // The flood ends after 200000 requests or four seconds, whichever comes first. The program
  // starts 0.3 s into it and needs about one second for its two reports, so the traffic is meant
  // to cover both reads.
  o.search_path = true;
  o.in = outside::stream_mode::null;
  auto flood = outside::child_process::start(
      {"ip", "netns", "exec", ns.name, "ping", "-f", "-q", "-c", "200000", "-w", "4", "10.251.7.2"}, o);
  std::this_thread::sleep_for(300ms);
  auto r = run({"ip", "netns", "exec", ns.name, kProgram, "network", "-i", ns.first, "-o", dir / "report.txt", "-I",
                "1", "-count", "2"});
  // The output is read to its end before the wait, so the flood cannot hang on a full pipe while
  // the test waits for it.
  std::string flood_out = flood.read_all();
  flood.wait();
  ASSERT_EQ(r.status, 0) << r.out;
  std::string text = slurp(dir / "report.txt");
  // The search starts at the end of the first line, which skips that line's own match and finds
  // the first line of the second report. The text cut out begins in the middle of that line, which
  // does no harm as only counter lines are read from it.
  auto second = text.find("  Interface: ", text.find('\n'));
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_THAT(text.substr(0, text.find('\n')), testing::HasSubstr("  Interface: " + ns.first + "  Driver: veth"));
  std::string report = text.substr(second);
  const std::regex rate_line(R"(\t(tx_packets|rx_packets)=([0-9]+) \(\+([0-9]+)/s\))");
  int rates_seen = 0;
  for (const auto& line : split_lines(report)) {
    std::smatch m;
    if (!std::regex_match(line, m, rate_line)) continue;
    ++rates_seen;
    EXPECT_GT(std::stoll(m[2]), 0) << line;
    EXPECT_GT(std::stoll(m[3]), 0) << line << "\n" << flood_out;
  }
  // Lines without a rate do not match the pattern and are passed over, so the count is what proves
  // that both packet counters showed one.
  EXPECT_EQ(rates_seen, 2) << report;
  EXPECT_GT(report_value(report, "tx_bytes"), 0) << report;
}

// The sum of "\t<direction>-<queue> <counter>=<value>" lines in a report, or -1 when there is none.
long long sum_over_queues(const std::string& report, const std::string& direction, const std::string& counter) {
  // Matches lines such as "\trx-0 packets=5 (+2/s)", with or without a rate. It is compiled once,
  // as building a pattern costs far more than using it.
  static const std::regex queue_line(R"(\t(rx|tx)-[0-9]+ ([a-z-]+)=([0-9]+)(?: .*)?)");
  long long sum = -1;
  for (const auto& line : split_lines(report)) {
    std::smatch m;
    if (!std::regex_match(line, m, queue_line) || m[1] != direction || m[2] != counter) continue;
    // The first match lifts the sum from -1 to 0 before adding: values 5 and 7 give 5 and then 12.
    // A queue with the value 0 is thereby told apart from no matching line at all.
    sum = std::max(sum, 0LL) + std::stoll(m[3]);
  }
  return sum;
}

TEST_F(NetworkReport, KernelQueueCountsAddUpToTheInterfacesTotals) {
  if (!outside::which("ethtool") || !outside::which("ip")) GTEST_SKIP() << "needs ethtool and ip";
  struct Device {
    std::string name;
    std::vector<std::string> in_namespace;  // the command prefix that enters the device's namespace
    std::string interface;
  };
  veth_namespace ns;
  std::vector<Device> devices;
  // The checks are the same for the devices; what differs is how a command reaches them. The veth
  // pair needs a prefix to enter its namespace, and the host's interface has an empty one.
  if (ns.made) devices.push_back({"veth pair", {"ip", "netns", "exec", ns.name}, ns.first});
  if (std::filesystem::exists("/sys/class/net/eth0/statistics")) devices.push_back({"the host's eth0", {}, "eth0"});
  if (devices.empty()) GTEST_SKIP() << "neither a network namespace nor eth0 here";

  std::vector<std::string> without_queue_statistics;
  for (const auto& d : devices) {
    auto in_namespace = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), d.in_namespace.begin(), d.in_namespace.end());
      return run(argv);
    };
    auto totals = [&] {
      std::map<std::string, long long> values;
      // Read through the same prefix as the report, so that the totals come from the namespace in
      // which the interface exists. Output that is not a number makes the conversion throw, which
      // fails the test.
      for (const char* name : {"rx_packets", "rx_bytes", "tx_packets", "tx_bytes"})
        values[name] = std::stoll(in_namespace({"cat", "/sys/class/net/" + d.interface + "/statistics/" + name}).out);
      return values;
    };
    if (d.name == "veth pair") {
      auto ping = in_namespace({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.251.7.2"});
      ASSERT_EQ(ping.status, 0) << ping.out;
    }
    temp_dir dir;
    // Totals are read before and after the report because traffic on a live interface does not
    // stop. If they go from 1000 to 1040 during the run, a sum of 1020 is right, while 990 would
    // mean that a queue was missed.
    auto before = totals();
    auto r = in_namespace({kProgram, "network", "-i", d.interface, "-o", dir / "report.txt"});
    auto after = totals();
    ASSERT_EQ(r.status, 0) << d.name << ": " << r.out;
    std::string report = slurp(dir / "report.txt");
    if (report.find("(kernel queue statistics)") == std::string::npos) {
      EXPECT_THAT(report,
                  testing::HasSubstr("Queues: neither the kernel's queue statistics nor ethtool -S report per-queue "
                                     "counters"))
          << d.name << ": a device without queue statistics says so in one line";
      // Noted and passed over, not failed: whether a device has queue statistics depends on its
      // driver and the kernel. The test is skipped at the end only if no device had any.
      without_queue_statistics.push_back(d.name + " (" + d.interface + ") reports no queue statistics");
      continue;
    }
    // The report reads the queues once, between the two readings of the totals: the sum lies
    // between them (zero counts are left out of the report, and add nothing).
    for (const auto& [direction, counter, total] :
         {std::tuple{"rx", "packets", "rx_packets"}, std::tuple{"rx", "bytes", "rx_bytes"},
          std::tuple{"tx", "packets", "tx_packets"}, std::tuple{"tx", "bytes", "tx_bytes"}}) {
      // No line at all means that the queues stood at zero, because zero counts are left out. The
      // -1 is therefore raised to 0 before the comparison with the totals.
      long long sum = std::max(sum_over_queues(report, direction, counter), 0LL);
      EXPECT_GE(sum, before[total]) << d.name << ": " << total << "\n" << report;
      EXPECT_LE(sum, after[total]) << d.name << ": " << total << "\n" << report;
    }
  }
  if (without_queue_statistics.size() == devices.size())
    GTEST_SKIP() << testing::PrintToString(without_queue_statistics);
}

// One private tmux server (its socket in a directory of its own) whose single pane runs a
// command and stays after it has ended.
class tmux_pane {
 public:
  // temp_ is declared before socket_ because the path of the socket is built from it. It is also
  // destroyed later, so the server has been told to end before its directory goes.
  tmux_pane(const std::string& command, int columns, int rows) : socket_(temp_ / "tmux.socket") {
    const std::string conf = temp_ / "tmux.conf";
    // The pane must stay after its command has ended, so that its last screen can still be read.
    // The status line is switched off because it would take one of the rows on which the page
    // sizes are based.
    write_file(conf, "set -g remain-on-exit on\nset -g status off\n");
    auto r = tmux({"-f", conf, "new-session", "-d", "-s", "view", "-x", std::to_string(columns), "-y",
                   std::to_string(rows), command});
    started_ = r.status == 0;
  }
  ~tmux_pane() { tmux({"kill-server"}); }
  bool started() const { return started_; }

  result tmux(std::vector<std::string> args) const {
    // The socket is named in each call, so these commands, "kill-server" among them, reach this
    // server and not one that the user is running.
    args.insert(args.begin(), {"tmux", "-S", socket_});
    return run(args);
  }
  // tmux takes names such as "NPage", "C-c" or "Up" as keys and sends other text as typed. It
  // returns without waiting for the program to react, which is why the tests poll the screen
  // afterwards.
  void keys(const std::string& key) const { tmux({"send-keys", "-t", "view", key}); }
  // The screen's rows with trailing blanks and trailing empty rows left out.
  std::vector<std::string> screen() const {
    auto rows = split_lines(tmux({"capture-pane", "-p", "-t", "view"}).out);
    // For a row of blanks alone the search finds nothing, and adding 1 to that result wraps to 0,
    // so the whole row is erased.
    for (auto& row : rows) row.erase(row.find_last_not_of(' ') + 1);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }
  std::string format(const std::string& f) const {
    // Asks tmux for a property of the pane, for example whether the alternate screen is on. The
    // answer ends in a newline, which is removed so that it can be compared with "1" or used as a
    // path.
    std::string out = tmux({"display-message", "-p", "-t", "view", f}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Waits for the screen to show `rows`; returns what it shows.
  std::vector<std::string> await(const std::vector<std::string>& rows) const {
    std::vector<std::string> shown;
    wait_until([&] { return (shown = screen()) == rows; });
    return shown;
  }
  // Waits for the rows below the first line to show `rows`, rates left out; returns what they show.
  std::vector<std::string> await_report(const std::vector<std::string>& rows) const {
    std::vector<std::string> shown;
    // The result of the wait is not needed: on success the rows returned equal the rows asked for,
    // and on a timeout the caller's comparison prints what was really on the screen.
    wait_until([&] { return (shown = report_rows()) == rows; });
    return shown;
  }
  // The screen's rows between the first line and the key line at the bottom.
  std::vector<std::string> below_first_line() const {
    auto rows = screen();
    if (!rows.empty()) rows.erase(rows.begin());
    // The key line is recognised by its beginning, since the page number at its end varies. It is
    // removed only if present, so rows of the report are not lost when the line is not drawn.
    if (!rows.empty() && rows.back().rfind("Space/Down next", 0) == 0) rows.pop_back();
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }
  // below_first_line, each row without the rates a counter or an interrupt entry may show.
  std::vector<std::string> report_rows() const {
    // A counter's rate goes as a whole, so "rx_bytes=5 (+10/s)" becomes "rx_bytes=5". Inside an
    // interrupt entry the closing bracket has to stay, so "CPU0(1024 +3/s)" becomes "CPU0(1024)".
    // The first pattern is tied to the end of the row, which works because screen() has cut
    // trailing blanks.
    static const std::regex rate(R"( \(\+[0-9.]+/s\)$)");
    static const std::regex entry_rate(R"( \+[0-9.]+/s\))");
    auto rows = below_first_line();
    for (auto& row : rows) row = std::regex_replace(std::regex_replace(row, rate, ""), entry_rate, ")");
    return rows;
  }

 private:
  temp_dir temp_;
  std::string socket_;
  bool started_ = false;
};

// How a report line appears on a screen `columns` wide (ASCII lines only).
std::string as_drawn(const std::string& line, size_t columns) {
  // A tab moves to the next multiple of eight: at column 0 it adds 8 blanks, at column 3 it adds
  // 5. The line is then cut at the screen's edge and loses trailing blanks, since screen() drops
  // them as well. Counting one column per byte is what limits this to ASCII.
  std::string out;
  for (char c : line) {
    if (c == '\t')
      out.append(8 - out.size() % 8, ' ');
    else
      out.push_back(c);
  }
  out.resize(std::min(out.size(), columns));
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

std::vector<std::string> page_of(const std::vector<std::string>& report, size_t page, size_t height, size_t columns) {
  std::vector<std::string> rows;
  for (size_t i = page * height; i < std::min(report.size(), (page + 1) * height); ++i)
    rows.push_back(as_drawn(report[i], columns));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// For each row of a `capture-pane -e` screen, whether its text starts in bold. The capture
// gives only the changes of style, which carry over from one row to the next.
std::vector<bool> bold_rows(const std::string& styled) {
  std::vector<bool> rows;
  // Kept outside the loop over the rows, because a style set on one row holds until it is changed,
  // possibly several rows later.
  bool bold = false;
  for (const auto& row : split_lines(styled)) {
    std::optional<bool> at_text;
    for (size_t i = 0; i < row.size();) {
      if (row.compare(i, 2, "\x1b[") == 0) {
        size_t end = row.find('m', i);
        if (end == std::string::npos) break;
        // One sequence may carry several settings separated by semicolons. Setting 1 turns bold
        // on; 0, 22 or an empty field turns it off; others, such as colours, leave it as it is.
        std::stringstream params(row.substr(i + 2, end - i - 2));
        for (std::string p; std::getline(params, p, ';');) {
          if (p == "1") bold = true;
          if (p == "0" || p == "22" || p.empty()) bold = false;
        }
        i = end + 1;
        continue;
      }
      // The first character that is not blank decides for the row, so the style of an indent does
      // not count. An empty row is reported as not bold.
      if (!at_text && row[i] != ' ') at_text = bold;
      ++i;
    }
    rows.push_back(at_text.value_or(false));
  }
  return rows;
}

// The terminal modes a program left: line editing and echo back on.
void expect_modes_restored(const std::string& stty) {
  // The text is split into words because "echo" is also part of "-echo" and "echoe". A search for
  // the plain text would succeed even with echo switched off.
  std::stringstream ss(stty);
  std::vector<std::string> words;
  for (std::string w; ss >> w;) words.push_back(w);
  EXPECT_THAT(words, testing::AllOf(testing::Contains("echo"), testing::Contains("icanon"))) << stty;
}

// The pane's shell line: the program with the fakes, then a pause that keeps the pane alive so
// that its terminal state can be read after the program has ended.
std::string pane_command(const fake_host& host, const std::string& args) {
  // The words are joined without quoting and sit inside single quotes, so neither paths nor args
  // may contain a single quote, and paths may hold no blanks. The trap lets the shell outlive a
  // Ctrl+C, and because a trapped signal goes back to its default in programs the shell starts,
  // the program itself still gets the interrupt. With an ignored signal that would not be so.
  std::string line;
  for (const auto& a : host.command({})) line += a + " ";
  return "bash -c 'trap : INT; " + line + args + "; exec sleep 120'";
}

class NetworkView : public NetworkReport {
 protected:
  void SetUp() override {
    NetworkReport::SetUp();
    // The skip in the base class ends just that function, so without this check a run without root
    // would go on to the tmux check here.
    if (IsSkipped()) return;
    if (!outside::which("tmux")) GTEST_SKIP() << "needs tmux";
  }
};

// Wide enough for an interrupt entry line with its rates; the first line and the key line leave
// kHeight rows to the report.
constexpr size_t kColumns = 120;
constexpr size_t kRows = 9;
// Seven rows for the report: the 37 lines of kReport make five full pages and a sixth of two
// lines. The page numbers in the paging tests follow from this.
constexpr size_t kHeight = kRows - 2;

TEST_F(NetworkView, PagesThroughTheLinesOfTheFileAndRefreshes) {
  // Lines wider than the screen: in the middle and on the bottom row of the first page.
  std::string statistics = kStatistics;
  const std::string long_name = "rx_unicast_" + std::string(130, 'z');
  // The 16 and 13 characters replaced are the lengths of the two texts searched for. The longer
  // names keep their beginnings, so the counters stay in their groups and the report keeps its 37
  // lines.
  statistics.replace(statistics.find("rx_unicast: 1400"), 16, long_name + ": 1400");
  statistics.replace(statistics.find("port.rx_bytes"), 13, "port.rx_bytes" + std::string(120, 'y'));
  fake_host host(statistics);

  // The file serves as the reference for the view, so this test checks that both show the same
  // lines and leaves their content to the other tests.
  auto file_run = run(host.command({"-i", "eth1", "-o", host.dir / "report.txt"}));
  ASSERT_EQ(file_run.status, 0) << file_run.out;
  auto report = split_lines(slurp(host.dir / "report.txt"));
  ASSERT_EQ(report.size(), 37u);
  ASSERT_EQ(report[6], "\t" + long_name + "=1400");
  ASSERT_GT(report[2].size(), kColumns);
  // The run that wrote the file left its exit status here. It is removed because the end of the
  // view is recognised by this file appearing.
  std::filesystem::remove(host.dir / "status");

  // A day between reads: only Right reads again while the pages are compared.
  tmux_pane pane(pane_command(host, "-i eth1 -I 86400"), kColumns, kRows);
  ASSERT_TRUE(pane.started());
  // The first line takes the top row; the report pages through the rows below it.
  auto page = [&](size_t n) { return page_of(report, n, kHeight, kColumns); };

  ASSERT_EQ(pane.await_report(page(0)), page(0)) << "first page, long line cut at the right edge";
  EXPECT_EQ(pane.format("#{alternate_on}"), "1");
  EXPECT_THAT(pane.screen().front(), testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  Interface: eth1"))
      << "a driver the tool cannot name is left out";

  // A key that should do nothing cannot be waited for. It is followed by one that moves, and the
  // page reached shows whether the first had an effect: had Up left page 0, Down would not end on
  // page 1.
  pane.keys("Up");  // on the first page: nothing
  pane.keys("Down");
  EXPECT_EQ(pane.await_report(page(1)), page(1)) << "Up on the first page changes nothing";
  pane.keys("Down");
  EXPECT_EQ(pane.await_report(page(2)), page(2));
  pane.keys("Down");
  pane.keys("Down");
  pane.keys("Down");
  // Three steps down from page 2 lead to page 5, counted from 0, which the key line shows as 6/6.
  EXPECT_EQ(pane.await_report(page(5)), page(5)) << "last page, two lines";
  EXPECT_EQ(pane.screen().back(), "Space/Down next  Up back  g/G first/last  Right refresh  q quit   page 6/6");
  pane.keys("Down");  // on the last page: nothing
  pane.keys("Up");
  EXPECT_EQ(pane.await_report(page(4)), page(4)) << "Down on the last page changes nothing";
  pane.keys("x");  // any other key: nothing
  pane.keys("Down");
  EXPECT_EQ(pane.await_report(page(5)), page(5));

  // A refresh collects again and keeps the page number, even past the new last page. Counters
  // that went down or are new show no rate; one that stayed shows +0/s.
  write_file(host.dir / "stats", "     rx_bytes: 5\n     tx_bytes: 0\n     rx_unicast: 7\n     tx_unicast: 8\n");
  std::vector<std::string> shorter = {
      "Receive Total:",
      "\trx_bytes=5",
      "Transmit Total:",
      "\ttx_bytes=0 (+0/s)",
      "Receive Type:",
      "\trx_unicast=7",
      "Transmit Type:",
      "\ttx_unicast=8",
      "Queues: neither the kernel's queue statistics nor ethtool -S report per-queue counters"};
  // The interrupt files have not changed, so the last 14 lines of kReport still apply. With the 9
  // lines above they make 23, which is three full pages and a fourth of two lines.
  shorter.insert(shorter.end(), std::find(kReport.begin(), kReport.end(), "Hard Interrupt:"), kReport.end());
  ASSERT_EQ(shorter.size(), 23u);
  pane.keys("Right");
  EXPECT_EQ(pane.await_report({}), std::vector<std::string>{}) << "page 6 of a report of 4 pages is empty";
  // From page 5 it takes two steps to reach page 3, the new last page, because page 4 is empty
  // too.
  pane.keys("Up");
  pane.keys("Up");
  auto last = page_of(shorter, 3, kHeight, kColumns);
  EXPECT_EQ(pane.await_report(last), last) << "last page of the shorter report";
  pane.keys("Up");
  pane.keys("Up");
  pane.keys("Up");
  auto first = page_of(shorter, 0, kHeight, kColumns);
  std::vector<std::string> shown;
  // Uses the rows with their rates, unlike the other comparisons, since the +0/s behind tx_bytes
  // is what is being checked here.
  EXPECT_TRUE(wait_until([&] { return (shown = pane.below_first_line()) == first; }))
      << "first page of the refreshed report, the unchanged counter with its rate: " << testing::PrintToString(shown);
  auto asked = split_lines(slurp(host.dir / "ethtool_args"));
  // Paging must not read again: despite the many keys pressed, only the start of the view and the
  // Right key have asked for statistics.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "-S eth1"), 3) << "file run, view start, one refresh";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "-i eth1"), 1) << "the driver is asked for once";

  pane.keys("q");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(host.dir / "status"); }));
  EXPECT_EQ(slurp(host.dir / "status"), "0\n");
  EXPECT_EQ(pane.format("#{alternate_on}"), "0");
  EXPECT_EQ(pane.format("#{cursor_flag}"), "1");
  // These modes were recorded after the program had ended, before anything else could change the
  // terminal.
  expect_modes_restored(slurp(host.dir / "stty"));
}

TEST_F(NetworkView, RefreshesItselfEveryIntervalAndPagesWithTheUsualKeys) {
  fake_host host;
  // Every read finds 1000 more bytes received.
  growing_counters(host, "\"s/rx_bytes: 96000/rx_bytes: $((96000 + n * 1000))/\"");
  tmux_pane pane(pane_command(host, "-i eth1 -I 0.3"), kColumns, kRows);
  ASSERT_TRUE(pane.started());

  // Without a key: the counter grows, and shows its rate from the second read on.
  const std::regex growing(R"(\s+rx_bytes=(9[0-9]{4,}|[1-9][0-9]{5,}) \(\+[1-9][0-9]*/s\))");
  std::vector<std::string> shown;
  ASSERT_TRUE(wait_until([&] {
    shown = pane.screen();
    // Row 0 is the first line and row 1 the title of the totals, so rx_bytes stands on row 2. The
    // size is checked first because the screen may still be empty.
    return shown.size() > 2 && std::regex_match(shown[2], growing);
  })) << testing::PrintToString(shown);
  EXPECT_THAT(shown[0], testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  Interface: eth1  Driver: ixgbe  "
                                              "Speed: 10000Mb/s"));
  std::string first_value = shown[2];
  // A second change without any key pressed shows that the view goes on refreshing and did not
  // stop after its second read.
  ASSERT_TRUE(wait_until([&] { return (shown = pane.screen()).size() > 2 && shown[2] != first_value; }))
      << "still " << first_value;

  // The first line and the titles are bold, the counter lines not.
  EXPECT_THAT(bold_rows(pane.tmux({"capture-pane", "-e", "-p", "-t", "view"}).out),
              testing::ElementsAre(true, true, false, false, true, false, true, false, false));

  auto page = [&](size_t n) { return page_of(kReport, n, kHeight, kColumns); };
  ASSERT_EQ(page_of(kReport, 5, kHeight, kColumns).size(), 2u) << "six pages, the last of two lines";
  // The steps build on one another, starting from page 0. Both ends are tried as well: "j" on the
  // last page and "k" on the first are expected to stay where they are.
  struct Step {
    const char* key;
    size_t page;
  } steps[] = {
      {"NPage", 1}, {"Space", 2}, {"k", 1}, {"j", 2},    {"G", 5}, {"PPage", 4},
      {"g", 0},     {"End", 5},   {"j", 5}, {"Home", 0}, {"k", 0},
  };
  // The growing counter is compared as it was first read.
  const std::regex grown(R"(^(\s+)rx_bytes=[0-9]+)");
  for (const auto& step : steps) {
    pane.keys(step.key);
    std::vector<std::string> rows;
    EXPECT_TRUE(wait_until([&] {
      rows = pane.report_rows();
      for (auto& row : rows) row = std::regex_replace(row, grown, "$1rx_bytes=96000");
      return rows == page(step.page);
    })) << "after "
        << step.key << ": " << testing::PrintToString(rows);
  }
  pane.keys("q");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(host.dir / "status"); }));
  EXPECT_EQ(slurp(host.dir / "status"), "0\n");
}

TEST_F(NetworkView, AResizedViewReachesItsLastRowAndKeepsTheKeyLine) {
  fake_host host;
  // Forty rows leave 38 for the report, one more than its 37 lines need. The long interval keeps a
  // timed refresh from redrawing the screen, so a new layout must come from the resize itself.
  tmux_pane pane(pane_command(host, "-i eth1 -I 86400"), kColumns, 40);
  ASSERT_TRUE(pane.started());
  // Forty rows: the whole report on one page.
  auto whole = page_of(kReport, 0, 38, kColumns);
  ASSERT_EQ(pane.await_report(whole), whole);
  EXPECT_EQ(pane.screen().back(), "Space/Down next  Up back  g/G first/last  Right refresh  q quit   page 1/1");

  // Ten rows: pages of eight, counted anew, so that Space and G page on to the last row.
  pane.tmux({"resize-window", "-t", "view", "-x", std::to_string(kColumns), "-y", "10"});
  auto first = page_of(kReport, 0, 8, kColumns);
  EXPECT_EQ(pane.await_report(first), first) << "the top row stays in view";
  pane.keys("Space");
  auto second = page_of(kReport, 1, 8, kColumns);
  EXPECT_EQ(pane.await_report(second), second);
  pane.keys("G");
  auto last = page_of(kReport, 4, 8, kColumns);
  EXPECT_EQ(pane.await_report(last), last);
  EXPECT_EQ(pane.report_rows().back(), as_drawn(kReport.back(), kColumns)) << "the report's last row is shown";
  std::vector<std::string> shown;
  EXPECT_TRUE(wait_until([&] {
    shown = pane.screen();
    return !shown.empty() &&
           shown.back() == "Space/Down next  Up back  g/G first/last  Right refresh  q quit   page 5/5";
  })) << testing::PrintToString(shown);
  // The last page fills five of its eight rows, so a screen of ten rows shows that the key line
  // stays at the bottom and does not move up behind the text.
  EXPECT_EQ(shown.size(), 10u) << "the key line on the bottom row";

  pane.keys("q");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(host.dir / "status"); }));
  EXPECT_EQ(slurp(host.dir / "status"), "0\n");
}

TEST_F(NetworkView, ASeriesOfReportsToAFileSaysSoOnTheTerminal) {
  fake_host host;
  const std::string file = host.dir / "r.txt";
  tmux_pane pane(pane_command(host, "-i eth1 -o " + file + " -I 0.2 -count 3"), kColumns, kRows);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(host.dir / "status"); }));
  EXPECT_EQ(slurp(host.dir / "status"), "0\n");
  // Three reports at 0.2 s have two gaps, hence the 0.4 s in the message. The comparison expects
  // one row, so the path of the file must be short enough for the message to fit into the pane's
  // width.
  EXPECT_EQ(pane.screen(), std::vector<std::string>{"Writing 3 reports to " + file +
                                                    ", one every 0.2 s (0.4 s), Ctrl+C to stop early"})
      << "one line on standard error, nothing else";
  EXPECT_EQ(split_lines(slurp(file)).size(), 3 * (kReport.size() + 1)) << "three reports, each under its first line";
}

TEST_F(NetworkView, TerminalNobodyKnowsIsOneMessage) {
  fake_host host;
  std::string line;
  for (const auto& a : host.command({"-i", "eth1"})) line += a + " ";
  // The command line is put together here and not by pane_command, because the setting of TERM has
  // to stand directly in front of the command.
  tmux_pane pane("bash -c 'TERM=no-such-terminal " + line + "; exec sleep 120'", kColumns, kRows);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(host.dir / "status"); }));
  EXPECT_EQ(slurp(host.dir / "status"), "1\n");
  // The message wraps at the pane's edge, where a blank may fall; compared without blanks.
  auto without_blanks = [](std::string s) {
    // Blanks are taken out of both texts, since a blank at the wrap is lost when the captured rows
    // are trimmed and joined.
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
  };
  std::string text;
  for (const auto& row : pane.screen()) text += row;
  EXPECT_EQ(
      without_blanks(text),
      without_blanks("ERROR: cannot start the screen view on this terminal; use -o to write the report to a file."));
}

TEST_F(NetworkView, CtrlCRestoresTheTerminalAndEndsWithStatusOne) {
  fake_host host;
  tmux_pane pane(pane_command(host, "-i eth1 -o \"\""), kColumns, kRows);  // an empty -o: the view
  ASSERT_TRUE(pane.started());
  auto first = page_of(kReport, 0, kHeight, kColumns);
  ASSERT_EQ(pane.await_report(first), first);

  // The view has really changed the terminal, so there is something to restore.
  EXPECT_EQ(pane.format("#{alternate_on}"), "1");
  // The modes are read from outside through the pane's terminal device while the view is running.
  // The blank after "-echo" keeps it from matching a longer mode name that begins the same way.
  auto modes = run({"stty", "-a", "-F", pane.format("#{pane_tty}")}).out;
  EXPECT_THAT(modes, testing::AllOf(testing::HasSubstr("-echo "), testing::HasSubstr("-icanon "))) << modes;

  pane.keys("C-c");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(host.dir / "status"); }));
  // Ending with Ctrl+C gives 1, while the q key gives 0, yet the terminal must be restored in both
  // cases.
  EXPECT_EQ(slurp(host.dir / "status"), "1\n");
  EXPECT_EQ(pane.format("#{alternate_on}"), "0");
  EXPECT_EQ(pane.format("#{cursor_flag}"), "1");
  expect_modes_restored(slurp(host.dir / "stty"));
}

}  // namespace
