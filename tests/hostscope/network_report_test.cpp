// The network report's groups made into text, readings and rates: the change per second of
// each counter and interrupt count from one collection to the next, shown where the value is.
#include "kavel_hostscope/network_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using group = network_report::group;
using counter = network_report::counter;

// The value goes in as text, so a test can also pass what is no number, such as "-3" or "12x".
counter whole(std::string name, std::string value) { return network_report::counter_of(name, value); }

// One collection of the network report, its values as given.
struct collection {
  // rx_packets is left alone in the second collection of the rates test, so it covers a counter
  // that stands still and shows +0/s.
  std::string rx_bytes = "96000", rx_packets = "1500", tx_bytes = "4000000000";
  std::vector<counter> rx_queue = {whole("rx_queue_0_packets", "700"), whole("rx_queue_1_packets", "800")};
  // If readings were keyed by counter name alone, this value and queue 0 of Receive Packet would
  // overwrite each other.
  std::string bytes_group_counter = "1";  // the same name as a counter of another group
  // The CPU numbers have a gap, so a count has to be matched by its column name and not by its
  // position.
  std::vector<counter> cpu_counts = {whole("CPU0", "1024"), whole("CPU2", "77")};

  // Built afresh from the fields at each call, so a test changes fields first and then calls this.
  // An empty second string, the note, yields no line in the text.
  network_report::groups groups() const {
    return {
        {"Receive Total:",
         "\t(kernel interface counters; the driver's ethtool -S lists no totals)",
         {whole("rx_bytes", rx_bytes), whole("rx_packets", rx_packets)},
         {}},
        {"Transmit Total:", "", {whole("tx_bytes", tx_bytes)}, {}},
        {"Receive Packet:", "", rx_queue, {}},
        {"Receive Bytes:", "", {whole("rx_queue_0_packets", bytes_group_counter)}, {}},
        {"Hard Interrupt:", "", {}, {{"120:", "eth1-TxRx-0", "rx-0/tx-0", cpu_counts}}},
    };
  }
};

// A figure needs the counter in both collections and a value that did not fall. An unchanged value
// still gets +0/s, while a counter that fell or is new shows its value alone.
TEST(NetworkReportRates, TwoReadsGiveTheChangePerSecondOfEachCounterThatGrew) {
  collection first;
  collection second;                                      // two seconds later
  second.rx_bytes = "96624";                              // +624 in 2 s
  // (4294967296 - 4000000000) / 2 s = 147483648 per second; the new value is 2^32, which 32-bit
  // arithmetic would wrap to 0.
  second.tx_bytes = "4294967296";                         // past 32 bits
  second.rx_queue = {whole("rx_queue_0_packets", "3"),    // went down: the driver reset it
                     whole("rx_queue_1_packets", "801"),  // +1 in 2 s
                     whole("rx_queue_2_packets", "50")};  // new
  second.bytes_group_counter = "21";                      // +20 in 2 s, under Receive Bytes
  // CPU0 gains 1024 in 2 s, so 512/s; CPU2 stands still; CPU5 has no earlier count and so no
  // figure.
  second.cpu_counts = {whole("CPU0", "2048"), whole("CPU2", "77"), whole("CPU5", "3")};

  // The earlier readings come first and the seconds between the two last. Each reading is keyed by
  // group title and name, which lets the rates find their place in the text again.
  auto rates = counter_rates::per_second(network_report::readings(first.groups()),
                                         network_report::readings(second.groups()), 2.0);
  // The values come from the second collection and the figures from the rates. The line of
  // interrupt counts ends in a blank, which is part of the expected text.
  EXPECT_THAT(
      network_report::lines(second.groups(), &rates),
      testing::ElementsAre("Receive Total:", "\t(kernel interface counters; the driver's ethtool -S lists no totals)",
                           "\trx_bytes=96624 (+312/s)", "\trx_packets=1500 (+0/s)",
                           "Transmit Total:", "\ttx_bytes=4294967296 (+147483648/s)",
                           "Receive Packet:", "\trx_queue_0_packets=3", "\trx_queue_1_packets=801 (+0.5/s)",
                           "\trx_queue_2_packets=50", "Receive Bytes:", "\trx_queue_0_packets=21 (+10/s)",
                           "Hard Interrupt:", "\t120: eth1-TxRx-0 (queue rx-0/tx-0)",
                           "\t\tCPU0(2048 +512/s) CPU2(77 +0/s) CPU5(3) "));
  EXPECT_THAT(network_report::lines(first.groups()), testing::Contains("\trx_bytes=96000"))
      << "no rates: the values alone";
}

