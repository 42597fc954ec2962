/*
 * Tests the widening of L3 counter registers without touching hardware. Pure functions choose the
 * worker CPUs and parse register text, while the fixture tests run the workers against shell
 * scripts named rdmsr and wrmsr. The scripts append their arguments to one log in a per-test
 * directory, and the tests compare that log with the calls that `widened` predicts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kavel_pmustat/pcm_lib_l3.h"

namespace {

// CPU numbers count one thread per core, so the step is per_ccx / per_core and the end is threads
// / per_core: 64, 2, 8 gives step 4 below 32. An all-zero topology must give no workers.
TEST(L3Widening, OneWorkerCpuPerCcx) {
  struct Case {
    long long threads, per_core, per_ccx;
    std::vector<long long> cpus;
  } cases[] = {
      {64, 2, 8, {0, 4, 8, 12, 16, 20, 24, 28}},
      {32, 1, 4, {0, 4, 8, 12, 16, 20, 24, 28}},
      {16, 2, 16, {0}},
      {0, 0, 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pmustat::l3_worker_cpus(c.threads, c.per_core, c.per_ccx), c.cpus)
        << c.threads << " CPUs, " << c.per_core << " per core, " << c.per_ccx << " per CCX";
}

// Seventeen hex digits exceed 64 bits and must be refused, not truncated; a bare 0x has no digits
// at all.
TEST(L3Widening, ReadsRegisterValuesAsRdmsrPrintsThem) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"ff0f000000000000\n", 0xff0f000000000000ULL},
      {"  0x1234 \n", 0x1234},
      {"0", 0},
      {"", std::nullopt},
      {"rdmsr: CPU 4 cannot read MSR 0xc0010230\n", std::nullopt},
      {"0x", std::nullopt},
      {"12345678901234567", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pmustat::parse_msr_value(c.text), c.value) << "'" << c.text << "'";
}

// Fake MSR tools that log their calls. rdmsr answers with a value per CPU and fails for CPU 4.
struct msr_fixture : testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("l3_widening_" + std::to_string(::getpid()) + "_" +
                                                    testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    // The call is logged before the case runs, so a refused read still shows up in calls().
    tool("rdmsr", "echo \"rdmsr $*\" >> " + log() +
                      "\ncase \"$1\" in -p4) echo 'rdmsr: CPU 4 cannot read MSR 0xc0010230' >&2; exit 4;;\n"
                      " -p8) echo 0x1234;;\n *) echo 0;;\nesac\n");
    tool("wrmsr", "echo \"wrmsr $*\" >> " + log() + "\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string log() const { return (dir / "calls.log").string(); }
  void tool(const std::string& name, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is made executable and run.
    std::ofstream(dir / name) << "#!/bin/sh\n" << body;
    ::chmod((dir / name).c_str(), 0755);
  }
  // A set drops order and repeats, so calls of different workers may interleave in the log without
  // failing a test.
  std::set<std::string> calls() const {
    std::ifstream in(log());
    std::set<std::string> out;
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
  }
  // Even addresses 0xc0010230 to 0xc001023a are read and written back; the odd address after each
  // is written with 0.
  static std::set<std::string> widened(int cpu, const std::string& value) {
    std::set<std::string> out;
    for (int i = 0; i < 6; ++i) {
      auto reg = [](int r) {
        std::ostringstream s;
        s << "0x" << std::hex << r;
        return s.str();
      };
      std::string p = "-p" + std::to_string(cpu) + " ";
      out.insert("rdmsr " + p + reg(0xc0010230 + 2 * i));
      out.insert("wrmsr " + p + reg(0xc0010230 + 2 * i) + " " + value);
      out.insert("wrmsr " + p + reg(0xc0010230 + 2 * i + 1) + " 0");
    }
    return out;
  }
};

TEST_F(msr_fixture, EachWorkerWidensItsSixRegistersAndOneFailureSparesTheOthers) {
  testing::internal::CaptureStderr();
  pmustat::start_l3_workers(dir.string(), {0, 4, 8}, pmustat::l3_mask_before_second_generation);
  // Joining first makes the log and the captured error text complete before they are read.
  pmustat::join_l3_workers();
  std::string err = testing::internal::GetCapturedStderr();

  std::set<std::string> expected = widened(0, "0xff0f000000000000");
  auto cpu8 = widened(8, "0xff0f000000001234");  // bits already set stay set
  expected.insert(cpu8.begin(), cpu8.end());
  expected.insert("rdmsr -p4 0xc0010230");  // the worker of CPU 4 stops at its first read
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(err,
            "ERROR: cannot widen the L3 counters of CPU 4: reading 0xc0010230 gave "
            "'rdmsr: CPU 4 cannot read MSR 0xc0010230'\n");
}

// Bits 63 to 26 are 0xfffffffffc000000; OR with the 0x1234 that CPU 8 reports gives
// 0xfffffffffc001234.
TEST_F(msr_fixture, SecondGenerationSetsBits63To26) {
  EXPECT_TRUE(pmustat::widen_l3_through_cpu(dir.string(), 8, pmustat::l3_mask_second_generation));
  EXPECT_EQ(calls(), widened(8, "0xfffffffffc001234"));
}

TEST_F(msr_fixture, MissingToolsEndTheWorkerWithAnErrorLine) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pmustat::widen_l3_through_cpu((dir / "absent").string(), 0, pmustat::l3_mask_second_generation));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("CPU 0"), std::string::npos) << err;
}

}  // namespace
