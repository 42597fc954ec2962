/*
 * Checks how raw kernel and ethtool output becomes the network report: captured netlink bytes,
 * interrupt tables and statistics lines are handed to lib_network as plain values. Most results
 * are report groups, which the helpers at the top turn into text lines, so that a table of cases
 * can state what the user would read. Further tests cover joining the groups, JSON lines, paging,
 * cutting to the screen width and the messages around the report. The tests share no data; the one
 * process-wide setting touched is the character locale, which its fixture puts back.
 */
#include "kavel_hostscope/lib_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "outside_tools/queue_stats_reply.h"

namespace {

using group = lib_network::stat_group;
using report_group = network_report::group;

// The text lines of a group, or none for a group that holds its title alone.
std::vector<std::string> text_of(const report_group& g) {
  // A group with a note but no counters is not title-only and keeps its two lines. That lets the
  // tests tell a group whose source reported only zeros from one that no source filled.
  return g.title_only() ? std::vector<std::string>{} : network_report::lines(g);
}

// Keeps each group at its index, so a failed comparison also shows when text landed in the wrong
// group of the four.
template <size_t N>
std::array<std::vector<std::string>, N> text_of(const std::array<report_group, N>& groups) {
  std::array<std::vector<std::string>, N> text;
  for (size_t i = 0; i < N; ++i) text[i] = text_of(groups[i]);
  return text;
}

// The lines an interrupt line of the kernel's gives in the report: its label line and its counts.
std::vector<std::string> interrupt_text(std::string_view source, const std::vector<std::string>& cpus = {}) {
  // With no CPU names given, counts are named by position, CPU0 first. A blank source line yields
  // no interrupt at all, which is returned as no lines.
  auto found = lib_network::interrupt_of(source, cpus);
  if (!found) return {};
  // The interrupt is printed by the report's own code, wrapped in a group with an empty title.
  // That title still takes the first line, which the erase below removes; the erase relies on that
  // line being there.
  auto lines = network_report::lines(report_group{"", "", {}, {*found}});
  lines.erase(lines.begin());
  return lines;
}

// The line a statistic of ethtool adds to its group, if any.
std::optional<std::string> added_line(const lib_network::statistic& s) {
  // A statistic can have a group and still no counter, as a queue counter of zero does, so this is
  // tested apart from the group.
  if (!s.counter) return std::nullopt;
  return network_report::counter_line(*s.counter);
}

// Values stay text, as the tools print them, and go through counter_of like those of a real
// report. The order given is the order printed. An empty note adds no line to the group.
report_group counters_group(std::string title, const std::vector<std::pair<std::string, std::string>>& counters,
                            std::string note = "") {
  report_group g{std::move(title), std::move(note), {}, {}};
  for (const auto& [name, value] : counters) g.counters.push_back(network_report::counter_of(name, value));
  return g;
}

// Gives failures a readable name instead of a number. The tests compare these strings and not the
// enumerators, so two groups with the same string here would hide a mix-up between them.
const char* group_name(group g) {
  switch (g) {
    case group::rx_total:
      return "Receive Total";
    case group::tx_total:
      return "Transmit Total";
    case group::rx_type:
      return "Receive Type";
    case group::tx_type:
      return "Transmit Type";
    case group::rx_queue_packets:
      return "Receive Packet";
    case group::rx_queue_bytes:
      return "Receive Bytes";
    case group::tx_queue_packets:
      return "Transmit Packet";
    case group::tx_queue_bytes:
      return "Transmit Bytes";
    case group::none:
      return "none";
  }
  // Reached only by a value outside the listed enumerators. Leaving out a default label lets the
  // compiler warn when a new group is added without a name.
  return "?";
}

// Binary mode keeps the netlink bytes unchanged. A file that cannot be opened gives an empty
// string and no exception, so the tests have to notice it themselves, by the family id or the size
// they require.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/hostscope/fixtures/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only a view: the string must live as long as the span is read. A temporary, as in
// parse(bytes_of(fixture(...))), lasts until that full expression ends, which covers the call to
// parse but nothing that kept the span afterwards.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

using queue = outside::queue_stats_reply::queue;
using queue_type = outside::queue_stats_reply::queue_type;

// Replies captured from a host's virtio_net eth0 (ifindex 4): the controller's answer naming the
// family, then the dump of one receive and one transmit queue.
TEST(NetworkQueueStatistics, CapturedRepliesOfAVirtioNicParseIntoItsQueues) {
  auto parsed = outside::queue_stats_reply::parse(bytes_of(fixture("virtio_eth0_qstats.netlink")));
  EXPECT_EQ(parsed.malformed, 0);
  EXPECT_TRUE(parsed.done);
  EXPECT_FALSE(parsed.error);
  ASSERT_TRUE(parsed.family_id);
  // Fatal on purpose: the checks below index queues[0] and queues[1], which would read past the
  // end of a shorter list.
  ASSERT_EQ(parsed.queues.size(), 2u);
  EXPECT_EQ(parsed.queues[0].type, queue_type::rx);
  EXPECT_EQ(parsed.queues[0].ifindex, 4u);
  EXPECT_EQ(parsed.queues[0].counters,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"rx-packets", 1577}, {"rx-bytes", 58946675}}));
  EXPECT_EQ(parsed.queues[1].type, queue_type::tx);
  EXPECT_EQ(parsed.queues[1].id, 0u);
  // The parser keeps counters of zero, here tx-stop and tx-wake. Leaving them out is the work of
  // queue_groups, whose Transmit Packet group below shows packets=1482 alone.
  EXPECT_EQ(parsed.queues[1].counters,
            (std::vector<std::pair<std::string, std::uint64_t>>{
                {"tx-packets", 1482}, {"tx-bytes", 126125}, {"tx-stop", 0}, {"tx-wake", 0}}));

  // The same groups as the driver's counters would fill, each counter named after its queue.
  auto groups = text_of(lib_network::queue_groups(parsed.queues, {}, {}));
  // The direction moves from the counter to the queue: "rx-packets" on receive queue 0 is printed
  // as "rx-0 packets". The indexes are receive packets, receive bytes, transmit packets and
  // transmit bytes, in that order.
  EXPECT_EQ(groups[0],
            (std::vector<std::string>{"Receive Packet:", lib_network::kernel_queues_note, "\trx-0 packets=1577"}));
  EXPECT_EQ(groups[1],
            (std::vector<std::string>{"Receive Bytes:", lib_network::kernel_queues_note, "\trx-0 bytes=58946675"}));
  EXPECT_EQ(groups[2],
            (std::vector<std::string>{"Transmit Packet:", lib_network::kernel_queues_note, "\ttx-0 packets=1482"}));
  EXPECT_EQ(groups[3],
            (std::vector<std::string>{"Transmit Bytes:", lib_network::kernel_queues_note, "\ttx-0 bytes=126125"}));
}

