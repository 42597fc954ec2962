// End to end: `collect` runs its counting children on a fake host and reports their records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness/fake_host.h"

using testing::HasSubstr;

namespace {

std::string record(const std::string& event, const std::string& value, const std::string& extra = "") {
  return "{" + extra + "\"counter-value\" : \"" + value + "\", \"unit\" : \"\", \"event\" : \"" + event +
         "\", \"event-runtime\" : 3200000000, \"pcnt-running\" : 100.00, \"metric-value\" : 0.000000, "
         "\"metric-unit\" : \"\"}\n";
}

const char* ipc_events[] = {"cpu-clock", "cpu/event=0x76/", "cpu/event=0xc0/", "cpu/event=0xc2/", "cpu/event=0xc3/"};

std::string ipc_sample(const std::string& extra = "") {
  const char* values[] = {"1000.0", "3000000000", "6000000000", "1000", "10"};
  std::string s;
  for (int i = 0; i < 5; ++i) s += record(ipc_events[i], values[i], extra);
  return s;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Lines of the output that are rows of a metric table (they start with the time).
std::vector<std::vector<std::string>> rows(const std::string& out) {
  std::vector<std::vector<std::string>> r;
  std::istringstream in(out);
  bool after_rule = false;
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) {
      after_rule = false;
    } else if (l.find_first_not_of("- ") == std::string::npos) {
      after_rule = true;
    } else if (after_rule) {
      r.push_back(words(l));
    }
  }
  return r;
}

TEST(collect_report, system_wide_ipc_is_one_row_for_the_whole_host) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32, .threads_per_core = 2});
  h.perf_stat_output(ipc_sample());
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc"});
  EXPECT_EQ(r.status, 0);
  // 3.2e9 ns at 100 % over 32 CPUs: 0.1 s per CPU.
  EXPECT_EQ(rows(r.output), (std::vector<std::vector<std::string>>{
                                {"0.10", "system", "32", "3.00", "6000", "M", "2.00", "1.00"}}))
      << r.output;
}

TEST(collect_report, interval_samples_print_one_table_each) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  std::string stream;
  for (int i = 1; i <= 3; ++i) stream += ipc_sample("\"interval\" : " + std::to_string(i) + ".000100, ");
  h.perf_stat_output(stream);
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-I", "1000", "-count", "3"});
  auto got = rows(r.output);
  ASSERT_EQ(got.size(), 3u) << r.output;
  EXPECT_EQ(got[0][0], "1.00");
  EXPECT_EQ(got[2][0], "3.00");
}

TEST(collect_report, per_socket_rows_follow_first_seen_order) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.sockets = 2});
  h.perf_stat_output(ipc_sample("\"socket\" : \"S1\", \"aggregate-number\" : 16, ") +
                     ipc_sample("\"socket\" : \"S0\", \"aggregate-number\" : 16, "));
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-A", "skt"});
  auto got = rows(r.output);
  ASSERT_EQ(got.size(), 2u) << r.output;
  EXPECT_EQ(got[0][1], "socket-S1");
  EXPECT_EQ(got[1][1], "socket-S0");
  EXPECT_EQ(got[0][2], "16");
}

TEST(collect_report, csv_file_gets_exact_bytes_with_a_header_per_sample) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 32});
  h.perf_stat_output(ipc_sample() + ipc_sample());
  harness::run_options o;
  o.cwd = h.root();
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "ipc", "-csv", "-o", h.root() + "/out.csv"}, o);
  EXPECT_EQ(r.status, 0);
  std::ifstream in(h.root() + "/out.csv", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string header = "Time;Level;logical-cpus;cpu-freq(GHz);retired-insn;IPC;branch-miss-ratio(%)\r\n";
  const std::string row = "0.1;system;32;3.0;6000000000.0;2.0;1.0\r\n";
  EXPECT_EQ(ss.str(), header + row + header + row);
}

TEST(collect_report, ctrl_c_warns_and_the_reports_still_complete) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  std::string sample;
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"})
    sample += record(e, "5");
  h.tool(harness::dist_perf,
         "case \"$1\" in\n"
         "  list) echo 'alignment-faults page-faults context-switches cpu-migrations' ;;\n"
         "  stat) trap 'cat <<EOF >&2\n" + sample + "EOF\nexit 0' INT\n"
         "        echo 'counting' >&2\n"
         "        while :; do sleep 0.05; done ;;\n"
         "esac");
  harness::run_options o;
  o.interrupt_when = "ERROR: not a counter record: counting";
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-cmd", "sleep 30"}, o);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("\nWARNING: Signal Catched! You have just type Ctrl+C!\n\n"));
  EXPECT_THAT(r.output, HasSubstr("context-switches"));
  EXPECT_TRUE(r.output.ends_with("\nCommand Output =>\n\n")) << r.output;
}

TEST(collect_report, real_perf_counts_software_events) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h;
  h.real_perf();
  auto r = h.run({"kavel_pmustat", "collect", "-q", "-m", "sw-event", "-d", "1000"});
  EXPECT_EQ(r.status, 0);
  auto got = rows(r.output);
  ASSERT_EQ(got.size(), 1u) << r.output;
  EXPECT_EQ(got[0][1], "system");
  EXPECT_GT(std::stod(got[0][4]), 0.0) << "page faults of a whole host in one second";
}

}  // namespace
