// The values the topology block is made of, read from literal tool output and kernel files.
#include <gtest/gtest.h>

#include <stdexcept>

#include "harness/fake_host.h"
#include "harness/host_root_dir.h"
#include "kavel_pmustat/pcm_lib.h"

using pmustat::count_cpu_list;
using pmustat::count_processor_lines;
using pmustat::lscpu_value;

namespace {

// Holds near misses on purpose: "Model name:" beside "Model:", and "NUMA node0 CPU(s):" beside
// "NUMA node(s):", so a label matched too loosely would pick up the wrong line.
const std::string lscpu_sample =
    "Architecture:            x86_64\n"
    "Vendor ID:               KavelGenuine\n"
    "Model name:              Kavel Server Processor 9654\n"
    "CPU family:              25\n"
    "Model:                   17\n"
    "Thread(s) per core:      2\n"
    "Socket(s):               2\n"
    "NUMA node(s):            8\n"
    "NUMA node0 CPU(s):       0-11,192-203\n";

}  // namespace

TEST(lscpu_value, takes_the_text_after_the_last_blank_of_the_selected_lines) {
  struct case_ {
    std::string output, label;
    // False demands that the line begin with the label; true accepts the label at any place in the
    // line. When several lines are selected, the last one supplies the value, and no selected line
    // gives an empty string.
    bool anywhere;
    std::string value;
  } cases[] = {
      {lscpu_sample, "Vendor ID", false, "KavelGenuine"},
      {lscpu_sample, "CPU family", true, "25"},
      {lscpu_sample, "Model:", true, "17"},  // "Model name:" is not selected
      {lscpu_sample, "Thread(s) per core", false, "2"},
      {lscpu_sample, "NUMA node(s)", false, "8"},  // "NUMA node0 CPU(s)" is not selected
      {lscpu_sample, "Socket(s)", true, "2"},
      {"Model:    1\nBIOS Model: 7\nModel:    9\n", "Model:", true, "9"},  // the last line counts
      {"  Socket(s):  4\n", "Socket(s)", false, ""},                       // "beginning with" is literal
      {"  Socket(s):  4\n", "Socket(s)", true, "4"},
      {lscpu_sample, "Stepping", false, ""},
      {"Vendor ID:KavelGenuine\n", "Vendor ID", false, "ID:KavelGenuine"},
  };
  // The value is what follows the last blank, not what follows the colon. In "Vendor
  // ID:KavelGenuine" the last blank stands before "ID", so the result is "ID:KavelGenuine".
  for (const auto& c : cases)
    EXPECT_EQ(lscpu_value(c.output, c.label, c.anywhere), c.value) << "label '" << c.label << "' in: " << c.output;
}

TEST(count_cpu_list, adds_the_width_of_every_item) {
  struct case_ {
    const char* list;
    long long count;
  } cases[] = {{"0-7", 8}, {"0-3,64-67", 8}, {"5", 1}, {"0-7\n", 8}, {"0,2,4-5", 4}, {"0-0", 1}};
  // A range counts both of its ends: "0-3,64-67" is 4 + 4 = 8 and "0-0" is 1. A trailing line
  // feed, as in kernel files, is accepted.
  for (const auto& c : cases) EXPECT_EQ(count_cpu_list(c.list), c.count) << "list '" << c.list << "'";
  // An empty list, a missing number and an empty item between commas are errors and do not count
  // as 0.
  for (const char* bad : {"", "a-b", "0-", "0-3,,4"})
    EXPECT_THROW(count_cpu_list(bad), std::invalid_argument) << "list '" << bad << "'";
}

