// The shape of the wake-up delays: log2 buckets, percentiles from them, the histograms after
// the table, and the task table as CSV.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kavel_hostscope/lib_sched.h"

namespace {

using buckets = lib_sched::delay_buckets;

// Replays the fixture trace as the table, CSV and JSON tests need it. With 8 threads to a node and
// 2 to a core, a node has 4 cores, which fits the expected maps: CPU 3 in node 0 and CPU 5 in node
// 1. Changing these figures changes the numa-map column of each expected text.
std::vector<lib_sched::task_info> worked_example() {
  lib_sched s({"kavel_hostscope"});
  s.num_thread = 16;
  s.threads_per_core = 2;
  s.threads_per_node = 8;
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/worked_example.trace");
  // The source returns false at the end of the file, which ends the replay. The cast is needed
  // because a stream converts to bool only explicitly.
  return s.analyse_trace([&](std::string& line) { return static_cast<bool>(std::getline(in, line)); }, std::nullopt);
}

// Takes delays as pairs of milliseconds and a repeat count, so a thousand equal wake-ups fit in
// one entry. The order of the pairs does not matter, as only the counts are kept.
buckets counted(const std::vector<std::pair<double, int>>& delays_ms) {
  buckets b{};
  // Half a nanosecond is added before the cast cuts off the fraction, so a product such as 0.003 *
  // 1e6 that comes out just under 3000 still becomes 3000 ns.
  for (auto [ms, times] : delays_ms)
    for (int i = 0; i < times; ++i) lib_sched::count_delay(b, static_cast<std::int64_t>(ms * 1e6 + 0.5));
  return b;
}

// Bucket k holds 2^k to 2^(k+1) - 1 microseconds, except that bucket 0 also takes zero and
// negative delays. Rounding comes before the choice of bucket: 1,023,500 ns becomes 1024 us and
// moves to bucket 10, while 1,023,499 ns stays at 1023 us in bucket 9.
TEST(SchedDelayBuckets, EachDelayLandsInItsLog2BucketOfWholeMicrosecondsRoundedHalfUp) {
  struct bucket_case {
    std::int64_t ns;
    size_t bucket;
  } cases[] = {
      {-5, 0},
      {0, 0},
      {1'000, 0},
      {1'499, 0},  // 1.499 us is 1 us
      {1'500, 1},  // 1.5 us is 2 us: 2 -> 3
      {1'900, 1},
      {3'000, 1},
      {3'499, 1},
      {3'500, 2},  // 4 us: 4 -> 7
      {7'000, 2},
      {7'500, 3},
      {250'000, 7},  // 250 us: 128 -> 255
      {1'000'000, 9},
      {1'023'499, 9},
      {1'023'500, 10},                            // 1 ms: 512 -> 1023
      {INT64_MAX, lib_sched::kDelayBuckets - 1},  // centuries: the last bucket
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ns << " ns");
    // Zeroed for each case, so the count of 1 below can only come from this case's delay.
    buckets b{};
    lib_sched::count_delay(b, c.ns);
    EXPECT_EQ(b[c.bucket], 1u);
  }
  // A task whose only delay is 3,500 ns has its median in 4 -> 7.
  buckets one{};
  lib_sched::count_delay(one, 3'500);
  // 3,500 ns rounds to 4 us and falls in bucket 2, whose upper bound is 2^3 - 1 = 7. The result is
  // therefore above the delay that was counted.
  EXPECT_EQ(lib_sched::delay_percentile_us(one, 50), 7);
}

// The exact delays are gone once counted, so a percentile finds the bucket that holds the delay of
// that rank and gives the bucket's upper bound in microseconds.
TEST(SchedDelayBuckets, PercentilesAreTheUpperBoundOfTheirBucket) {
  // A thousand short wake-ups and a slow tail of ten.
  buckets b = counted({{0.003, 1000}, {5.0, 10}});
  EXPECT_EQ(b[1], 1000u);
  EXPECT_EQ(b[12], 10u);  // 5000 us: 4096 -> 8191
  EXPECT_EQ(lib_sched::delay_percentile_us(b, 50), 3);
  EXPECT_EQ(lib_sched::delay_percentile_us(b, 99), 3);  // the 1000th of 1010 delays
  // 99.5% of 1010 is 1004.95, so the rank is 1005, past the thousand short delays and into the
  // bucket of the ten slow ones.
  EXPECT_EQ(lib_sched::delay_percentile_us(b, 99.5), 8191);
  EXPECT_EQ(lib_sched::delay_percentile_us(b, 100), 8191);
  // Without delays there is no rank to look up, and the result is empty rather than 0, which keeps
  // it apart from a real figure.
  EXPECT_EQ(lib_sched::delay_percentile_us(buckets{}, 50), std::nullopt);
}

// A full bar is 40 characters, and the others are scaled against the largest count and cut to
// whole characters: 250 of 1000 gives 10, and 10 of 1000 gives 0.4, so no bar at all. Empty
// buckets below the largest used one keep their rows, so the scale has no gaps.
TEST(SchedDelayHistogram, BucketsUpToTheLargestWithBarsScaledToTheFullest) {
  EXPECT_EQ(lib_sched::render_delay_histogram(counted({{0.003, 1000}, {5.0, 10}, {0.02, 250}})),
            "     usecs               : count     distribution\n"
            "         0 -> 1          : 0        |                                        |\n"
            "         2 -> 3          : 1000     |****************************************|\n"
            "         4 -> 7          : 0        |                                        |\n"
            "         8 -> 15         : 0        |                                        |\n"
            "        16 -> 31         : 250      |**********                              |\n"
            "        32 -> 63         : 0        |                                        |\n"
            "        64 -> 127        : 0        |                                        |\n"
            "       128 -> 255        : 0        |                                        |\n"
            "       256 -> 511        : 0        |                                        |\n"
            "       512 -> 1023       : 0        |                                        |\n"
            "      1024 -> 2047       : 0        |                                        |\n"
            "      2048 -> 4095       : 0        |                                        |\n"
            "      4096 -> 8191       : 10       |                                        |\n");
  // With no delays there is no largest bucket, so the heading stands alone.
  EXPECT_EQ(lib_sched::render_delay_histogram(buckets{}), "     usecs               : count     distribution\n");
}

// The percentiles are bucket bounds: 250 us gives 255 us, shown as 0.26 ms, and 1000 us gives 1023
// us, shown as 1.02. So p99 can exceed the max delay of 1.00, which is exact. The average divides
// the delay by the switches, not by the number of delays: 1.25 / 1, though server had two.
TEST(SchedDelayHistogram, WorkedExampleTableWithPercentilesAndHistograms) {
  auto tasks = worked_example();
  EXPECT_EQ(lib_sched::render_process_table(tasks, true),
            "pid/tid  command    on-cpu  off-cpu  max off-cpu  switch  delay  max delay  avg-delay  p50 delay  "
            "p99 delay  migration  cpu-map  numa-map\n"
            "-------  ---------  ------  -------  -----------  ------  -----  ---------  ---------  ---------  "
            "---------  ---------  -------  --------\n"
            "302/302  server       4.00    17.00        16.75       1   1.25       1.00       1.25       0.26  "
            "     1.02          1  3->5     0->1\n"
            "0/0      swapper/3    0.00     4.00         4.00       1   0.00       0.00       0.00       0.00  "
            "     0.00          0\n"
            "0/0      swapper/5    0.00     0.00         0.00       1   0.00       0.00       0.00       0.00  "
            "     0.00          0\n");
  // The two delays of server: 250 us and 1000 us.
  const std::string server_buckets =
      "     usecs               : count     distribution\n"
      "         0 -> 1          : 0        |                                        |\n"
      "         2 -> 3          : 0        |                                        |\n"
      "         4 -> 7          : 0        |                                        |\n"
      "         8 -> 15         : 0        |                                        |\n"
      "        16 -> 31         : 0        |                                        |\n"
      "        32 -> 63         : 0        |                                        |\n"
      "        64 -> 127        : 0        |                                        |\n"
      "       128 -> 255        : 1        |****************************************|\n"
      "       256 -> 511        : 0        |                                        |\n"
      "       512 -> 1023       : 1        |****************************************|\n";
  // Without the per-task flag there is one untitled histogram for all tasks. It equals server's
  // here because the idle tasks add no delays.
  EXPECT_EQ(lib_sched::render_delay_histograms(tasks, false), "\n" + server_buckets);
  // One per task: the idle tasks had no wake-up delay and get none.
  EXPECT_EQ(lib_sched::render_delay_histograms(tasks, true), "\n302/302 server\n" + server_buckets);
}

// Unlike the table, the CSV does not pad or round to two places: 4.00 becomes 4.0 and 16.75 stays.
// Lines end in CR LF, and a task without a path has empty map fields.
TEST(SchedCsv, WorkedExampleAsCsvWithAndWithoutPercentiles) {
  auto tasks = worked_example();
  EXPECT_EQ(lib_sched::render_process_csv(tasks, false),
            "pid/tid;command;on-cpu;off-cpu;max off-cpu;switch;delay;max delay;avg-delay;migration;cpu-map;numa-map\r\n"
            "302/302;server;4.0;17.0;16.75;1;1.25;1.0;1.25;1;3->5;0->1\r\n"
            "0/0;swapper/3;0.0;4.0;4.0;1;0.0;0.0;0.0;0;;\r\n"
            "0/0;swapper/5;0.0;0.0;0.0;1;0.0;0.0;0.0;0;;\r\n");
  // A long CPU path stays on one line, and a name with the separator is quoted.
  lib_sched::task_info t;
  t.pid_tid = "7/7";
  t.comm = "a;b";
  // The migration column comes from its own field, so it stays 0 here although the path has ten
  // steps.
  t.cpu_map = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  t.numa_map = {0, 1, 0, 1};
  t.switches = 2;
  // The total and the histogram are separate fields, so both are set, to agree: 1 ms + 2 ms = 3
  // ms. The average is then 3.0 / 2 switches = 1.5. The max delay is left alone and prints as 0.0.
  t.delay = 3'000'000;
  lib_sched::count_delay(t.delay_hist, 1'000'000);
  lib_sched::count_delay(t.delay_hist, 2'000'000);
  EXPECT_EQ(lib_sched::render_process_csv({t}, true),
            "pid/tid;command;on-cpu;off-cpu;max off-cpu;switch;delay;max delay;avg-delay;p50 delay;p99 delay;"
            "migration;cpu-map;numa-map\r\n"
            "7/7;\"a;b\";0.0;0.0;0.0;2;3.0;0.0;1.5;1.023;2.047;0;0->1->2->3->4->5->6->7->8->9->10;0->1->0->1\r\n");
}

// Each task is one object on its own line and repeats the host and timestamp, so a line can be
// read without the others. Whole numbers drop their decimals, and an empty path is an empty array,
// not a missing key.
TEST(SchedJson, TheWorkedExampleCarriesTheCsvsValuesWithTheMapsAsNumbers) {
  auto tasks = worked_example();
  EXPECT_EQ(
      lib_sched::render_process_json(tasks, false, "h", 1700000000.5),
      R"({"host":"h","timestamp":1700000000.5,"pid_tid":"302/302","command":"server","on_cpu":4,"off_cpu":17,"max_off_cpu":16.75,"switch":1,)"
      R"("delay":1.25,"max_delay":1,"avg_delay":1.25,"migration":1,"cpu_map":[3,5],"numa_map":[0,1]})"
      "\n"
      R"({"host":"h","timestamp":1700000000.5,"pid_tid":"0/0","command":"swapper/3","on_cpu":0,"off_cpu":4,"max_off_cpu":4,"switch":1,)"
      R"("delay":0,"max_delay":0,"avg_delay":0,"migration":0,"cpu_map":[],"numa_map":[]})"
      "\n"
      R"({"host":"h","timestamp":1700000000.5,"pid_tid":"0/0","command":"swapper/5","on_cpu":0,"off_cpu":0,"max_off_cpu":0,"switch":1,)"
      R"("delay":0,"max_delay":0,"avg_delay":0,"migration":0,"cpu_map":[],"numa_map":[]})"
      "\n");
  // With percentiles, the two columns sit where the table has them, by name; a CPU path of
  // many steps is as long an array.
  lib_sched::task_info t;
  t.pid_tid = "7/7";
  t.comm = "a";
  t.cpu_map = {0, 11, 0, 127};
  t.numa_map = {0, 1, 0, 3};
  t.switches = 2;
  t.migrations = 3;
  t.delay = 3'000'000;
  lib_sched::count_delay(t.delay_hist, 1'000'000);
  lib_sched::count_delay(t.delay_hist, 2'000'000);
  std::string json = lib_sched::render_process_json({t}, true, "h", 1700000000.5);
  // The expected text stops at the opening bracket of the histogram, so its entries are not
  // compared here. That key appears with percentiles; the lines expected above, without them, do
  // not have it.
  EXPECT_THAT(json, testing::HasSubstr(R"("avg_delay":1.5,"p50_delay":1.023,"p99_delay":2.047,"migration":3,)"
                                       R"("cpu_map":[0,11,0,127],"numa_map":[0,1,0,3],"delay_histogram":[)"));
  EXPECT_THAT(lib_sched::render_process_table({t}, true), testing::HasSubstr("0->11->0->127"));
}

}  // namespace
