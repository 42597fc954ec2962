// The system-call summary counted in the kernel: per system call of the watched processes, the
// calls, the errors and the time from entry to exit, added up per CPU in place, read by
// outside_tools/syscall_summary once the run ends. Nothing is sent per call: a call costs the
// watched thread two short programs and no wake-up of anyone.
//
// The watched processes are the `watched` map's process ids (every thread of each; a thread id
// in it watches that thread alone). With follow_children, a process forked by a watched one
// joins it; while `arming` is set the starter's own children do, so that a command it starts
// is watched from its very first call. Such a child is only pending until it runs the command
// (its execve): what the starter's own code does in it between fork and exec is not the
// command's and is not counted, while the execve itself is, as a tracer starting the command
// counts it.
// linux/bpf.h first: libbpf's helper declarations use its types.
#include <linux/bpf.h>
// clang-format off
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
// clang-format on

#include "sched_engine_kernel.h"
#include "syscall_summary_record.h"

char LICENSE[] SEC("license") = "GPL";

struct pt_regs;

#define WATCHED 1
#define PENDING 2

// Process or thread id -> WATCHED or PENDING.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, __u32);
  __type(value, __u8);
} watched SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, SYSCALL_SUMMARY_SLOTS);
  __type(key, __u32);
  __type(value, struct syscall_summary_totals);
} totals SEC(".maps");

// The call a thread is in: its number and when it entered. Kept with the task itself, so that
// a thread that sleeps in a call and wakes on another CPU finds it again, without a lookup in
// a map shared by every thread.
struct in_call {
  __u64 entered;
  __s64 id;
};

struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct in_call);
} calls_in_progress SEC(".maps");

const volatile struct syscall_summary_settings settings = {};

// Set by user space around the start of the command.
__u32 arming = 0;

// WATCHED or PENDING for the current thread; 0 when it is not watched at all.
static __always_inline __u8 watch_state(__u64 id) {
  __u32 pid = (__u32)(id >> 32), tid = (__u32)id;
  __u8 *state = bpf_map_lookup_elem(&watched, &pid);
  if (!state && tid != pid) state = bpf_map_lookup_elem(&watched, &tid);
  return state ? *state : 0;
}

SEC("tp_btf/sys_enter")
int BPF_PROG(on_enter, struct pt_regs *regs, long id) {
  // A pending process's entries are kept too: the execve it enters pending returns watched.
  if (!watch_state(bpf_get_current_pid_tgid())) return 0;
  struct in_call *c =
      bpf_task_storage_get(&calls_in_progress, bpf_get_current_task_btf(), 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!c) return 0;
  c->id = id;
  c->entered = bpf_ktime_get_ns();
  return 0;
}

SEC("tp_btf/sys_exit")
int BPF_PROG(on_exit, struct pt_regs *regs, long ret) {
  __u64 now = bpf_ktime_get_ns();
  if (watch_state(bpf_get_current_pid_tgid()) != WATCHED) return 0;
  struct in_call *c = bpf_task_storage_get(&calls_in_progress, bpf_get_current_task_btf(), 0, 0);
  // A call entered before the thread was watched has no entry: it is left out whole.
  if (!c || c->id < 0) return 0;
  __u32 slot = (__u32)c->id;
  c->id = -1;
  if (slot >= SYSCALL_SUMMARY_SLOTS) return 0;
  struct syscall_summary_totals *t = bpf_map_lookup_elem(&totals, &slot);
  if (!t) return 0;
  t->calls += 1;
  if (ret < 0 && ret >= -4095) t->errors += 1;
  t->ns += now - c->entered;
  return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct *parent, struct task_struct *child) {
  __u32 parent_pid = (__u32)parent->tgid, child_pid = (__u32)child->tgid;
  // A new thread of a watched process is watched already, by its process id.
  if (parent_pid == child_pid) return 0;
  __u8 *parent_state = bpf_map_lookup_elem(&watched, &parent_pid);
  __u8 state = 0;
  if (settings.follow_children && parent_state && *parent_state == WATCHED)
    state = WATCHED;
  else if (arming && settings.starter_pid != 0 && parent_pid == settings.starter_pid)
    state = PENDING;
  if (!state) return 0;
  bpf_map_update_elem(&watched, &child_pid, &state, BPF_ANY);
  return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct *p, int old_pid, void *bprm) {
  __u32 pid = (__u32)p->tgid;
  __u8 *state = bpf_map_lookup_elem(&watched, &pid);
  if (state && *state == PENDING) *state = WATCHED;
  return 0;
}