TEST(NetworkReportRates, OnlyWholeNumbersOfNamedCountersAreReadings) {
  // "big" is 2^64, one more than an unsigned 64-bit number holds, so it is left out rather than
  // wrapped or capped. The counter with an empty name is left out although its value is a number.
  const network_report::groups report = {
      {"Receive Total:",
       "",
       {whole("rx_bytes", "12"), whole("name", "-3"), whole("name2", "1.5"), whole("name3", ""), whole("", "4"),
        whole("name4", "12x"), whole("port.rx_bytes", "99000"), whole("a=b", "7"),
        whole("big", "18446744073709551616")},
       {}},
      {"Soft Interrupt:", "", {}, {{"NET_RX:", "", "", {whole("CPU0", "5"), whole("CPU1", "x")}}}},
  };
  // An interrupt count has a key of three parts joined by tabs: group title, row and CPU.
  EXPECT_EQ(network_report::readings(report), (counter_rates::readings{
                                                  {"Receive Total:\trx_bytes", 12},
                                                  {"Receive Total:\tport.rx_bytes", 99000},
                                                  {"Receive Total:\ta=b", 7},
                                                  {"Soft Interrupt:\tNET_RX:\tCPU0", 5},
                                              }))
      << "a name holding \"=\" is still the name";
  // What is no number is shown as given, and gets no figure whatever the rates hold.
  counter_rates::rates figures;
  for (const auto& [key, value] : network_report::readings(report)) figures[key] = 1;
  // The value of CPU1 is "x", so readings() gives it no key. Adding one by hand shows that lines()
  // looks at the value itself, not just at whether a figure exists.
  figures["Soft Interrupt:\tNET_RX:\tCPU1"] = 1;
  EXPECT_THAT(
      network_report::lines(report, &figures),
      testing::ElementsAre("Receive Total:", "\trx_bytes=12 (+1/s)", "\tname=-3", "\tname2=1.5", "\tname3=", "\t=4",
                           "\tname4=12x", "\tport.rx_bytes=99000 (+1/s)", "\ta=b=7 (+1/s)",
                           "\tbig=18446744073709551616", "Soft Interrupt:", "\tNET_RX:", "\t\tCPU0(5 +1/s) CPU1(x) "));
}

// Control bytes in names and values come out as visible text such as \x1b, so a terminal shows
// them instead of acting on them, as it would on the clear-screen sequence here.
TEST(NetworkReportText, CountsFiveToALineAndNamesShownNeverObeyed) {
  std::vector<counter> six;
  // Six counts are one more than a line takes, so the last wraps. Each value is the CPU number
  // plus one, so a mix-up of the two would show.
  for (int cpu = 0; cpu < 6; ++cpu) six.push_back(whole("CPU" + std::to_string(cpu), std::to_string(cpu + 1)));
  // Row "39:" has no name, queue or counts, and so gives its own line and no line of counts below
  // it.
  const network_report::groups report = {
      {"Receive Total:", "", {whole("rx_bytes\x1b[2J", "5\x1b]0;x\x07")}, {}},
      {"Hard Interrupt:", "", {}, {{"38:", "eth0\x1b[8m", "", six}, {"39:", "", "", {}}}},
  };
  EXPECT_THAT(network_report::lines(report),
              testing::ElementsAre("Receive Total:", "\trx_bytes\\x1b[2J=5\\x1b]0;x\\x07",
                                   "Hard Interrupt:", "\t38: eth0\\x1b[8m",
                                   "\t\tCPU0(1) CPU1(2) CPU2(3) CPU3(4) CPU4(5) ", "\t\tCPU5(6) ", "\t39:"));
}

}  // namespace
