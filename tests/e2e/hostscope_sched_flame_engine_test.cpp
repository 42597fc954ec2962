// `kavel_hostscope sched -flame` through the kernel engine on this machine: the off-CPU time of
// threads of known sleeps against the graph's, the names of their frames, the graph drawn on a
// kernel without scheduler statistics, Ctrl+C, and the fallback where bpf() is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "harness/fake_host.h"
#include "harness/svg_render.h"
#include "harness/test_files.h"
#include "outside_tools/child_process.h"

using harness::slurp;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string flamegraph = "bin/third_party/flamegraph.pl";
const std::string refusal =
    "ERROR: Do not support off-cpu flamegraph on this platform. Please use kernel version higher than 4.7, "
    "and make sure CONFIG_SCHEDSTATS is enabled";

// The dist copy's flamegraph.pl keeps the folded text it is given in `folded` and draws with
// the real script, so that a test can read both the stacks and the picture.
void keep_folded_text(harness::fake_host& h, const std::string& folded) {
  const std::string real = h.root() + "/real-flamegraph.pl";
  std::filesystem::copy_file(h.dist() + "/" + flamegraph, real, std::filesystem::copy_options::overwrite_existing);
  h.tool(flamegraph, "tee '" + folded + "' | perl '" + real + "' \"$@\"");
}

struct folded_line {
  std::vector<std::string> frames;  // the thread's name first
  long long ms = 0;
};

std::vector<folded_line> folded_lines(const std::string& text) {
  std::vector<folded_line> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto blank = line.rfind(' ');
    if (blank == std::string::npos) {
      ADD_FAILURE() << "no count: " << line;
      continue;
    }
    folded_line f;
    f.ms = std::stoll(line.substr(blank + 1));
    std::istringstream frames(line.substr(0, blank));
    for (std::string frame; std::getline(frames, frame, ';');) f.frames.push_back(frame);
    lines.push_back(std::move(f));
  }
  return lines;
}

TEST(sched_flame_engine, ten_threads_sleeping_five_seconds_give_fifty_seconds_under_their_own_frames) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  const std::string folded = h.root() + "/folded.txt", svg = h.root() + "/graph.svg";
  keep_folded_text(h, folded);
  harness::run_result r;
  std::thread run([&] {
    r = h.run({"kavel_hostscope", "sched", "-flame", "-engine", "bpf", "-d", "9", "-o", h.root() + "/graph"},
              {.cwd = h.root()});
  });
  // The engine is attached well before the threads start, and they end well before it does.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int threads = 10;
  auto started = std::chrono::steady_clock::now();
  auto sleepers = outside::child_process::start({SLEEPING_THREADS, std::to_string(threads), "100000", "5"});
  ASSERT_EQ(sleepers.wait(), 0);
  double lived_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  run.join();
  ASSERT_EQ(r.status, 0) << r.output;

  long long total = 0;
  bool loop_frame = true, sleep_frame = true;
  for (const auto& line : folded_lines(slurp(folded))) {
    if (line.frames.at(0) != "offcpu_sleeper") continue;
    total += line.ms;
    // Lines of a few ms are the threads' start and end, which wait elsewhere.
    if (line.ms < 100) continue;
    auto has = [&](const char* part) {
      for (const auto& f : line.frames)
        if (f.find(part) != std::string::npos) return true;
      return false;
    };
    loop_frame = loop_frame && has("offcpu_test_sleep_loop");
    sleep_frame = sleep_frame && has("nanosleep");
  }
  EXPECT_NEAR(static_cast<double>(total), 50000.0, 2500.0) << slurp(folded);
  EXPECT_LE(static_cast<double>(total), threads * lived_ms) << "a thread cannot wait longer than it lives";
  // A stack whose bucket in the stack map already holds another one is lost for the run; on a
  // host as busy as a parallel test run that befalls one stack in a few, and the run says so.
  bool stacks_lost = r.output.find(" stacks (no room for them in its stack maps)") != std::string::npos;
  EXPECT_TRUE(loop_frame || stacks_lost) << "the sleeping function names its frame:\n" << slurp(folded);
  EXPECT_TRUE(sleep_frame || stacks_lost) << "the sleep names its frame:\n" << slurp(folded);

  EXPECT_EQ(r.calls(flamegraph),
            (std::vector<std::vector<std::string>>{
                {flamegraph, "--countname=ms", "--title=Off-CPU Time Flame Graph", "--colors=io"}}));
  EXPECT_TRUE(r.calls(harness::dist_perf).empty()) << "nothing is recorded";
  if (!stacks_lost) {
    EXPECT_THAT(slurp(svg), HasSubstr("offcpu_test_sleep_loop"));
  }
  EXPECT_TRUE(harness::renders_cleanly(harness::render_svg(svg)));
}

