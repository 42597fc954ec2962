// What the system-call summary's BPF program (syscall_summary.bpf.c) and its reader
// (outside_tools/syscall_summary.h) share: the per-call totals, one slot per system-call
// number, and the program's settings. Fixed-width fields only, without padding holes, so that
// both compilers (clang -target bpf and the host's) agree on every offset.
#pragma once

#include <linux/types.h>

// Numbers from 0 to one below this have a slot; x86-64's table ends well below it.
#define SYSCALL_SUMMARY_SLOTS 1024

// The totals of one system call on one CPU (the reader adds the CPUs up).
struct syscall_summary_totals {
  __u64 calls;   // calls that returned
  __u64 errors;  // of them, those that returned -4095 to -1
  __u64 ns;      // time from entry to exit, all calls
};

// The program's settings, set by user space before it is loaded (read-only data).
struct syscall_summary_settings {
  // The process (tgid) that starts the command to watch: its children are watched while
  // `arming` is set (the program's own process). 0: none.
  __u32 starter_pid;
  // 1: a process forked by a watched one is watched too.
  __u32 follow_children;
};
