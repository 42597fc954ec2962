// run_perf_cmd with the driver's own plan: the children it starts, the reports of their
// records, and the L3 widening through the tool base directory's MSR tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kavel_pmustat/pcm_bin.h"
#include "kavel_pmustat/pcm_lib_l3.h"
#include "outside_tools/signals.h"

namespace {

using testing::HasSubstr;

// Builds one counter record as a single line of JSON. The scripts below echo it inside single
// quotes, which keep its double quotes from the shell, so neither argument may contain a single
// quote.
std::string record(const std::string& event, const std::string& value) {
  return "{\"counter-value\" : \"" + value + "\", \"unit\" : \"\", \"event\" : \"" + event +
         "\", \"event-runtime\" : 1000000000, \"pcnt-running\" : 100.00}";
}

// Lays out a private tool base directory for each test; the pid and the test name in its path keep
// parallel runs apart. The MSR tools are scripts that append their arguments to msr.log, so no
// register is touched and the calls can be checked afterwards.
struct run_perf_cmd_fixture : testing::Test {
  std::filesystem::path base;

  void SetUp() override {
    base = std::filesystem::temp_directory_path() / ("run_perf_cmd_" + std::to_string(::getpid()) + "_" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(base / "bin/third_party/msr-tools");
    std::ofstream(base / "kavel_pmustat") << "";
    std::string log = (base / "msr.log").string();
    tool("bin/third_party/msr-tools/rdmsr", "echo \"rdmsr $*\" >> " + log + "\necho 0\n");
    tool("bin/third_party/msr-tools/wrmsr", "echo \"wrmsr $*\" >> " + log + "\n");
  }
  void TearDown() override {
    std::filesystem::remove_all(base);
    outside::default_signal(SIGCHLD);
  }
  std::string tool(const std::string& rel, const std::string& body) {
    auto path = base / rel;
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // can be started.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::set<std::string> msr_calls() const {
    std::ifstream in(base / "msr.log");
    std::set<std::string> out;
    // "rdmsr " takes 6 characters, so the search from 7 starts inside the CPU argument and stops
    // at the space after it: "rdmsr -p4 ..." becomes "rdmsr -p4". The set drops repeats, and a log
    // that was never written gives an empty set.
    for (std::string l; std::getline(in, l);) out.insert(l.substr(0, l.find(' ', 7)));
    return out;
  }
};

TEST_F(run_perf_cmd_fixture, CoreAndL3ChildrenReportAndTheL3CountersAreWidenedPerCcx) {
  pmustat::pcm_bin bin({(base / "kavel_pmustat").string()});
  auto opts = pmustat::command_line_parser().parse({"collect", "-m", "ipc,l3"});
  bin.iscore = bin.isl3 = true;
  bin.setup = pmustat::reader_setup_of({.metric = "ipc,l3"});  // as planning parses -m
  bin.count_core_events = 5;
  bin.count_l3_events = 2;
  bin.num_thread = bin.count_cpus = bin.l3_count_cpus = 16;
  bin.threads_per_core = 2;
  bin.threads_per_ccx = 8;
  bin.lib.cpu_model = pmustat::second_generation_threshold;
  std::string core_body;
  // Five records, as count_core_events says. They go to standard error while the L3 script uses
  // standard output, so the run has to read both streams.
  for (const char* e : {"cpu-clock", "cpu/event=0x76/", "cpu/event=0xc0/", "cpu/event=0xc2/", "cpu/event=0xc3/"})
    core_body += "echo '" + record(e, "1000") + "' >&2\n";
  std::string core = tool("perf_core", core_body);
  // 100 over 400 gives the 25.00 expected below.
  std::string l3 = tool("perf_l3", "echo '" + record("amd_l3/event=0x1,umask=0x80/", "400") + "'\necho '" +
                                       record("amd_l3/event=0x6,umask=0x1/", "100") + "'\n");

  testing::internal::CaptureStdout();
  bin.run_perf_cmd(opts, false, {core}, {l3}, {}, {}, std::nullopt);
  // Joined before the captured output and the MSR log are read, so that the checks do not race
  // with the L3 workers.
  pmustat::join_l3_workers();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_THAT(out, HasSubstr("cpu-freq(GHz)"));
  EXPECT_THAT(out, HasSubstr("l3-cache-miss-ratio(%)"));
  EXPECT_THAT(out, HasSubstr("25.00"));
  // 16 CPUs, 2 threads per core, 8 per CCX: 8 cores, 4 per CCX, so CPUs 0 and 4.
  EXPECT_EQ(msr_calls(), (std::set<std::string>{"rdmsr -p0", "rdmsr -p4", "wrmsr -p0", "wrmsr -p4"}));
}

TEST_F(run_perf_cmd_fixture, ChildrenThatDoNotRunAreNotStarted) {
  pmustat::pcm_bin bin({(base / "kavel_pmustat").string()});
  auto opts = pmustat::command_line_parser().parse({"collect", "-m", "sw-event"});
  bin.issw = true;
  bin.setup = pmustat::reader_setup_of({.metric = "sw-event"});
  bin.count_sw_events = 4;
  bin.count_cpus = 1;
  std::string sw_body;
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"})
    sw_body += "echo '" + record(e, "7") + "'\n";
  std::string marker = (base / "core_started").string();
  testing::internal::CaptureStdout();
  // The core command is passed although iscore is not set; its script would create the marker, so
  // a missing marker shows that it was not started.
  bin.run_perf_cmd(opts, false, {tool("perf_core", ": > " + marker + "\n")}, {}, {}, {tool("perf_sw", sw_body)},
                   std::nullopt);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(msr_calls().empty());
  EXPECT_THAT(out, HasSubstr("context-switches"));
  EXPECT_THAT(out, testing::Not(HasSubstr("Command Output =>")));
}

}  // namespace