TEST(sched_flame_engine, a_kernel_without_scheduler_statistics_still_gets_its_graph_and_ctrl_c_ends_the_run_early) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  h.real_perf();
  std::filesystem::create_directories(h.root() + "/scratch");
  // The default engine, as a user gets it.
  auto r = h.run({"kavel_hostscope", "sched", "-flame", "-d", "2"},
                 {.env = {"KAVEL_SCHED_ENGINE="}, .cwd = h.root() + "/scratch"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, Not(HasSubstr("ERROR")));
  const std::string svg = h.root() + "/scratch/offcpu.svg";
  EXPECT_THAT(slurp(svg), HasSubstr("Off-CPU Time Flame Graph"));
  EXPECT_THAT(slurp(svg), HasSubstr("schedule")) << "kernel frames are named";
  EXPECT_TRUE(harness::renders_cleanly(harness::render_svg(svg)));

  std::filesystem::remove(svg);
  auto started = std::chrono::steady_clock::now();
  auto stopped = h.run({"kavel_hostscope", "sched", "-flame", "-d", "60"}, {.env = {"KAVEL_SCHED_ENGINE="},
                                                                            .cwd = h.root() + "/scratch",
                                                                            .signal = SIGINT,
                                                                            .signal_group = true,
                                                                            .signal_after_ms = 2000});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_THAT(stopped.output, HasSubstr("WARNING: Signal Catched!"));
  EXPECT_THAT(slurp(svg), HasSubstr("schedule")) << "the graph of what was counted is drawn";
}

TEST(sched_flame_engine, where_bpf_is_refused_the_default_falls_back_to_the_recordings_refusal_and_bpf_fails) {
  REQUIRE_FAKE_HOST();
  harness::fake_host h({.cpus = 2, .threads_per_core = 1, .ccx_threads = 2, .nodes = 1});
  h.real_perf();
  harness::run_options o{.env = {"KAVEL_SCHED_ENGINE="}, .private_tmp = true, .cwd = h.root()};
  // The run's /tmp is its own: a copy of the launcher lies in the fake host's own directory.
  const std::string without_bpf = h.root() + "/without_bpf";
  std::filesystem::copy_file(WITHOUT_BPF, without_bpf, std::filesystem::copy_options::overwrite_existing);

  auto fallback = h.run({without_bpf, h.dist() + "/kavel_hostscope", "sched", "-flame", "-d", "1"}, o);
  EXPECT_EQ(fallback.status, 1) << fallback.output;
  const std::string warning = "WARNING: the kernel engine cannot run (";
  auto at = fallback.output.find(warning);
  ASSERT_NE(at, std::string::npos) << fallback.output;
  EXPECT_EQ(at, fallback.output.rfind(warning)) << "said once";
  EXPECT_THAT(fallback.output, HasSubstr("Operation not permitted"));
  EXPECT_THAT(fallback.output, HasSubstr(refusal)) << "the recording path's own words on this kernel";
  EXPECT_GT(fallback.output.find(refusal), at);

  auto forced = h.run({without_bpf, h.dist() + "/kavel_hostscope", "sched", "-flame", "-d", "1", "-engine", "bpf"}, o);
  EXPECT_EQ(forced.status, 1) << forced.output;
  EXPECT_THAT(forced.output, testing::StartsWith("ERROR: The kernel engine cannot run: "));
  EXPECT_THAT(forced.output, HasSubstr("Operation not permitted"));
  EXPECT_EQ(forced.output.find("ERROR"), forced.output.rfind("ERROR")) << "one ERROR line";
  EXPECT_THAT(forced.output, Not(HasSubstr("WARNING")));
  EXPECT_FALSE(std::filesystem::exists(h.root() + "/offcpu.svg"));
}

}  // namespace
