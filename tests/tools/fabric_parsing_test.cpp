// The fabric tools' pure parts: command line, event table, CPU lists, result blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/fabric/fabric_event_table.h"
#include "tools/fabric/fabric_report.h"
#include "tools/fabric/fabric_request.h"
#include "tools/fabric/fabric_session.h"

namespace {

using fabric::tool_kind;

// The expected fields of one parsed command line. interval_form tells the two ways of measuring
// apart: with it set, count and ms matter and command is empty; without it, command holds the
// words after "--" and both numbers stay 0.
struct accepted_case {
  std::string name;
  tool_kind kind;
  std::vector<std::string> args;
  std::string metric;
  std::optional<long long> node;
  std::string csv;
  bool interval_form;
  long long count, ms;
  std::vector<std::string> command;
};

TEST(FabricRequest, AcceptsTheVectorsTheMonitorBuilds) {
  // Seconds become whole milliseconds, "1.0" giving 1000 and "0.05" giving 50. A count of 0 is
  // valid and means no end, so interval_form, not the count, has to say that -i= was given. The
  // command's words are kept as text: the huge sleep time is never turned into a number, and "-di"
  // after "--" is no second metric.
  const std::vector<accepted_case> cases = {
      {"latency, node and interval",
       tool_kind::latency,
       {"-node=1", "-cs0", "-i=5", "1.0"},
       "-cs0",
       1,
       "",
       true,
       5,
       1000,
       {}},
      {"latency without node, duration",
       tool_kind::latency,
       {"-ccm3", "--", "sleep", "15.0"},
       "-ccm3",
       std::nullopt,
       "",
       false,
       0,
       0,
       {"sleep", "15.0"}},
      {"bandwidth with csv and a fractional interval",
       tool_kind::bandwidth,
       {"-skt_in", "-csv=data.csv", "-i=0", "0.05"},
       "-skt_in",
       std::nullopt,
       "data.csv",
       true,
       0,
       50,
       {}},
      {"open-ended duration of the monitor",
       tool_kind::bandwidth,
       {"-iom", "-csv=out.csv", "--", "sleep", "9223372036854776.0"},
       "-iom",
       std::nullopt,
       "out.csv",
       false,
       0,
       0,
       {"sleep", "9223372036854776.0"}},
      {"the command keeps words that look like options",
       tool_kind::bandwidth,
       {"-do", "--", "sh", "-c", "-di"},
       "-do",
       std::nullopt,
       "",
       false,
       0,
       0,
       {"sh", "-c", "-di"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fabric::parse_fabric_request(c.kind, c.args);
    EXPECT_EQ(r.metric, c.metric);
    EXPECT_EQ(r.node, c.node);
    EXPECT_EQ(r.csv_path, c.csv);
    EXPECT_EQ(r.interval_form, c.interval_form);
    EXPECT_EQ(r.interval_count, c.count);
    EXPECT_EQ(r.interval_ms, c.ms);
    EXPECT_EQ(r.command, c.command);
  }
}

TEST(FabricRequest, RefusesWithOneReason) {
  struct refused {
    tool_kind kind;
    std::vector<std::string> args;
    std::string reason;
  };
  // Each vector breaks one rule, so the expected text does not depend on the order of the checks.
  // An interval of 0 is no valid time at all, whereas 0.001 is positive but below the lower limit
  // and gets another message. Options must stand before the measuring time, which is why the late
  // -csv= is refused although its form is right.
  const std::vector<refused> cases = {
      {tool_kind::bandwidth, {"-di", "-x", "--", "sleep", "1"}, "unknown argument '-x'"},
      {tool_kind::bandwidth, {"-di", "-do", "--", "sleep", "1"}, "only one metric at a time: -di and -do"},
      {tool_kind::bandwidth, {"-cs0", "--", "sleep", "1"}, "-cs0 is a metric of fabric_latency"},
      {tool_kind::latency, {"-di", "--", "sleep", "1"}, "-di is a metric of fabric_bandwidth"},
      {tool_kind::bandwidth, {"-node=0", "-di", "--", "sleep", "1"}, "-node= belongs to fabric_latency"},
      {tool_kind::latency,
       {"-node=x", "-cs0", "--", "sleep", "1"},
       "-node= takes a whole number of 0 or more, not 'x'"},
      {tool_kind::latency,
       {"-node=-1", "-cs0", "--", "sleep", "1"},
       "-node= takes a whole number of 0 or more, not '-1'"},
      {tool_kind::bandwidth, {"-di", "-csv=", "--", "sleep", "1"}, "-csv= needs a file name"},
      {tool_kind::bandwidth, {"-di", "-i=five", "1.0"}, "-i= takes a whole number of 0 or more, not 'five'"},
      {tool_kind::bandwidth, {"-di", "-i=5"}, "-i=<count> must be followed by the interval in seconds"},
      {tool_kind::bandwidth, {"-di", "-i=5", "soon"}, "the interval must be a number of seconds above 0, not 'soon'"},
      {tool_kind::bandwidth, {"-di", "-i=5", "0"}, "the interval must be a number of seconds above 0, not '0'"},
      {tool_kind::bandwidth, {"-di", "-i=5", "0.001"}, "the interval must be at least 0.01 seconds"},
      {tool_kind::bandwidth,
       {"-di", "-i=5", "1.0", "-csv=late.csv"},
       "unexpected argument '-csv=late.csv' after the measuring time"},
      {tool_kind::bandwidth, {"-di", "--"}, "-- must be followed by the command to measure"},
      {tool_kind::bandwidth, {"-di"}, "no measuring time given: -i=<count> <seconds> or -- <command>"},
      {tool_kind::latency, {"-node=0", "--", "sleep", "1"}, "no metric given"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The joined arguments label a failure, as these cases have no name.
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // Catching by hand allows the message to be compared. ADD_FAILURE is reached when nothing was
    // thrown, and an exception of another type leaves the loop and fails the test.
    try {
      fabric::parse_fabric_request(c.kind, c.args);
      ADD_FAILURE() << "accepted";
    } catch (const fabric::usage_error& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

TEST(FabricEventTable, ReadsMetricLinesAndRefusesMalformedOnes) {
  // Comment lines and empty lines are skipped, and blanks may lead, trail or repeat. Fields are
  // split at blanks alone, so an event keeps its commas and slashes.
  auto table = fabric::parse_event_table(
      "# comment\n"
      "\n"
      "-di rate 0.000064 MB/s amd_df/event=0x7,umask=0x38/ amd_df/event=0x47,umask=0x38/\n"
      "  -cs0   ratio  1.5  ns   occupancy requests more_requests  \n");
  // The size is asserted because the lines below index the table.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].metric, "-di");
  EXPECT_EQ(table[0].kind, fabric::formula::rate);
  EXPECT_DOUBLE_EQ(table[0].scale, 0.000064);
  EXPECT_EQ(table[0].unit, "MB/s");
  EXPECT_EQ(table[0].events,
            (std::vector<std::string>{"amd_df/event=0x7,umask=0x38/", "amd_df/event=0x47,umask=0x38/"}));
  EXPECT_EQ(table[1].kind, fabric::formula::ratio);
  // Two events are the minimum for a ratio, not a fixed number.
  EXPECT_EQ(table[1].events.size(), 3u);
  EXPECT_FALSE(fabric::find_plan(table, "-do"));

  // Line numbers count skipped lines too: the comment in the second text makes its faulty line
  // number 2. A repeated metric is reported at the later of its two lines.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"-di rate 1 MB/s\n", "line 1: expected <metric> <rate|ratio> <scale> <unit> <event>..."},
      {"# c\n-di sum 1 MB/s ev\n", "line 2: unknown formula 'sum' (rate or ratio)"},
      {"-di rate -2 MB/s ev\n", "line 1: the scale must be a number above 0, not '-2'"},
      {"-cs0 ratio 1 ns occupancy\n", "line 1: a ratio needs at least two events"},
      {"-di rate 1 B/s a\n-di rate 1 B/s b\n", "line 2: metric -di is named twice"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    try {
      fabric::parse_event_table(text);
      ADD_FAILURE() << "accepted";
    } catch (const fabric::table_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(FabricCpuList, ExpandsRangesAndRefusesGarbage) {
  // The trailing line end is accepted because the kernel's CPU list files end with one.
  EXPECT_EQ(fabric::parse_cpu_list("0-3,8,10-11\n"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(fabric::parse_cpu_list("0,64"), (std::vector<int>{0, 64}));
  // An empty list is a valid answer, not an error.
  EXPECT_TRUE(fabric::parse_cpu_list("\n").empty());
  // A range running backwards is refused instead of being read as empty.
  EXPECT_THROW(fabric::parse_cpu_list("3-1"), std::invalid_argument);
  EXPECT_THROW(fabric::parse_cpu_list("a,b"), std::invalid_argument);
  // Ranges beyond the host are refused before they are expanded.
  struct wide_case {
    const char* list;
    int cpu_count;
  } wide[] = {{"0-4294967296", fabric::kMaxCpus},
              {"0-9223372036854775807", fabric::kMaxCpus},
              {"0,8192", fabric::kMaxCpus},
              {"3-8", 8}};
  // 4294967296 does not fit 32 bits, and 9223372036854775807 is the largest signed 64-bit value,
  // where one more step would overflow. The bound is exclusive: with 8 CPUs the numbers run from 0
  // to 7, so 3-8 fails and 6-7 below passes.
  for (const auto& c : wide) EXPECT_THROW(fabric::parse_cpu_list(c.list, c.cpu_count), std::invalid_argument) << c.list;
  EXPECT_EQ(fabric::parse_cpu_list("6-7", 8), (std::vector<int>{6, 7}));
}

// A rate is the sum of its events times the scale, divided by the measured seconds.
fabric::metric_plan bandwidth_plan() { return {"-di", fabric::formula::rate, 0.000064, "MB/s", {"ev_a", "ev_b"}}; }

// Builds one JSON line in the shape the counting tool prints. An empty interval leaves the time
// stamp out, as in the totals of a whole run. The value is passed as text so that "<not counted>"
// can take the place of a number, and the event runtime is fixed at 3000000000 ns, or 3 s.
std::string record(const std::string& interval, const std::string& value, const std::string& event) {
  std::string time = interval.empty() ? "" : "\"interval\" : " + interval + ", ";
  return "{" + time + "\"counter-value\" : \"" + value + "\", \"unit\" : \"\", \"event\" : \"" + event +
         "\", \"event-runtime\" : 3000000000, \"pcnt-running\" : 100.00}";
}

std::string texts(const std::vector<fabric::fabric_block>& blocks) {
  std::string all;
  for (const auto& b : blocks) all += b.text;
  return all;
}

TEST(FabricReport, IntervalRecordsBecomeOneBlockPerInterval) {
  // The fields are tool name, plan, node, interval form, expected number of intervals and number
  // of counting CPUs. The empty node appears as "all" in the CSV row and is left out of the text.
  fabric::fabric_report report({"fabric_bandwidth", bandwidth_plan(), "", true, 3, 0});
  std::vector<fabric::fabric_block> blocks;
  for (const std::string& line : {
           std::string("Using CPUID AuthenticAMD-25-1-1"), record("1.000400000", "1000000.000000", "ev_a"),
           record("1.000400000", "3000000.000000", "ev_b"), record("2.001000000", "<not counted>", "ev_a"),
           record("2.001000000", "500.000000", "ev_b"),
           record("3.001000000", "2000000.000000", "ev_a"),  // the tool stopped before ev_b
       }) {
    // feed returns the blocks that this line completed, often none, so the results are gathered in
    // order.
    auto b = report.feed(line);
    blocks.insert(blocks.end(), b.begin(), b.end());
  }
  // The third interval is still waiting for ev_b, and finish has to close it. The 9.0 passed in
  // shows up nowhere below, since interval times come from the records.
  auto last = report.finish(9.0);
  blocks.insert(blocks.end(), last.begin(), last.end());

  ASSERT_EQ(blocks.size(), 3u);
  // (1000000 + 3000000) * 0.000064 is 256 MB, and divided by 1.0004 s that is 255.90; the time is
  // rounded for display, not for the division. In interval 2 the 500 counted for ev_b are not
  // reported, because a sum lacking one event would look like a true but lower rate.
  EXPECT_EQ(texts(blocks),
            "fabric_bandwidth -di: 255.90 MB/s (interval 1 of 3, 0.000 s to 1.000 s)\n"
            "  ev_a 1000000\n"
            "  ev_b 3000000\n"
            "\n"
            "fabric_bandwidth -di: not measured (interval 2 of 3, 1.000 s to 2.001 s): "
            "the counting tool reports <not counted> for ev_a\n"
            "\n"
            "fabric_bandwidth -di: not measured (interval 3 of 3, 2.001 s to 3.001 s): "
            "the counting tool gave 1 of 2 counts\n"
            "\n");
  // The row carries the unrounded value, the metric without its dash, and CRLF line ends. Blocks
  // without a value add nothing to the file.
  EXPECT_EQ(blocks[0].csv, "Time;Metric;Node;Value;Unit\r\n1.0004;di;all;255.89764094362255;MB/s\r\n");
  EXPECT_TRUE(blocks[1].csv.empty());
  EXPECT_TRUE(blocks[2].csv.empty());
  EXPECT_EQ(report.measured_blocks(), 1);
  // A line that is no record is kept as a message, so what the counting tool had to say is not
  // lost.
  EXPECT_EQ(report.messages(), std::vector<std::string>{"Using CPUID AuthenticAMD-25-1-1"});
}

TEST(FabricReport, TotalsOfADurationUseTheCountersOwnTime) {
  // 3 s of enabled time summed over 2 CPUs: 1.5 s of measuring, whatever our clock says.
  fabric::fabric_report report({"fabric_bandwidth", bandwidth_plan(), "", false, 0, 2});
  // Totals stay back even once both events have arrived; only finish yields the block.
  EXPECT_TRUE(report.feed(record("", "1000000.000000", "ev_a")).empty());
  EXPECT_TRUE(report.feed(record("", "2000000.000000", "ev_b")).empty());
  auto blocks = report.finish(7.25);
  ASSERT_EQ(blocks.size(), 1u);
  // 3000000 * 0.000064 is 192 MB, and over 1.5 s that is 128.00. Had the 7.25 s given to finish
  // been used, the rate would be far lower.
  EXPECT_EQ(blocks[0].text,
            "fabric_bandwidth -di: 128.00 MB/s (whole run, 1.500 s)\n  ev_a 1000000\n  ev_b 2000000\n\n");

  // With 0 as the number of CPUs the summed time cannot be divided, so the seconds given to finish
  // are used instead: 192 MB over 2.0 s is 96.00.
  fabric::fabric_report unknown_cpus({"fabric_bandwidth", bandwidth_plan(), "", false, 0, 0});
  unknown_cpus.feed(record("", "1000000.000000", "ev_a"));
  unknown_cpus.feed(record("", "2000000.000000", "ev_b"));
  EXPECT_EQ(unknown_cpus.finish(2.0)[0].text.substr(0, 56),
            "fabric_bandwidth -di: 96.00 MB/s (whole run, 2.000 s)\n  ");
}

TEST(FabricReport, RatioWithoutRequestsIsNotANumber) {
  fabric::metric_plan latency{"-cs0", fabric::formula::ratio, 2, "ns", {"occupancy", "requests"}};
  // An interval count of 0 means open-ended, so the headings below read "interval 1" without "of".
  fabric::fabric_report report({"fabric_latency", latency, "1", true, 0, 1});
  report.feed(record("1.0", "900.000000", "occupancy"));
  // The block arrives with the second event of its interval, so the results of the first records
  // need no look.
  auto zero = report.feed(record("1.0", "0.000000", "requests"));
  report.feed(record("2.0", "900.000000", "occupancy"));
  auto some = report.feed(record("2.0", "300.000000", "requests"));
  ASSERT_EQ(zero.size(), 1u);
  ASSERT_EQ(some.size(), 1u);
  // Dividing 900 by 0 requests must neither print inf nor pass as 0; the block names the reason
  // and has no event lines.
  EXPECT_EQ(zero[0].text,
            "fabric_latency -cs0 node 1: not measured (interval 1, 0.000 s to 1.000 s): "
            "no request was counted, so there is no average\n\n");
  // 900 / 300 * 2 is 6.00. The length of the interval plays no part in a ratio.
  EXPECT_EQ(some[0].text.substr(0, some[0].text.find('\n')),
            "fabric_latency -cs0 node 1: 6.00 ns (interval 2, 1.000 s to 2.000 s)");
  // The header comes with the first measured block, here the second interval, since the first gave
  // no value.
  EXPECT_EQ(some[0].csv, "Time;Metric;Node;Value;Unit\r\n2.0;cs0;1;6.0;ns\r\n");
}

}  // namespace
