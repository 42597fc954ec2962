// What the off-CPU stacks' BPF program (offcpu_stacks.bpf.c) and its reader
// (outside_tools/offcpu_stacks.h) share: the key of one off-CPU total, the counts of what the
// program could not keep, and its settings. Fixed-width fields only, without padding holes, so
// that both compilers (clang -target bpf and the host's) agree on every offset.
#pragma once

#include <linux/types.h>

#define OFFCPU_COMM 16
// Frames kept per stack: the kernel's own limit of a call chain.
#define OFFCPU_STACK_DEPTH 127
// Distinct stacks of each kind (kernel, user) and distinct totals the maps hold.
#define OFFCPU_STACKS 16384
#define OFFCPU_TOTALS 16384
// Processes with a new total that user space has not taken yet.
#define OFFCPU_NEW_PROCESSES 4096

// One off-CPU total: a thread, its name at the switch-out, and the two stacks it left the CPU
// with. A stack id below 0 is a stack the program has not got: the task had none there (a
// kernel thread's user stack), or the stack map was full (counted in offcpu_failures).
struct offcpu_key {
  __u32 pid;  // the process (tgid)
  __u32 tid;
  __s32 kernel_stack;
  __s32 user_stack;
  char comm[OFFCPU_COMM];
};

// What one CPU could not keep.
struct offcpu_failures {
  __u64 stacks_lost;  // stacks a stack map could not take (-EEXIST, -ENOMEM)
  __u64 totals_lost;  // off-CPU stretches not counted: the full map of totals could not take
                      // them, or the task's own storage could not be had at its switch-out
};

// The program's settings, set by user space before it is loaded (read-only data).
struct offcpu_settings {
  // A process whose tasks are not watched (0: none): the program's own.
  __u32 hidden_pid;
  __u32 unused;
  // Stretches off the CPU shorter than this are left out.
  __u64 min_ns;
};