TEST(NetworkQueueStatistics, ADeviceWithoutQueueStatisticsAnswersWithAnError) {
  // Captured from the same host's loopback: the dump ends at once with EOPNOTSUPP.
  auto parsed = outside::queue_stats_reply::parse(bytes_of(fixture("loopback_qstats.netlink")));
  // A refusal is a well-formed answer: nothing is counted as malformed and the dump counts as
  // done. The error is kept as the positive errno value, 95 being EOPNOTSUPP on Linux.
  EXPECT_EQ(parsed.malformed, 0);
  EXPECT_TRUE(parsed.done);
  EXPECT_EQ(parsed.error, 95);
  EXPECT_TRUE(parsed.queues.empty());
}

TEST(NetworkQueueStatistics, BrokenRepliesArePassedOverWithinTheirBytes) {
  // The offsets used below belong to this one capture. A new capture needs them worked out again,
  // or the cuts fall in other places than their names say.
  const std::string whole = fixture("virtio_eth0_qstats.netlink");
  // Also stops the test when the fixture could not be read and is empty, before the fixed offset
  // 0x154 is written to.
  ASSERT_GT(whole.size(), 0x170u);
  struct Case {
    const char* name;
    // A cut at 0x180 leaves the first queue's message whole and loses the second, giving 1 queue.
    // A cut at 0x13a falls before the first queue's message is complete, giving 0.
    std::string bytes;
    size_t queues;
    // Only whether something was malformed is compared, not how often. Empty input holds no broken
    // message, so it expects false.
    bool malformed;
  } cases[] = {
      {"cut inside the second queue's message", whole.substr(0, 0x180), 1, true},
      {"cut inside a message header", whole.substr(0, 0x13a), 0, true},
      {"nothing", "", 0, false},
  };
  for (const auto& c : cases) {
    auto parsed = outside::queue_stats_reply::parse(bytes_of(c.bytes));
    EXPECT_EQ(parsed.queues.size(), c.queues) << c.name;
    EXPECT_EQ(parsed.malformed > 0, c.malformed) << c.name;
  }
  // An attribute that claims more bytes than its message holds.
  std::string bad = whole;
  // Overwrites one byte of the length field, which makes the attribute reach past the end of its
  // message. The parser has to stop at the message's end and not follow the attribute's claim.
  bad[0x154] = static_cast<char>(0xff);  // the length of the first queue's queue-id attribute
  auto parsed = outside::queue_stats_reply::parse(bytes_of(bad));
  EXPECT_GT(parsed.malformed, 0);
  // A broken attribute costs neither its own queue's entry nor the message after it.
  EXPECT_EQ(parsed.queues.size(), 2u);
  EXPECT_EQ(outside::queue_stats_reply::counter_name(34), "tx-wake");
  // A number without a known name still gets a printable one made from the number, so a counter
  // added by a newer kernel is not lost.
  EXPECT_EQ(outside::queue_stats_reply::counter_name(99), "counter-99");
}

