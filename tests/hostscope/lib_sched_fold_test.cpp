// The folding step of the off-CPU flame graph, fed with `perf script` output.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kavel_hostscope/lib_sched.h"

namespace {

std::string fold(const std::string& text) {
  lib_sched::fold_state state;
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lib_sched::fold_script_line(state, line, out);
  return out;
}

TEST(OffCpuFolding, ScriptFixture) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/fixtures/sched/offcpu_script.txt");
  std::stringstream text;
  text << in.rdbuf();
  // sshd: 5 ms with its frames leaf first, then the task name, the period and an empty line.
  // kworker: 0.9 ms leaves nothing. java: 2.5 ms counts 2; its C++ frame is still a frame;
  // the second end line repeats the task and period. sleep: 1.999999 ms counts 1. The perf
  // message at the top looks like a sample but has no period and adds nothing.
  EXPECT_EQ(fold(text.str()),
            "__schedule\nschedule\n__libc_read\nsshd\n5\n\n"
            "__schedule\nstd::vector<int,\nmain\njava\n2\n\njava\n2\n\n"
            "__schedule\nsleep\n1\n\n");
}

TEST(OffCpuFolding, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string folded;
  } cases[] = {
      {"frames before any sample write nothing", "\tffff a (x)\n\n", ""},
      {"a frame line of two fields", "t 1/1 [0] 1.0: 3000000 e:\n\tffff sym\n\n", "sym\nt\n3\n\n"},
      {"a frame line of four fields", "t 1/1 [0] 1.0: 3000000 e:\nffff sym (a b)\n\n", "sym\nt\n3\n\n"},
      {"every line under two fields repeats the sample's end", "t 1/1 [0] 1.0: 3000000 e:\n\na\n\n",
       "t\n3\n\nt\n3\n\nt\n3\n\n"},
      {"a short sample silences the frames after it",
       "t 1/1 [0] 1.0: 3000000 e:\n\tffff a (x)\n\nu 2/2 [0] 1.0: 999 e:\n\tffff b (x)\n\n", "a\nt\n3\n\n"},
      {"blanks and tabs both separate fields", "t\t1/1  [0]\t1.0:   4000000 e:\n\tffff\tsym\t(x)\n\n", "sym\nt\n4\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.text), c.folded) << c.name;
}

}  // namespace
