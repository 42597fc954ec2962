#include "kavel_hostscope/counter_rates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Two reads of one report, as the network report lays its counters out.
const std::vector<std::string> kFirstRead = {
    "Receive Total:",           "\t(kernel interface counters; the driver reports no per-queue statistics)",
    "\trx_bytes=96000",         "\trx_packets=1500",
    "Transmit Total:",          "\ttx_bytes=4000000000",
    "Receive Packet:",          "\trx_queue_0_packets=700",
    "\trx_queue_1_packets=800", "Receive Bytes:",
    "\trx_queue_0_packets=1",  // the same name in another group is another counter
    "Hard Interrupt:",          "\t120:",
    "\t\tCPU0(1024) CPU2(77) ",
};

TEST(CounterRates, TwoReadsGiveTheChangePerSecondOfEachCounterThatGrew) {
  // Second read, two seconds later.
  std::vector<std::string> second = kFirstRead;
  second[2] = "\trx_bytes=96624";                                // +624 in 2 s
  second[3] = "\trx_packets=1500";                               // unchanged
  second[5] = "\ttx_bytes=4294967296";                           // past 32 bits
  second[7] = "\trx_queue_0_packets=3";                          // went down: the driver reset it
  second[8] = "\trx_queue_1_packets=801";                        // +1 in 2 s
  second.insert(second.begin() + 9, "\trx_queue_2_packets=50");  // new
  second[11] = "\trx_queue_0_packets=21";                        // +20 in 2 s, under Receive Bytes
  second[14] = "\t\tCPU0(2048) CPU2(77) ";

  auto rates = counter_rates::per_second(counter_rates::of_report(kFirstRead), counter_rates::of_report(second), 2.0);
  EXPECT_THAT(counter_rates::annotated(second, rates),
              testing::ElementsAre(
                  "Receive Total:", "\t(kernel interface counters; the driver reports no per-queue statistics)",
                  "\trx_bytes=96624 (+312/s)", "\trx_packets=1500 (+0/s)",
                  "Transmit Total:", "\ttx_bytes=4294967296 (+147483648/s)",
                  "Receive Packet:", "\trx_queue_0_packets=3", "\trx_queue_1_packets=801 (+0.5/s)",
                  "\trx_queue_2_packets=50", "Receive Bytes:", "\trx_queue_0_packets=21 (+10/s)",
                  "Hard Interrupt:", "\t120:", "\t\tCPU0(2048 +512/s) CPU2(77 +0/s) "));
}

TEST(CounterRates, FiguresOnlyForCountersWithAnEarlierValueNoLarger) {
  using readings = counter_rates::readings;
  const readings previous = {{"a", 100}, {"b", 100}, {"c", 18446744073709551615ull}};
  struct Case {
    const char* name;
    readings current;
    double seconds;
    counter_rates::rates expected;
  } cases[] = {
      {"growth over a fraction of a second", {{"a", 150}}, 0.5, {{"a", 100.0}}},
      {"unchanged", {{"b", 100}}, 1.0, {{"b", 0.0}}},
      {"went down", {{"a", 99}}, 1.0, {}},
      {"new counter", {{"d", 5}}, 1.0, {}},
      {"largest value, unchanged", {{"c", 18446744073709551615ull}}, 1.0, {{"c", 0.0}}},
      {"no time passed", {{"a", 150}}, 0.0, {}},
      {"clock went back", {{"a", 150}}, -1.0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(counter_rates::per_second(previous, c.current, c.seconds), c.expected) << c.name;
}

TEST(CounterRates, ShownWholeFromTenAndWithOneDecimalBelow) {
  struct Case {
    double rate;
    const char* shown;
  } cases[] = {
      {0, "+0/s"},     {0.04, "+0/s"},    {0.25, "+0.3/s"},          {2.96, "+3/s"}, {9.5, "+9.5/s"}, {9.96, "+10/s"},
      {312, "+312/s"}, {312.6, "+313/s"}, {1.25e9, "+1250000000/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(counter_rates::shown(c.rate), c.shown) << c.rate;
}

TEST(CounterRates, LinesThatAreNoWholeCountersHoldNone) {
  const std::vector<std::string> lines = {
      "Receive Total:", "\trx_bytes=12", "\tname=-3",    "\tname2=1.5",           "\tname3=",
      "\t=4",           "\tname4=12x",   "\t\tCPU0(5) ", "\tport.rx_bytes=99000", "Title=7",
  };
  EXPECT_EQ(counter_rates::of_report(lines),
            (counter_rates::readings{{"Receive Total:\trx_bytes", 12}, {"Receive Total:\tport.rx_bytes", 99000}}));
}

TEST(CounterRates, InterruptEntriesAreCountersOfTheirLabelAndCpu) {
  const std::vector<std::string> lines = {
      "Hard Interrupt:",
      "\t\tCPU9(1) ",  // no label above it
      "\t38: virtio2-input.0 (queue rx-0)",
      "\t\tCPU0(10) CPU3(x) CPU7(20) ",
      "\t\tCPU8(30) ",
      "Soft Interrupt:",
      "\tNET_RX:",
      "\t\tCPU0(5) ",
      "\t(a note ends the label)",
      "\t\tCPU1(6) ",
  };
  EXPECT_EQ(counter_rates::of_report(lines), (counter_rates::readings{
                                                 {"Hard Interrupt:\t38: virtio2-input.0 (queue rx-0)\tCPU0", 10},
                                                 {"Hard Interrupt:\t38: virtio2-input.0 (queue rx-0)\tCPU7", 20},
                                                 {"Hard Interrupt:\t38: virtio2-input.0 (queue rx-0)\tCPU8", 30},
                                                 {"Soft Interrupt:\tNET_RX:\tCPU0", 5},
                                             }));
  // Rates go inside the parentheses, each entry its own, those without a figure as they were.
  counter_rates::rates figures = {{"Hard Interrupt:\t38: virtio2-input.0 (queue rx-0)\tCPU0", 2.5},
                                  {"Hard Interrupt:\t38: virtio2-input.0 (queue rx-0)\tCPU7", 400}};
  EXPECT_EQ(counter_rates::annotated(lines, figures)[3], "\t\tCPU0(10 +2.5/s) CPU3(x) CPU7(20 +400/s) ");
  EXPECT_EQ(counter_rates::annotated(lines, figures)[4], "\t\tCPU8(30) ");
}

}  // namespace
