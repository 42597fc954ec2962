// process -syscall counted in the kernel: the same calls and errors as strace counts for the
// same program, every thread of a watched process, the command's first calls, and the fallback
// to strace where bpf() is refused. The program runs from a private tool directory with the
// real tools unpacked from sys_tools.zip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/test_files.h"
#include "outside_tools/child_process.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

namespace {

struct counted {
  unsigned long calls = 0, errors = 0;
  bool operator==(const counted&) const = default;
};

// The rows of the summary that follows `from` in `text`, by system call, up to its total line.
std::map<std::string, counted> summary_rows(const std::string& text, const std::string& from) {
  std::map<std::string, counted> rows;
  auto at = text.find(from);
  if (at == std::string::npos) return rows;
  std::istringstream in(text.substr(at));
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("------")) {
      if (inside) break;
      inside = true;
      continue;
    }
    if (!inside) continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() == 5) rows[f[4]] = {std::stoul(f[3]), 0};
    if (f.size() == 6) rows[f[5]] = {std::stoul(f[3]), std::stoul(f[4])};
  }
  return rows;
}

class private_tools {
 public:
  private_tools() {
    char tmpl[] = "/tmp/syscall_summary_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "bin/third_party");
    fs::copy_file(fs::path(DIST_DIR) / "kavel_hostscope", root_ / "kavel_hostscope");
    fs::copy_file(fs::path(DIST_DIR) / "bin/third_party/sys_tools.zip", root_ / "bin/third_party/sys_tools.zip");
  }
  ~private_tools() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  std::string program() const { return (root_ / "kavel_hostscope").string(); }

  struct result {
    std::string out;
    int status;
  };
  result run(std::vector<std::string> argv, std::vector<std::string> env = {}) const {
    outside::spawn_options o;
    o.in = outside::stream_mode::null;
    o.env = std::move(env);
    auto c = outside::run_capture(argv, o);
    return {c.output, c.status.value_or(-1)};
  }
  std::vector<std::string> process(const std::vector<std::string>& args) const {
    std::vector<std::string> v{program(), "process"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }

 private:
  fs::path root_;
};

class SyscallSummary : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program refuses to run otherwise";
  }
};

const std::string kLog = "Syscall Log=>";
// A sanitizer build's leak check stops the program's threads with ptrace at its exit, which a
// traced program cannot allow; it is left out of both runs, so both count the same calls.
const std::vector<std::string> kUntraceableChecks{"ASAN_OPTIONS=detect_leaks=0"};
const std::string kFallback = "WARNING: the kernel engine cannot run (";

TEST_F(SyscallSummary, CountsOfACommandEqualStraceFollowingItFromItsStart) {
  private_tools dir;
  auto kernel = dir.run(dir.process({"-syscall", "-cmd", COUNTED_CALLS, "-I", "1", "-count", "1"}), kUntraceableChecks);
  ASSERT_EQ(kernel.status, 0) << kernel.out;
  EXPECT_THAT(kernel.out, Not(HasSubstr("WARNING"))) << kernel.out;
  EXPECT_THAT(kernel.out, HasSubstr(kLog + "\n\n% time     seconds  usecs/call     calls    errors syscall\n"
                                           "------ ----------- ----------- --------- --------- ----------------\n"));
  // The tracer the program ships, unpacked by the run above, starting the same program itself.
  auto traced = dir.run({(dir.root() / "bin/third_party/sys_tools/strace").string(), "-c", "-f", COUNTED_CALLS},
                        kUntraceableChecks);
  ASSERT_EQ(traced.status, 0) << traced.out;

  auto in_kernel = summary_rows(kernel.out, kLog);
  auto by_tracer = summary_rows(traced.out, "% time");
  struct want {
    const char* name;
    counted exactly;  // 0 calls: only equal to the tracer's
  };
  for (const want& w :
       {want{"getppid", {1000, 0}}, want{"clock_nanosleep", {3, 0}}, want{"openat", {0, 0}}, want{"execve", {1, 0}}}) {
    ASSERT_TRUE(in_kernel.contains(w.name)) << w.name << " missing:\n" << kernel.out;
    EXPECT_EQ(in_kernel[w.name], by_tracer[w.name]) << w.name << "\n" << kernel.out << traced.out;
    if (w.exactly.calls > 0) {
      EXPECT_EQ(in_kernel[w.name], w.exactly) << w.name;
    }
  }
  // The ten failing opens, and whatever the loader tries and misses, the same for both.
  EXPECT_GE(in_kernel["openat"].errors, 10u);
  EXPECT_EQ(in_kernel["openat"].errors, by_tracer["openat"].errors);
  // What the program does in the child before the command's execve (resetting every signal's
  // handler, some hundred calls) is not the command's.
  EXPECT_EQ(in_kernel["rt_sigaction"], by_tracer["rt_sigaction"]) << kernel.out;
}

