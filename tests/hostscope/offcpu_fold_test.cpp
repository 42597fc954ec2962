// The folded text of the kernel engine's off-CPU stacks, as flamegraph.pl reads it.
#include "kavel_hostscope/offcpu_fold.h"

#include <gtest/gtest.h>

namespace {

using stack = offcpu_fold::stack;
// Stack times are in nanoseconds, so 7 * ms is printed as 7.
constexpr std::uint64_t ms = 1000000;

// Times of equal stacks are summed first and cut to whole milliseconds after: 600000 + 600000
// gives 1, where cutting each one first would give 0 and lose the line. In the same way 1999999
// gives 1 and 999999 gives no line.
TEST(OffCpuStackFolding, LinesFromTheRootInwardWithTheirTimesInWholeMilliseconds) {
  struct Case {
    const char* name;
    // Each stack holds the thread name, the user frames, the kernel frames and the time. Both
    // frame lists start at the innermost frame, so folding reverses each of them. Tracing frames
    // are dropped only from the start of the kernel list: the first other frame, such as
    // __schedule, ends the dropping.
    std::vector<stack> stacks;
    // One line for each distinct stack, every one closed by a line end, the last included.
    std::string folded;
  } cases[] = {
      {"thread name, then user frames outermost first, then kernel frames outermost first",
       {{"app", {"sleep_once", "loop", "main"}, {"schedule", "do_nanosleep", "entry_SYSCALL_64"}, 7 * ms}},
       "app;main;loop;sleep_once;entry_SYSCALL_64;do_nanosleep;schedule 7\n"},
      {"stacks that read the same add up before they are truncated",
       {{"app", {"f"}, {"k"}, 600000}, {"app", {"f"}, {"k"}, 600000}},
       "app;f;k 1\n"},
      {"a line under 1 ms is left out, as a short sample is",
       {{"app", {"f"}, {"k"}, 999999}, {"app", {"g"}, {"k"}, 1999999}},
       "app;g;k 1\n"},
      {"lines in byte order, whatever order the stacks came in",
       {{"b", {}, {"k"}, ms}, {"a", {"z"}, {}, ms}, {"a", {"y"}, {}, 2 * ms}},
       "a;y 2\na;z 1\nb;k 1\n"},
      {"the tracing machinery's innermost kernel frames are the program's, not the task's",
       {{"app",
         {},
         {"bpf_prog_1a2b_on_switch", "bpf_trace_run4", "__traceiter_sched_switch", "__schedule", "schedule"},
         3 * ms}},
       "app;schedule;__schedule 3\n"},
      {"a machinery-like name further out is the task's own frame",
       {{"app", {}, {"schedule", "bpf_prog_load", "__sys_bpf"}, 3 * ms}},
       "app;__sys_bpf;bpf_prog_load;schedule 3\n"},
      {"a stack lost in the kernel leaves the thread's name alone", {{"app", {}, {}, 4 * ms}}, "app 4\n"},
      {"a semicolon in a name would split the frame", {{"a;b", {"ns;f"}, {}, ms}}, "a:b;ns:f 1\n"},
      {"line ends and control characters would break the line", {{"a\nb", {"f\tg"}, {}, ms}}, "a?b;f?g 1\n"},
      {"an empty name still holds its place", {{"", {""}, {}, ms}}, "[unknown];[unknown] 1\n"},
      {"C++ names keep their blanks",
       {{"app", {"std::vector<int, std::allocator<int> >::push_back"}, {}, ms}},
       "app;std::vector<int, std::allocator<int> >::push_back 1\n"},
      {"no stacks, no lines", {}, ""},
  };
  // The case name is printed on a mismatch, and the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(offcpu_fold::fold(c.stacks), c.folded) << c.name;
}

}  // namespace