// Receive and transmit are decided apart: one kernel receive queue is enough to take both receive
// groups from the kernel, while transmit still comes from ethtool if the kernel lists no transmit
// queue. Each group's note names the source that was used.
TEST(NetworkQueueStatistics, EachDirectionFromTheKernelWhereItListsQueuesElseFromTheDriver) {
  // Receive queue 1 has only zeros and so gives no line. Counters are sorted by what they count:
  // rx-hw-drops goes with the packets, tx-hw-gso-bytes with the bytes.
  const std::vector<queue> kernel = {
      {queue_type::rx, 0, 4, {{"rx-packets", 10}, {"rx-bytes", 640}, {"rx-hw-drops", 2}, {"rx-hw-gro-bytes", 0}}},
      {queue_type::rx, 1, 4, {{"rx-packets", 0}, {"rx-bytes", 0}}},
      {queue_type::tx, 0, 4, {{"tx-packets", 5}, {"tx-bytes", 320}, {"tx-wake", 1}, {"tx-hw-gso-bytes", 64}}},
  };
  // Same order as the groups returned and as the reported flags, so index 2 is Transmit Packet in
  // all three arrays.
  const std::array<report_group, 4> ethtool = {
      counters_group("Receive Packet:", {{"rx_queue_0_packets", "9"}}),
      counters_group("Receive Bytes:", {}),
      counters_group("Transmit Packet:", {{"tx_queue_0_packets", "4"}}),
      counters_group("Transmit Bytes:", {}),
  };
  const std::string k = lib_network::kernel_queues_note, e = lib_network::ethtool_queues_note;
  struct Case {
    const char* name;
    // nullopt stands for a kernel without the statistics family, an empty vector for one that
    // lists no queue. Either way both directions fall back to the driver.
    std::optional<std::vector<queue>> kernel;
    // Whether the driver has such counters at all, even if each is zero. In the second case
    // Receive Bytes is empty but reported, so it keeps title and note, while Transmit Bytes is not
    // reported and vanishes. For a direction the kernel lists, the flags change nothing.
    std::array<bool, 4> reported;
    std::array<std::vector<std::string>, 4> groups;
  } cases[] = {
      {"the kernel's queues, zeros left out, byte counts with the bytes",
       kernel,
       {true, true, true, false},
       {std::vector<std::string>{"Receive Packet:", k, "\trx-0 packets=10", "\trx-0 hw-drops=2"},
        {"Receive Bytes:", k, "\trx-0 bytes=640"},
        {"Transmit Packet:", k, "\ttx-0 packets=5", "\ttx-0 wake=1"},
        {"Transmit Bytes:", k, "\ttx-0 bytes=320", "\ttx-0 hw-gso-bytes=64"}}},
      {"a kernel without the family: the driver's counters, a zero group kept with its source",
       std::nullopt,
       {true, true, true, false},
       {std::vector<std::string>{"Receive Packet:", e, "\trx_queue_0_packets=9"},
        {"Receive Bytes:", e},
        {"Transmit Packet:", e, "\ttx_queue_0_packets=4"},
        {}}},
      {"the kernel lists only receive queues: transmit from the driver",
       std::vector<queue>{kernel[0]},
       {true, true, true, true},
       {std::vector<std::string>{"Receive Packet:", k, "\trx-0 packets=10", "\trx-0 hw-drops=2"},
        {"Receive Bytes:", k, "\trx-0 bytes=640"},
        {"Transmit Packet:", e, "\ttx_queue_0_packets=4"},
        {"Transmit Bytes:", e}}},
      {"neither reports queues", std::vector<queue>{}, {false, false, false, false}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(lib_network::queue_groups(c.kernel, ethtool, c.reported)), c.groups) << c.name;
}

// What counts as content is decided here: a counter of zero does, as with tx_unicast, and so does
// an interrupt label without counts, as with NET_RX. A title alone does not, so Hard Interrupt is
// missing from both results.
TEST(NetworkReport, GroupsWithNothingInThemAreLeftOut) {
  // The position matters: indexes 4 to 7 are the queue groups. When none of those four has any
  // content, a single no_queues_line stands in their place.
  std::array<report_group, 8> statistics = {
      counters_group("Receive Total:", {{"rx_bytes", "5"}}),
      counters_group("Transmit Total:", {}),
      counters_group("Receive Type:", {}),
      counters_group("Transmit Type:", {{"tx_unicast", "0"}}),
      counters_group("Receive Packet:", {}),
      counters_group("Receive Bytes:", {}),
      counters_group("Transmit Packet:", {}),
      counters_group("Transmit Bytes:", {}),
  };
  const report_group hard{"Hard Interrupt:", "", {}, {}};
  const report_group soft{"Soft Interrupt:", "", {}, {network_report::interrupt{"NET_RX:", "", "", {}}}};
  EXPECT_EQ(network_report::lines(lib_network::joined_report(statistics, hard, soft)),
            (std::vector<std::string>{"Receive Total:", "\trx_bytes=5", "Transmit Type:", "\ttx_unicast=0",
                                      lib_network::no_queues_line, "Soft Interrupt:", "\tNET_RX:"}))
      << "one line in place of the queue groups no source filled";
  // The note alone fills the group. One filled queue group is enough to drop no_queues_line, even
  // though the other three still have nothing.
  statistics[6] = counters_group("Transmit Packet:", {}, lib_network::kernel_queues_note);
  EXPECT_EQ(
      network_report::lines(lib_network::joined_report(statistics, hard, soft)),
      (std::vector<std::string>{"Receive Total:", "\trx_bytes=5", "Transmit Type:", "\ttx_unicast=0",
                                "Transmit Packet:", lib_network::kernel_queues_note, "Soft Interrupt:", "\tNET_RX:"}))
      << "a group its source reports, all zero, keeps its title and source";
}

// Queue patterns are tried before the substring rules and behave differently. They ignore case and
// must fit from the start of the name but not to its end: rx_queue_3_packets_dropped fits,
// vf0_rx_queue_0_packets does not. The substring rules respect case and fit anywhere, so
// queue_1_rx_bytes is caught by rx_bytes.
TEST(NetworkStatistics, EachToolLineGoesToTheGroupOfTheFirstRuleThatFits) {
  struct Case {
    std::string line;  // as `ethtool -S` prints it
    // Stated apart from the added line because the two can differ: a queue counter of zero, or
    // "rx_bytes" without a colon, finds its group and still adds nothing.
    group expected;
    std::optional<std::string> added;  // nullopt: the line adds nothing
  } cases[] = {
      // Per-queue counters, in the names several drivers use.
      {"     rx_queue_0_packets: 1024", group::rx_queue_packets, "\trx_queue_0_packets=1024"},
      {"     rx-0.rx_packets: 17", group::rx_queue_packets, "\trx-0.rx_packets=17"},
      {"     RX_Queue_12_Packets: 5", group::rx_queue_packets, "\tRX_Queue_12_Packets=5"},
      {"     rx_queue_3_packets_dropped: 2", group::rx_queue_packets, "\trx_queue_3_packets_dropped=2"},
      {"     rx-4_rx_packets: 3", group::rx_queue_packets, "\trx-4_rx_packets=3"},  // "." is any character
      {"     rx_queue_1_bytes: 51200", group::rx_queue_bytes, "\trx_queue_1_bytes=51200"},
      {"     rx-0.rx_bytes: 300", group::rx_queue_bytes, "\trx-0.rx_bytes=300"},
      {"     tx_queue_7_packets: 9", group::tx_queue_packets, "\ttx_queue_7_packets=9"},
      {"     tx-1.tx_packets: 8", group::tx_queue_packets, "\ttx-1.tx_packets=8"},
      {"     tx_queue_0_bytes: 640", group::tx_queue_bytes, "\ttx_queue_0_bytes=640"},
      {"     tx-3.tx_bytes: 99", group::tx_queue_bytes, "\ttx-3.tx_bytes=99"},
      // Zero queue counters are dropped; only exactly "0" is zero.
      {"     rx_queue_0_bytes: 0", group::rx_queue_bytes, std::nullopt},
      {"     tx-2.tx_packets: 0", group::tx_queue_packets, std::nullopt},
      {"     rx_queue_5_packets: 00", group::rx_queue_packets, "\trx_queue_5_packets=00"},
      // Names the queue patterns do not cover fall through to the substring rules.
      {"     rx0_packets: 7", group::none, std::nullopt},
      {"     rx_queue_0_xdp_packets: 3", group::none, std::nullopt},
      {"     queue_1_rx_bytes: 5", group::rx_total, "\tqueue_1_rx_bytes=5"},
      {"     vf0_rx_queue_0_packets: 4", group::none, std::nullopt},
      // Totals and types keep their zero values.
      {"     rx_bytes: 96000", group::rx_total, "\trx_bytes=96000"},
      {"     rx_bytes: 0", group::rx_total, "\trx_bytes=0"},
      {"     port.rx_bytes: 99000", group::rx_total, "\tport.rx_bytes=99000"},
      {"     tx_bytes_phy: 12", group::tx_total, "\ttx_bytes_phy=12"},
      {"     rx_unicast: 1400", group::rx_type, "\trx_unicast=1400"},
      {"     rx_multicast.nic: 6", group::rx_type, "\trx_multicast.nic=6"},
      {"     rx_broadcast: 100", group::rx_type, "\trx_broadcast=100"},
      {"     tx_unicast: 0", group::tx_type, "\ttx_unicast=0"},
      {"     tx_broadcast: 1", group::tx_type, "\ttx_broadcast=1"},
      // Substring rules respect case; the first rule in order wins.
      {"     RX_BYTES: 5", group::none, std::nullopt},
      {"     rx_bytes_tx_bytes: 5", group::rx_total, "\trx_bytes_tx_bytes=5"},
      // Splitting: at the first ":", value trimmed, name as printed.
      {"rx_bytes:   42  \r", group::rx_total, "\trx_bytes=42"},
      {"     rx_bytes: 1: 2", group::rx_total, "\trx_bytes=1: 2"},
      {"     rx_bytes", group::rx_total, std::nullopt},
      // Lines that are no statistic of any group.
      {"NIC statistics:", group::none, std::nullopt},
      {"no stats available", group::none, std::nullopt},
      {"Cannot get stats strings information: Operation not supported", group::none, std::nullopt},
      {"", group::none, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = lib_network::classify_statistic(c.line);
    EXPECT_STREQ(group_name(s.group), group_name(c.expected)) << "line: \"" << c.line << "\"";
    EXPECT_EQ(added_line(s), c.added) << "line: \"" << c.line << "\"";
  }
}

// No CPU names are passed here, so a count's position is its CPU number: in the first case 1024,
// 77 and 3 stand at positions 0, 2 and 7. Reading stops at the first field that is not a number,
// which keeps the controller and device text out. Zeros are dropped before the entries are split
// into lines of five.
TEST(NetworkInterrupts, SourceLineBecomesLabelAndEntriesOfAtMostFive) {
  struct Case {
    const char* name;
    std::string source;
    // Each entry is followed by a blank, the last one of a line too. Ten entries fill two lines
    // exactly and must not start an empty third.
    std::vector<std::string> lines;
  } cases[] = {
      {"counts on CPUs 0, 2 and 7 only",
       " 120:       1024          0         77          0          0          0          0          3"
       "   IR-PCI-MSI 524288-edge      eth1-TxRx-0",
       {"\t120:", "\t\tCPU0(1024) CPU2(77) CPU7(3) "}},
      {"exactly five non-zero counts",
       " 121:  1  2  3  4  5  0  PCI-MSI 524289-edge  eth1-TxRx-1",
       {"\t121:", "\t\tCPU0(1) CPU1(2) CPU2(3) CPU3(4) CPU4(5) "}},
      {"six non-zero counts",
       " 122:  1  2  3  4  5  6  PCI-MSI 524290-edge  eth1-TxRx-2",
       {"\t122:", "\t\tCPU0(1) CPU1(2) CPU2(3) CPU3(4) CPU4(5) ", "\t\tCPU5(6) "}},
      {"ten non-zero counts make two full lines",
       " 9: 1 1 1 1 1 2 2 2 2 2 dev",
       {"\t9:", "\t\tCPU0(1) CPU1(1) CPU2(1) CPU3(1) CPU4(1) ", "\t\tCPU5(2) CPU6(2) CPU7(2) CPU8(2) CPU9(2) "}},
      {"no non-zero count gives the label alone", " 130:  0  0  0  0  PCI-MSI 1048576-edge  eth1", {"\t130:"}},
      {"soft interrupt line", "      NET_RX:        548        626\n", {"\tNET_RX:", "\t\tCPU0(548) CPU1(626) "}},
      {"tabs and blanks both separate fields", "\tNET_TX:\t4\t0\t9", {"\tNET_TX:", "\t\tCPU0(4) CPU2(9) "}},
      {"blank line adds nothing", "   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(interrupt_text(c.source), c.lines) << c.name;
}

// Offline CPUs leave gaps in the header, so position and CPU number drift apart. In the first case
// 77 stands in the third column, which is CPU3, and 3 in the sixth, which is CPU7.
TEST(NetworkInterrupts, CountsGoUnderTheCpuNamesOfTheHeader) {
  // CPUs 1 and 5 offline: the header names the columns that are there.
  const auto cpus =
      lib_network::cpu_names("            CPU0       CPU2       CPU3       CPU4       CPU6       CPU7       \n");
  EXPECT_EQ(cpus, (std::vector<std::string>{"CPU0", "CPU2", "CPU3", "CPU4", "CPU6", "CPU7"}));
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> lines;
  } cases[] = {
      {"each count under its column's CPU",
       " 120:  1024  0  77  0  0  3   IR-PCI-MSI 524288-edge  eth1-TxRx-0",
       {"\t120:", "\t\tCPU0(1024) CPU3(77) CPU7(3) "}},
      {"digits in the description are no counts", " 121:  0  0  0  0  0  0   IO-APIC 2 7 edge", {"\t121:"}},
      {"a line with fewer counts than columns", " ERR:  5", {"\tERR:", "\t\tCPU0(5) "}},
      {"soft interrupts",
       "      NET_RX:  1  2  3  4  5  6",
       {"\tNET_RX:", "\t\tCPU0(1) CPU2(2) CPU3(3) CPU4(4) CPU6(5) ", "\t\tCPU7(6) "}},
  };
  // Given names also limit how many fields can be counts: with six columns, the 2 and the 7 in
  // "IO-APIC 2 7 edge" are never reached.
  for (const auto& c : cases) EXPECT_EQ(interrupt_text(c.source, cpus), c.lines) << c.name;
}

// A letter, digit or underscore next to the name makes it part of a longer one, so eth10, veth1
// and eth1_rx are not eth1. A hyphen ends a name, which is what lets eth1-TxRx-0 match. The label
// before the counts is not searched.
TEST(NetworkInterrupts, InterfaceNamedAsAWholeNameOnly) {
  struct Case {
    const char* name;
    std::string line;
    std::string interface;
    bool named;
  } cases[] = {
      {"queue vector of the interface", " 120:  1  0  PCI-MSI 524288-edge  eth1-TxRx-0", "eth1", true},
      {"the name alone", " 120:  1  0  PCI-MSI 524288-edge  eth1", "eth1", true},
      {"another interface that begins with the name", " 130:  0  9  PCI-MSI 1048576-edge  eth10-TxRx-0", "eth1", false},
      {"another interface that ends with the name", " 131:  0  9  PCI-MSI 1048576-edge  veth1", "eth1", false},
      {"a name with an underscore after it", " 132:  0  9  PCI-MSI 1048576-edge  eth1_rx", "eth1", false},
      {"the longer name itself", " 130:  0  9  PCI-MSI 1048576-edge  eth10-TxRx-0", "eth10", true},
      {"the label is no device field", " eth1:  0  9  dev", "eth1", false},
      {"vectors named after the PCI device", " 140:  5  0  PCI-MSI 1-edge  mlx5_comp0@pci:0000:3b:00.0", "eth1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lib_network::names_interface(c.line, c.interface), c.named) << c.name;

  // The third interrupt carries no interface name, as with drivers that name vectors after the PCI
  // device. Matching by name cannot find it; the list of interrupt numbers in the second call can.
  const std::string interrupts =
      "            CPU0       CPU1\n"
      " 120:       1024          0   PCI-MSI 524288-edge      eth1-TxRx-0\n"
      " 130:          0          9   PCI-MSI 1048576-edge      eth10-TxRx-0\n"
      " 140:          5          0   PCI-MSI 1048577-edge      mlx5_comp0@pci:0000:3b:00.0\n";
  EXPECT_EQ(network_report::lines(lib_network::hard_interrupt_group(interrupts, "eth1")),
            (std::vector<std::string>{"Hard Interrupt:", "\t120: eth1-TxRx-0 (queue rx-0/tx-0)", "\t\tCPU0(1024) "}));
  // The listed numbers replace the match by name: interrupt 120 names eth1 but is not listed, so
  // it is left out, while 130 is shown although it names eth10.
  EXPECT_EQ(network_report::lines(lib_network::hard_interrupt_group(interrupts, "eth1", {"140", "130"})),
            (std::vector<std::string>{"Hard Interrupt:", "\t130: eth10-TxRx-0 (queue rx-0/tx-0)", "\t\tCPU1(9) ",
                                      "\t140: mlx5_comp0@pci:0000:3b:00.0 (queue rx-0/tx-0)", "\t\tCPU0(5) "}))
      << "the device's own vectors, in file order, whatever they are named";
}

// The label is built from the text after the counts, the controller and the trigger, which may be
// one field ("PCI-MSI-edge") or two. The queue comes from the form of the name and not from just
// any number in it: virtio2-output.1 is tx-1 and mlx5_comp3 is rx-3/tx-3, but mlx5_async0 and a
// bare eth0 serve no queue. LOC has no controller field, so its description is shown whole.
TEST(NetworkInterrupts, EachHardInterruptLineCarriesItsNameAndTheQueueItServes) {
  struct Case {
    const char* name;
    std::string line;
    std::string label;
  } cases[] = {
      {"virtio receive queue",
       "  38:          0          0       1449   PCI-MSIX-0000:00:03.0    1-edge      virtio2-input.0",
       "\t38: virtio2-input.0 (queue rx-0)"},
      {"virtio transmit queue", "  39:  0  1196  PCI-MSIX-0000:00:03.0    2-edge      virtio2-output.1",
       "\t39: virtio2-output.1 (queue tx-1)"},
      {"virtio configuration vector", "  37:  0  0  PCI-MSIX-0000:00:03.0    0-edge      virtio2-config",
       "\t37: virtio2-config"},
      {"mlx5 completion vector of a queue pair",
       " 120:  5  0  IR-PCI-MSIX-0000:3b:00.0   3-edge      mlx5_comp3@pci:0000:3b:00.0",
       "\t120: mlx5_comp3@pci:0000:3b:00.0 (queue rx-3/tx-3)"},
      {"mlx5 asynchronous events", " 119:  1  0  IR-PCI-MSIX-0000:3b:00.0   0-edge      mlx5_async0@pci:0000:3b:00.0",
       "\t119: mlx5_async0@pci:0000:3b:00.0"},
      {"ixgbe queue pair", " 130:  0  9  IR-PCI-MSI 1572865-edge      eth0-TxRx-11",
       "\t130: eth0-TxRx-11 (queue rx-11/tx-11)"},
      {"ixgbe link vector", " 140:  2  0  IR-PCI-MSI 1572880-edge      eth0", "\t140: eth0"},
      {"receive-only vector, older kernel's controller field", " 41:  7  0  PCI-MSI-edge      eth1-rx-2",
       "\t41: eth1-rx-2 (queue rx-2)"},
      {"shared line names every device", "  16:  3  0  IO-APIC  16-fasteoi   ehci_hcd:usb1, eth0",
       "\t16: ehci_hcd:usb1, eth0"},
      {"a name shown, never obeyed", " 50:  1  PCI-MSI 1-edge  eth0\x1b[2J", "\t50: eth0\\x1b[2J"},
      {"no name at all", " 51:  1  0", "\t51:"},
      {"the kernel's own line describes itself", "LOC:  5  6   Local timer interrupts",
       "\tLOC: Local timer interrupts"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib_network::hard_interrupt_label(c.line), c.label) << c.name;
}

// Each count of each CPU becomes one JSON object on its own line. The objects do not follow the
// order of the report: Receive Packet is given first and 38 before 16, yet hard_interrupt comes
// out first and 16 before 38. An empty name or queue is left out as a key, and the colon after a
// label is dropped.
TEST(NetworkInterrupts, JsonLinesCarryEachInterruptPerCpuWithItsNameQueueAndRate) {
  const auto counter_of = &network_report::counter_of;
  const network_report::groups report = {
      counters_group("Receive Packet:", {{"rx-0 packets", "1577"}}, lib_network::kernel_queues_note),
      {"Hard Interrupt:",
       "",
       {},
       {{"38:", "virtio2-input.0", "rx-0", {counter_of("CPU11", "1449")}},
        {"16:", "ehci_hcd:usb1, eth0", "", {counter_of("CPU0", "3")}}}},
      {"Soft Interrupt:", "", {}, {{"NET_RX:", "", "", {counter_of("CPU3", "68441")}}}},
  };
  // Rates are looked up by group title, interrupt label and counter name joined by tabs, with the
  // colons still in place. Only the soft interrupt has an entry; the others print null, which
  // keeps an unknown rate apart from a rate of 0.
  const counter_rates::rates rates = {{"Soft Interrupt:\tNET_RX:\tCPU3", 35}};
  EXPECT_EQ(
      network_report::json_lines(2, "h", "eth0", report, rates, true),
      R"({"host":"h","timestamp":2,"time":2,"interface":"eth0","group":"hard_interrupt","interrupt":"16","name":"ehci_hcd:usb1, eth0",)"
      R"("cpu":"CPU0","value":3,"rate":null})"
      "\n"
      R"({"host":"h","timestamp":2,"time":2,"interface":"eth0","group":"hard_interrupt","interrupt":"38","name":"virtio2-input.0",)"
      R"("queue":"rx-0","cpu":"CPU11","value":1449,"rate":null})"
      "\n"
      R"({"host":"h","timestamp":2,"time":2,"interface":"eth0","group":"receive_packet","counter":"rx-0 packets","value":1577,)"
      R"("rate":null})"
      "\n"
      R"({"host":"h","timestamp":2,"time":2,"interface":"eth0","group":"soft_interrupt","interrupt":"NET_RX","cpu":"CPU3",)"
      R"("value":68441,"rate":35})"
      "\n");
}

TEST(NetworkInterrupts, SoftInterruptLinesInFileOrder) {
  const std::string softirqs =
      "                    CPU0       CPU1\n"
      "          HI:          0          0\n"
      "      NET_TX:          4          0\n"
      "      NET_RX:        548        626\n"
      "       BLOCK:         10          3\n";
  // The words are given receive first to prove the point. The matcher also wants exactly two
  // lines, so HI and BLOCK must be gone.
  EXPECT_THAT(lib_network::lines_containing(softirqs, {"NET_RX", "NET_TX"}),
              testing::ElementsAre(testing::HasSubstr("NET_TX:"), testing::HasSubstr("NET_RX:")))
      << "file order is kept whatever the order of the words";
  EXPECT_EQ(network_report::lines(lib_network::soft_interrupt_group(softirqs)),
            (std::vector<std::string>{"Soft Interrupt:", "\tNET_TX:", "\t\tCPU0(4) ",
                                      "\tNET_RX:", "\t\tCPU0(548) CPU1(626) "}));
}

// Widths follow the locale's character set; the view draws in UTF-8.
class ScreenLine : public testing::Test {
 protected:
  // The name is copied before the locale is changed, because a later setlocale call may overwrite
  // the string the first one returned. It is stored before the skip as well, since the test
  // framework runs TearDown even after a skipped SetUp.
  void SetUp() override {
    const char* before = std::setlocale(LC_CTYPE, nullptr);
    before_ = before ? before : "C";
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  }
  // The locale belongs to the whole process, so leaving it changed would affect tests that run
  // later.
  void TearDown() override { std::setlocale(LC_CTYPE, before_.c_str()); }
  std::string before_;
};

// Widths are columns, not bytes or characters. A tab fills up to the next multiple of 8 but not
// past the edge: "ab\tcd" in 5 columns is two letters and three blanks. Two wide characters take 4
// columns, so at 3 the second is dropped whole. Only the ESC byte of a control sequence turns into
// "?", and each byte of a broken sequence gets its own.
TEST_F(ScreenLine, IsCutAtTheRightEdgeByDisplayColumns) {
  struct Case {
    const char* name;
    // A literal must be split where a hex digit follows a hex escape, as with "a\xff" and "b";
    // written together, the b would be read as part of the escape.
    std::string line;
    int columns;
    std::string drawn;
  } cases[] = {
      {"tab at line start", "\trx_bytes=5", 80, "        rx_bytes=5"},
      {"two tabs", "\t\tCPU0(4) ", 80, "                CPU0(4) "},
      {"tab after text goes to the next multiple of 8", "abc\td", 80, "abc     d"},
      {"tab right at a multiple of 8", "12345678\tx", 80, "12345678        x"},
      {"overlong line cut", "abcdefgh", 5, "abcde"},
      {"line that fits exactly", "abcde", 5, "abcde"},
      {"tab crossing the edge fills to the edge", "ab\tcd", 5, "ab   "},
      {"tab expansion counts toward the cut", "\tabcdefgh", 10, "        ab"},
      {"wide characters take two columns", "\xe6\xbc\xa2\xe5\xad\x97x", 5, "\xe6\xbc\xa2\xe5\xad\x97x"},
      {"a wide character that fits only half is left out", "\xe6\xbc\xa2\xe5\xad\x97x", 3, "\xe6\xbc\xa2"},
      {"two-byte character is one column", "caf\xc3\xa9!", 4, "caf\xc3\xa9"},
      {"control character shown as ?", "a\x1b[2Jb", 80, "a?[2Jb"},
      {"invalid byte shown as ?",
       "a\xff"
       "b",
       80, "a?b"},
      {"truncated sequence at the end", "a\xe6\xbc", 80, "a??"},
      {"no room at all", "abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lib_network::fit_to_width(c.line, c.columns), c.drawn) << c.name;
}

// Lines divided by height, rounded up: 33 lines of 8 need 5 pages, 32 need 4. A height of 0 is
// treated as 1, which avoids a division by zero and gives 7 pages for 7 lines. No lines give 0
// pages.
TEST(NetworkPages, PagesCoverEveryLine) {
  struct Case {
    size_t length;
    int height;
    int pages;
  } cases[] = {{10, 1, 10}, {33, 8, 5}, {32, 8, 4}, {0, 8, 0}, {7, 0, 7}};
  for (const auto& c : cases)
    EXPECT_EQ(lib_network::page_count(c.length, c.height), c.pages) << c.length << " lines of " << c.height;
}

TEST(NetworkPages, AResizedViewCountsItsPagesAnewAndKeepsItsTopRowInView) {
  // Forty rows hold the first line, 38 report rows and the key line; ten rows hold 8.
  EXPECT_EQ(lib_network::report_rows(40), 38);
  EXPECT_EQ(lib_network::report_rows(10), 8);
  // Two rows go to the first line and the key line, but one report row is left however small the
  // window is, so the paging never works with a height of 0.
  EXPECT_EQ(lib_network::report_rows(3), 1);
  EXPECT_EQ(lib_network::report_rows(0), 1);
  struct Case {
    const char* name;
    size_t top_row;
    int height;
    size_t length;
    // Counted from 0. Row 38 at 8 rows a page is 38 / 8 = 4. Row 60 would be page 7, but 31 lines
    // make only 4 pages, so it is held at 3. With 0 pages the result is 0 and not -1.
    int page;
  } cases[] = {
      {"the first page stays the first", 0, 8, 31, 0},
      {"row 38 of the taller view is on page 4 of the shorter one", 38, 8, 70, 4},
      {"a top row past the end goes to the last page", 60, 8, 31, 3},
      {"an empty report has page 0", 5, 8, 0, 0},
  };
  for (const auto& c : cases) {
    int pages = lib_network::page_count(c.length, c.height);
    EXPECT_EQ(lib_network::page_of_row(c.top_row, c.height, pages), c.page) << c.name;
  }
  // Pages are counted from 0 inside and shown from 1. An empty report has 0 pages and is still
  // shown as 1/1.
  EXPECT_EQ(lib_network::key_line(4, 5), "Space/Down next  Up back  g/G first/last  Right refresh  q quit   page 5/5");
  EXPECT_EQ(lib_network::key_line(0, 0), "Space/Down next  Up back  g/G first/last  Right refresh  q quit   page 1/1");
}

TEST(NetworkPages, SeriesNoticeSaysHowManyHowOftenWhereAndHowLong) {
  // The time covers the gaps between reports, one fewer than the reports: 39 gaps of 1 s here, and
  // 2 of 0.25 s, or 0.5 s, for the three reports below.
  EXPECT_EQ(lib_network::series_notice(40, 1, "out.txt"),
            "Writing 40 reports to out.txt, one every 1 s (39 s), Ctrl+C to stop early");
  EXPECT_EQ(lib_network::series_notice(3, 0.25, "a\x1b.txt"),
            "Writing 3 reports to a\\x1b.txt, one every 0.25 s (0.5 s), Ctrl+C to stop early");
  // A single report has no gap, so interval, duration and the hint about stopping are left out.
  EXPECT_EQ(lib_network::series_notice(1, 2, "out.txt"), "Writing 1 report to out.txt");
  // Without a count the series has no end, so no duration can be given.
  EXPECT_EQ(lib_network::series_notice(std::nullopt, 1.5, "out.txt"),
            "Writing a report every 1.5 s to out.txt, Ctrl+C to stop");
}

// The checks run in a fixed order. One counter that fit is enough for no message, whatever the
// status. Otherwise a failed tool is quoted in its own words, trimmed, without blank lines and
// joined by "; ", or by its status if it said nothing. A status of 0 means the tool worked, so its
// unfit lines are not quoted.
TEST(NetworkStatistics, ReportWithoutStatisticsSaysWhy) {
  struct Case {
    const char* name;
    bool any_statistic;
    // nullopt means the status is not known; it gives the same message as success, not as a
    // failure.
    std::optional<int> status;
    std::vector<std::string> unfit;  // the tool's lines that fit no rule
    std::optional<std::string> message;
  } cases[] = {
      {"a counter fit a rule", true, 0, {"NIC statistics:"}, std::nullopt},
      {"a counter fit a rule although the tool failed", true, 1, {"some error"}, std::nullopt},
      {"driver without statistics",
       false,
       94,
       {"no stats available"},
       "No statistics for interface lo: no stats available"},
      {"no such interface, the tool's words trimmed",
       false,
       96,
       {"  Cannot get stats strings information: No such device  ", ""},
       "No statistics for interface lo: Cannot get stats strings information: No such device"},
      {"several lines joined", false, 1, {"first", "   ", "second"}, "No statistics for interface lo: first; second"},
      {"failure without words", false, 1, {}, "No statistics for interface lo: ethtool -S ended with status 1."},
      {"counters of other kinds only",
       false,
       0,
       {"NIC statistics:", "     peer_ifindex: 5"},
       "No statistics for interface lo: ethtool -S lists none of the counters this report shows."},
      {"status unknown, nothing fit",
       false,
       std::nullopt,
       {},
       "No statistics for interface lo: ethtool -S lists none of the counters this report shows."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lib_network::missing_statistics("lo", c.any_statistic, c.status, c.unfit), c.message) << c.name;
}

TEST(NetworkReport, OutsideNamesAreShownNeverObeyed) {
  // A driver's counter names, a device's interrupt label and the tool's own words reach the
  // screen and the file: control characters escaped, broken UTF-8 repaired, nothing else
  // changed. The rules still match on the text as the tool printed it.
  struct Case {
    const char* name;
    // The escapes here are real control bytes, while the doubled backslashes in the expected text
    // are printable characters. The two invalid bytes \xff\xfe become two replacement characters,
    // one for each.
    std::string line;
    group expected;
    std::string added;
  } statistics[] = {
      {"ESC sequence in a total's name", "     rx_bytes\x1b[2J: 5", group::rx_total, "\trx_bytes\\x1b[2J=5"},
      {"invalid bytes in a queue counter's name", "     rx_queue_0_packets\xff\xfe: 7", group::rx_queue_packets,
       "\trx_queue_0_packets\xef\xbf\xbd\xef\xbf\xbd=7"},
      {"C1 control in a value", "     tx_bytes: 9\xc2\x9b", group::tx_total, "\ttx_bytes=9\\x9b"},
      {"tab and carriage return inside a name", "     rx_unicast\tx\ry: 1", group::rx_type, "\trx_unicast\\tx\\ry=1"},
  };
  for (const auto& c : statistics) {
    auto s = lib_network::classify_statistic(c.line);
    EXPECT_STREQ(group_name(s.group), group_name(c.expected)) << c.name;
    EXPECT_EQ(added_line(s), c.added) << c.name;
  }

  // A control character does not end a field, so the label runs up to the first blank and the 0 in
  // its middle is not taken for a count. The real counts 1, 0 and 2 follow it.
  EXPECT_EQ(interrupt_text(" \x1b]0;title\x07:  1  0  2  dev"),
            (std::vector<std::string>{"\t\\x1b]0;title\\x07:", "\t\tCPU0(1) CPU2(2) "}));

  // The interface name and the tool's words come from different sources, so both are checked: each
  // holds the same ESC sequence and each must come out escaped.
  EXPECT_EQ(
      lib_network::missing_statistics("eth\x1b[8m0", false, 1, {"Cannot get stats: No such device eth\x1b[8m0\xff"}),
      "No statistics for interface eth\\x1b[8m0: Cannot get stats: No such device eth\\x1b[8m0\xef\xbf\xbd");
}

// The time is passed in as text, so the expected lines are fixed. Driver and speed are each left
// out when unknown, without touching the other: veth1 has an empty driver line and still shows its
// speed. Only a positive number counts as a speed, with or without a line end after it.
TEST(NetworkReport, FirstLineNamesInterfaceDriverSpeedAndTime) {
  // `ethtool -i` as drivers print it.
  const std::string ixgbe_info =
      "driver: ixgbe\nversion: 5.1.0-k\nfirmware-version: 0x800003df\nbus-info: 0000:03:00.0\n"
      "supports-statistics: yes\n";
  struct Case {
    const char* name;
    std::string interface;
    // The driver is taken from a line that starts with "driver:", with blanks or tabs around the
    // name removed, so "bus-info: driver: x" is passed over for the line after it. An error text
    // from the tool holds no such line and gives no driver.
    std::string info;
    std::optional<std::string> speed;  // the kernel's speed file
    std::string expected;
  } cases[] = {
      {"driver and speed", "eth0", ixgbe_info, "10000\n", "12:34:56  Interface: eth0  Driver: ixgbe  Speed: 10000Mb/s"},
      {"link down: the kernel says -1", "eth0", ixgbe_info, "-1\n", "12:34:56  Interface: eth0  Driver: ixgbe"},
      {"speed unreadable", "eth0", ixgbe_info, std::nullopt, "12:34:56  Interface: eth0  Driver: ixgbe"},
      {"speed of zero or no number", "eth0", ixgbe_info, "0\n", "12:34:56  Interface: eth0  Driver: ixgbe"},
      {"speed file empty", "eth0", ixgbe_info, "", "12:34:56  Interface: eth0  Driver: ixgbe"},
      {"the tool failed", "lo", "Cannot get driver information: Operation not supported\n", std::nullopt,
       "12:34:56  Interface: lo"},
      {"a driver line without a name", "veth1", "driver: \nversion: 1.0\n", "10000",
       "12:34:56  Interface: veth1  Speed: 10000Mb/s"},
      {"driver: only at the start of a line counts", "eth0", "bus-info: driver: x\ndriver:\tvirtio_net\n", std::nullopt,
       "12:34:56  Interface: eth0  Driver: virtio_net"},
      {"names shown, not obeyed", "eth\x1b[8m0", "driver: bad\x1b]0;x\x07\n", std::nullopt,
       "12:34:56  Interface: eth\\x1b[8m0  Driver: bad\\x1b]0;x\\x07"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lib_network::overview_line(c.interface, c.info, c.speed, "12:34:56"), c.expected) << c.name;
}

}  // namespace