TEST_F(SyscallSummary, EveryThreadOfAWatchedProcessIsCounted) {
  private_tools dir;
  fs::path go = dir.root() / "go";
  outside::spawn_options quiet;
  quiet.out = outside::stream_mode::null;
  auto workload = outside::child_process::start({COUNTED_CALLS, go.string()}, quiet);
  outside::spawn_options o;
  o.in = outside::stream_mode::null;
  auto run = outside::child_process::start(
      dir.process({"-syscall", "-p", std::to_string(workload.pid()), "-I", "1", "-count", "3"}), o);
  // The calls begin, in a thread started only then, once the counter has long been attached.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  harness::write_file(go, "");
  EXPECT_EQ(workload.wait(), 0);
  std::string out;
  for (std::string line; run.read_line(line);) out += line + "\n";
  EXPECT_EQ(run.wait(), 0) << out;
  auto rows = summary_rows(out, kLog);
  EXPECT_EQ(rows["getppid"], (counted{1000, 0})) << out;
  EXPECT_EQ(rows["clock_nanosleep"], (counted{3, 0})) << out;
  EXPECT_EQ(rows["openat"], (counted{10, 10})) << out;
}

TEST_F(SyscallSummary, WhereBpfIsRefusedStraceCountsAfterOneWarningAndAForcedEngineFails) {
  private_tools dir;
  // Busy enough that the tracer, attached once the command runs, has calls to count.
  fs::path busy = dir.root() / "busy.sh";
  harness::write_file(busy, "while :; do sleep 0.1; done\n");
  auto fallback = dir.run(
      [&] {
        auto v = dir.process({"-syscall", "-cmd", "/bin/sh " + busy.string(), "-I", "1", "-count", "1"});
        v.insert(v.begin(), WITHOUT_BPF);
        return v;
      }(),
      {"KAVEL_PROCESS_ENGINE="});
  EXPECT_EQ(fallback.status, 0) << fallback.out;
  auto at = fallback.out.find(kFallback);
  ASSERT_NE(at, std::string::npos) << fallback.out;
  EXPECT_EQ(at, fallback.out.rfind(kFallback)) << "said once";
  EXPECT_THAT(fallback.out, HasSubstr("Operation not permitted"));
  EXPECT_THAT(fallback.out, HasSubstr("counting system calls with strace instead"));
  EXPECT_THAT(fallback.out.substr(at), HasSubstr(kLog + "\n\n% time")) << "the tracer's summary";

  auto forced = dir.run([&] {
    auto v = dir.process({"-syscall", "-engine", "bpf", "-cmd", "sleep 3", "-I", "1", "-count", "1"});
    v.insert(v.begin(), WITHOUT_BPF);
    return v;
  }());
  EXPECT_EQ(forced.status, 1) << forced.out;
  EXPECT_THAT(forced.out, testing::StartsWith("ERROR: The kernel engine cannot run: ")) << forced.out;
  EXPECT_THAT(forced.out, HasSubstr("Operation not permitted"));
  EXPECT_THAT(forced.out, Not(HasSubstr(kLog)));
}

TEST_F(SyscallSummary, EngineChoicesThatCannotBeTakenAreUsageErrors) {
  private_tools dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {"an engine of another kind",
       {"-syscall", "-engine", "perf", "-cmd", "true"},
       "-engine takes bpf or strace, not perf."},
      {"an engine without -syscall", {"-engine", "strace", "-cmd", "true"}, "it must be used with -syscall."},
  };
  for (const auto& c : cases) {
    auto r = dir.run(dir.process(c.args));
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.said)) << c.name;
    EXPECT_THAT(r.out, Not(HasSubstr(kLog))) << c.name;
  }
}

}  // namespace
