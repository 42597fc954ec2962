// A fake host for end-to-end tests: runs a built program (from a private copy of build/dist)
// in a private mount namespace where the kernel files it reads are fixtures, and the outside
// tools it starts are fakes that log their argument vectors. Nothing of the real host is
// changed: the watchdog, the scheduler statistics and /dev/cpu are fixtures, the MSR tools
// in the dist copy are fakes, and modprobe and sudo on PATH only log (sudo then runs its
// command, so `sudo tee <fixture>` writes the fixture).
//
// Adding an end-to-end test:
//
//   #include "harness/fake_host.h"
//
//   TEST(collect_start, prints_the_topology_of_a_two_node_host) {
//     REQUIRE_FAKE_HOST();                                 // skips, with the reason, without root
//     harness::fake_host h({.cpus = 32, .threads_per_core = 2, .ccx_threads = 8, .nodes = 2});
//     h.perf_stat_output(R"({"counter-value" : "1.0", ...})");  // what perf stat replays
//     auto r = h.run({"kavel_pmustat", "collect", "-m", "ipc"});
//     EXPECT_EQ(r.status, 0);
//     EXPECT_THAT(r.output, testing::HasSubstr("logical cpus num: 32"));
//     EXPECT_EQ(r.calls(harness::dist_perf).at(0).at(1), "stat");   // argv[0] is the tool
//     EXPECT_EQ(h.read("/proc/sys/kernel/nmi_watchdog"), "0\n");     // what the program left
//   }
//
// Beyond the described host: h.file()/h.directory()/h.absent() lay more kernel files (any
// absolute path: /proc/interrupts, /sys/class/net/...), h.tool() adds a fake on PATH (bare
// name) or below the dist copy (relative path), h.real_perf() puts the system's perf back,
// run_options give a private /tmp, extra environment, a working directory, another user, a
// separate standard error, or a Ctrl+C sent to the process group once a text appears.
//
// Every run sees the host's own /run, with the lock files of both programs, shared by all runs
// of one fake_host: two runs of the same host that overlap (run() called from two threads)
// contend for the same locks, while runs of different hosts never do. What a run leaves there
// (a record of what to restore) is there for the next run of the same host.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// Why end-to-end tests cannot run here (not root, no mount namespaces), or nullopt.
std::optional<std::string> fake_host_unavailable();

#define REQUIRE_FAKE_HOST()                                                                                   \
  do {                                                                                                        \
    if (auto why_not = ::harness::fake_host_unavailable()) GTEST_SKIP() << "needs a fake host: " << *why_not; \
  } while (0)

// The counting tool below the dist copy, as named in calls().
inline constexpr const char* dist_perf = "bin/third_party/perf";

// The host a test describes. CPUs follow the SMT sibling layout: with two threads per core
// the first threads of all cores come first, then their siblings.
struct host_spec {
  std::string vendor = "KavelGenuine";
  int family = 0x19;
  int model = 0x10;
  int cpus = 32;
  int threads_per_core = 2;
  int ccx_threads = 8;  // logical CPUs sharing CPU 0's L3
  int nodes = 2;
  int sockets = 1;
  bool amd_l3 = true;          // /sys/devices/amd_l3
  bool kavel_l3 = false;       // /sys/devices/kavel_l3
  bool amd_df = true;          // /sys/devices/amd_df
  bool msr_device = true;      // /dev/cpu/<n>/msr (plain fixture files)
  std::string watchdog = "0";  // /proc/sys/kernel/nmi_watchdog, without line end
  std::string schedstats = "0";
  std::array<std::string, 4> cache_sizes{"32K", "32K", "1024K", "32768K"};
  // The whole output of the fake lscpu; empty: made from the fields above.
  std::string lscpu{};
  // Unpacked fake rdmsr/wrmsr below the dist copy; false keeps only msr-tools.zip.
  bool msr_tools_unpacked = true;
};

// One logged call: the tool as named (bare name or path below the dist copy), then its
// arguments.
struct call {
  std::string tool;
  std::vector<std::string> args;
};

struct run_result {
  std::string output;  // standard output and error merged (output only with split_stderr)
  std::string errors;  // standard error, with split_stderr
  int status = -1;     // exit status; 128 + signal when killed
  bool timed_out = false;
  // Every fake's calls, in the order they were made, from the start of the run to its end.
  // Runs that overlap share one log: each also sees the calls the other made meanwhile.
  std::vector<call> all_calls;
  // Command lines of the processes of the run's process group still there a moment after the
  // program ended: what it left running.
  std::vector<std::string> stragglers;
  // The argument vectors of one tool (item 0: the tool as named to tool(), then its
  // arguments). A fake's arguments must not hold line breaks.
  std::vector<std::vector<std::string>> calls(const std::string& tool) const;
};

