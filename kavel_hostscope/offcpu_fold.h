// The folded text of off-CPU stacks that flamegraph.pl draws: one line per distinct path,
// "comm;outermost frame;...;innermost frame MS", the thread's name as the root, then its user
// frames, then its kernel frames, each part from the outermost frame in.
//
// Contract:
//   - Stacks whose lines read the same are one line, their times added up before they are
//     turned into whole milliseconds (truncated, as the recording's folding step turns each
//     sample's period); a line under 1 ms is left out, as such a sample is there.
//   - A ";" inside a name would split a frame for every reader: it is written as ":". Line
//     ends and other control characters, which would end or garble a line, are written as "?".
//     An empty name is "[unknown]".
//   - The innermost kernel frames that are the tracing machinery's own, not the task's (the
//     BPF program and the tracepoint's callers: bpf_prog_*, bpf_trace_run*, __traceiter_*,
//     __bpf_trace_*), are left out: every stack would otherwise end in them.
//   - Lines in byte order of their text, each ended by "\n"; nothing for no stacks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class offcpu_fold {
 public:
  struct stack {
    std::string comm;
    // Innermost frame first, as the stack walk gives them.
    std::vector<std::string> user_frames, kernel_frames;
    std::uint64_t ns = 0;
  };
  static std::string fold(const std::vector<stack>& stacks);
};