TEST(count_cpu_list, never_overflows_and_never_exceeds_the_host) {
  struct case_ {
    const char* list;
    // 0 means no limit but that of long long; another value caps the total, so "0-63" on 32 CPUs
    // gives 32.
    long long host_cpus;
    long long count;
  } cases[] = {
      {"0-9223372036854775807", 0, 9223372036854775807LL},
      {"0-9223372036854775807", 32, 32},
      {"0-4611686018427387904,0-4611686018427387904", 0, 9223372036854775807LL},
      {"0-4611686018427387904,0-4611686018427387904", 128, 128},
      {"9223372036854775807", 16, 1},
      {"0-3,16-19", 32, 8},
      {"0-63", 32, 32},
      {"7-3", 32, 0},
      {"0-3,9-8", 32, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(count_cpu_list(c.list, c.host_cpus), c.count) << "list '" << c.list << "' on " << c.host_cpus;
}

TEST(count_processor_lines, counts_lines_naming_a_processor) {
  harness::host_spec spec;
  spec.cpus = 24;
  EXPECT_EQ(count_processor_lines(harness::cpuinfo_text(spec)), 24);
  // Lower case anywhere in the line; the capitalised word of a model name does not count.
  EXPECT_EQ(count_processor_lines("processor : 0\nmodel name : Kavel Processor\nx processor y\n"), 2);
  EXPECT_EQ(count_processor_lines(""), 0);
}

TEST(topology_counts, fake_host_lists_match_the_described_host) {
  struct case_ {
    int cpus, threads_per_core, ccx_threads;
    const char* shared;
  } cases[] = {{32, 2, 8, "0-3,16-19\n"}, {16, 1, 4, "0-3\n"}, {128, 2, 16, "0-7,64-71\n"}};
  // 32 CPUs with 2 threads per core are 16 cores, and 8 threads per CCX are 4 of them: CPUs 0-3
  // and their siblings, 16 higher, 16-19. With one thread per core there is no second range. For
  // 128 CPUs the siblings start at 64.
  for (const auto& c : cases) {
    harness::host_spec s;
    s.cpus = c.cpus;
    s.threads_per_core = c.threads_per_core;
    s.ccx_threads = c.ccx_threads;
    EXPECT_EQ(harness::shared_cpu_list_text(s), c.shared);
    EXPECT_EQ(count_cpu_list(harness::shared_cpu_list_text(s)), c.ccx_threads);
  }
}

TEST(cache_sizes, are_read_below_the_host_root_and_a_failure_names_the_kernel_file) {
  const std::string cache = "/sys/devices/system/cpu/cpu0/cache";
  struct case_ {
    const char* name;
    // A nullptr leaves out the file of that index, so the third line still prints and the last one
    // carries the error in place of a size.
    std::vector<const char*> sizes;  // index0, index1, ...; nullptr: no such file
    std::string printed;
  } cases[] = {
      {"all four levels",
       {"32K\n", "32K\n", "1024K\n", "32768K\n"},
       "L1 Data Cache Size: 32K\nL1 Instruction Cache Size: 32K\nL2 Cache Size per instance: 1024K\n"
       "L3 Cache Size per instance: 32768K\n"},
      {"no L3 entry",
       {"48K\n", "32K\n", "1024K\n", nullptr},
       "L1 Data Cache Size: 48K\nL1 Instruction Cache Size: 32K\nL2 Cache Size per instance: 1024K\n"
       "L3 Cache Size per instance: [Errno 2] No such file or directory: "
       "'/sys/devices/system/cpu/cpu0/cache/index3/size'\n"},
  };
  for (const auto& c : cases) {
    // Made anew for each case and before the lib, so files of one case cannot show up in the next.
    harness::host_root_dir root;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      if (c.sizes[i]) root.file(cache + "/index" + std::to_string(i) + "/size", c.sizes[i]);
    pmustat::pcm_lib lib({"/nonexistent/kavel_pmustat"});
    testing::internal::CaptureStdout();
    lib.print_cache_size(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
  }
}

TEST(performance_units, are_looked_up_below_the_host_root_by_default) {
  struct case_ {
    const char* name;
    std::vector<const char*> units;  // directories below /sys/devices
    std::string l3_unit, df_unit;
  } cases[] = {
      {"both units of the first naming", {"amd_l3", "amd_df"}, "amd_l3", "amd_df"},
      {"the second naming", {"kavel_l3"}, "kavel_l3", "kavel_df"},
      {"no units", {}, "", "kavel_df"},
  };
  for (const auto& c : cases) {
    harness::host_root_dir root;
    // Present even in the case without units, so a directory for another kind of unit must not be
    // taken for an L3 or data fabric one.
    root.file("/sys/devices/cpu/type", "4\n");
    for (const char* unit : c.units) root.file(std::string("/sys/devices/") + unit + "/type", "11\n");
    // Built after the files are in place, because l3_unit is read directly as a member once the
    // lib exists.
    pmustat::pcm_lib lib({"/nonexistent/kavel_pmustat"});
    EXPECT_EQ(lib.l3_unit, c.l3_unit) << c.name;
    // The two differ when nothing is found: l3_unit stays empty, while df_unit() falls back to
    // "kavel_df" even though no such directory exists.
    EXPECT_EQ(lib.df_unit(), c.df_unit) << c.name;
  }
}