struct run_options {
  // Extra "NAME=value" for the program. A PATH given here replaces the one that puts the
  // fakes first (include path_dir() to keep them).
  std::vector<std::string> env{};
  bool split_stderr = false;
  bool private_tmp = false;  // an empty /tmp of its own
  std::optional<int> uid{};  // run as this user (and group)
  std::string cwd{};
  // argv[0] exactly as given (a bare name is then looked up on PATH); otherwise a bare
  // name found in the dist copy is started by its full path.
  bool argv0_as_given = false;
  // Sends SIGINT to the program's process group once its output holds this text.
  std::string interrupt_when{};
  // Sends `signal` once the output holds this text: to the program alone, or with
  // signal_group to its whole process group, as a terminal or a closed session does.
  std::string signal_when{};
  int signal = SIGTERM;
  bool signal_group = false;
  // Sends `signal` as above this many milliseconds after the start instead, whatever the
  // output holds: for a moment that nothing announces (a first unpack).
  std::optional<int> signal_after_ms{};
  // Closes the reading end of the program's output once it holds this text, as a pager that
  // quits early does: the program's later writes fail.
  std::string close_output_when{};
  int timeout_seconds = 120;
};

class fake_host {
 public:
  explicit fake_host(host_spec spec = {});
  ~fake_host();
  fake_host(const fake_host&) = delete;
  fake_host& operator=(const fake_host&) = delete;

  const host_spec& spec() const { return spec_; }
  std::string root() const { return root_; }
  // The private copy of build/dist that stands for the tool base directory.
  std::string dist() const { return root_ + "/dist"; }

  // Fixtures laid over host paths while a program runs (replacing what is there).
  void file(const std::string& host_path, const std::string& content);
  void directory(const std::string& host_path);
  void absent(const std::string& host_path);
  // The content of a fixture file now (after a run: what the program left in it).
  std::string read(const std::string& host_path) const;

  // A fake that logs each call and then runs bash_body ("$@" are its arguments). `where` is
  // a bare name (first on PATH) or a path below the dist copy ("bin/dependency/x").
  void tool(const std::string& where, const std::string& bash_body = "");
  // A fake that logs each call and then runs the bash script tests/e2e/fixtures/<fixture>,
  // with the given shell variables set before it (values hold no single quote). The script
  // finds the host's files through those variables; "$log" is always the call log.
  void tool_script(const std::string& where, const std::string& fixture,
                   const std::vector<std::pair<std::string, std::string>>& vars = {});
  // A fake that logs, prints `output` on standard output and ends with `status`.
  void tool_output(const std::string& where, const std::string& output, int status = 0);
  // The dist copy's perf is a fake by default: "list" prints the software events, "stat"
  // prints perf_stat_output() on standard error. real_perf() puts the system's perf back.
  void perf_stat_output(const std::string& text);
  void real_perf();
  // A symbolic link named `name` first on PATH, pointing at `target` (a path below the dist
  // copy, or absolute). Returns the link's full path.
  std::string link_on_path(const std::string& name, const std::string& target);
  // The full path of the directory first on PATH during a run.
  std::string path_dir() const { return root_ + "/fakebin"; }

  // Runs argv on this host and returns when it has ended. May be called from several threads
  // at once; the fixtures must not be changed meanwhile.
  run_result run(std::vector<std::string> argv, const run_options& opts = {});

 private:
  std::string fixture_path(const std::string& host_path) const;
  void write(const std::string& path, const std::string& content, bool executable = false) const;
  void lay_host();

  host_spec spec_;
  std::string root_;
  std::vector<std::pair<std::string, std::string>> places_;  // fixture source, host path
  std::vector<std::string> absent_;
  std::mutex runs_mutex_;  // guards the two counts below and the start of the call log
  int runs_started_ = 0;
  int runs_active_ = 0;
};

// Texts a fake host is made of, exposed for tests of the parsers that read them.
std::string lscpu_text(const host_spec& spec);
std::string cpuinfo_text(const host_spec& spec);
std::string shared_cpu_list_text(const host_spec& spec);

}  // namespace harness
