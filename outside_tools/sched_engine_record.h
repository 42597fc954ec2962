// The compact record the kernel engine's BPF program hands to user space through its CPU's ring
// buffer, one per scheduler event, shared by the program (sched_engine.bpf.c) and its reader
// (outside_tools/sched_engine.h). Fixed-width fields only, laid out without padding holes, so
// that both compilers (clang -target bpf and the host's) agree on every offset.
//
// Thread ids are the kernel's pid (a thread), process ids its tgid, so every task is labelled
// by the kernel's own word on its process.
#pragma once

#include <linux/types.h>

enum sched_engine_kind {
  SCHED_ENGINE_WAKING = 1,      // task: the woken task; cpu_a: its target CPU
  SCHED_ENGINE_WAKEUP_NEW = 2,  // the same for a task woken for the first time
  SCHED_ENGINE_SWITCH = 3,      // task: the one leaving; other: the one entering; value: ns of
                                // the leaving task's run time accounted just before (0: none)
  SCHED_ENGINE_RUNTIME = 4,     // task; value: ns of run time accounted
  SCHED_ENGINE_MIGRATE = 5,     // task; cpu_a: from, cpu_b: to
  SCHED_ENGINE_FORK = 6,        // task: the parent; other: the child
};

#define SCHED_ENGINE_COMM 16

struct sched_engine_record {
  __u64 time;   // ns, CLOCK_MONOTONIC (bpf_ktime_get_ns)
  __u64 value;  // run time, and a switch's carried run time: ns
  __u32 kind;   // sched_engine_kind
  __u32 cpu;    // the CPU that took the event
  // The thread in whose context the event happened.
  __u32 context_tid, context_pid;
  __u32 task_tid, task_pid;
  __u32 other_tid, other_pid;
  __s32 cpu_a, cpu_b;
  char task_comm[SCHED_ENGINE_COMM];
  char other_comm[SCHED_ENGINE_COMM];
};

// The program's settings, set by user space before it is loaded (read-only data).
struct sched_engine_settings {
  __u32 hidden_pid;  // a process whose tasks are not recorded (0: none)
  __u32 pad;
  __u64 ring_bytes;  // the size of each CPU's ring buffer
};

// Run time a CPU's running task has accrued and no record has carried yet.
struct sched_engine_pending {
  __u64 runtime;  // ns; 0: the slot is empty
  __u32 tid, pid;
  char comm[SCHED_ENGINE_COMM];
};
