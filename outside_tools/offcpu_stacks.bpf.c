// The off-CPU stacks counted in the kernel: at a task's switch-out its time and its kernel and
// user stacks are kept with the task; at its switch-in the time it spent asleep is added to a
// total keyed by the thread, its name and the two stacks. The totals are read by
// outside_tools/offcpu_stacks once the run ends; nothing is sent per switch, and nobody is
// woken for one.
//
// Only a task that left the CPU to wait (not preempted, its state no longer running) is timed:
// the graph shows where tasks slept, as the recording's sleep events do, not how long runnable
// tasks queued. A stack a stack map cannot take, or a total the full map of totals
// cannot take, is counted per CPU in `failures`; nothing is dropped silently.
// linux/bpf.h first: libbpf's helper declarations use its types.
#include <linux/bpf.h>
// clang-format off
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
// clang-format on

#include "offcpu_stacks_record.h"
#include "sched_engine_kernel.h"

char LICENSE[] SEC("license") = "GPL";

#define EEXIST 17
#define ENOMEM 12

// The task's state, under the name kernels since 5.14 give it, and the one older ones gave it;
// CO-RE picks whichever the running kernel has.
struct task_struct___state_now {
  unsigned int __state;
} __attribute__((preserve_access_index));
struct task_struct___state_before {
  long state;
} __attribute__((preserve_access_index));

// Kernel and user stacks apart: a stack whose bucket holds another stack is lost, so each kind
// has the whole map's buckets to itself.
struct {
  __uint(type, BPF_MAP_TYPE_STACK_TRACE);
  __uint(max_entries, OFFCPU_STACKS);
  __uint(key_size, sizeof(__u32));
  __uint(value_size, OFFCPU_STACK_DEPTH * sizeof(__u64));
} kernel_stacks SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_STACK_TRACE);
  __uint(max_entries, OFFCPU_STACKS);
  __uint(key_size, sizeof(__u32));
  __uint(value_size, OFFCPU_STACK_DEPTH * sizeof(__u64));
} user_stacks SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, OFFCPU_TOTALS);
  __type(key, struct offcpu_key);
  __type(value, __u64);
} totals SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct offcpu_failures);
} failures SEC(".maps");

// Processes that got a total since user space last took them: it reads their mappings while
// they live, without walking every total. One that finds the map full is read at the end.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, OFFCPU_NEW_PROCESSES);
  __type(key, __u32);
  __type(value, __u8);
} new_processes SEC(".maps");

// A task off the CPU: since when, and the key its time is to be added under. Kept with the task
// itself, so that the switch-in on another CPU finds it without a map shared by every task, and
// it goes with the task when it exits.
struct switched_out {
  __u64 since;
  struct offcpu_key key;
};

struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct switched_out);
} off_cpu SEC(".maps");

const volatile struct offcpu_settings settings = {};

static __always_inline struct offcpu_failures *failure_counts(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&failures, &zero);
}

// A stack id, counting a stack the map could not take (its bucket held another one). Other failures (a kernel thread
// has no user stack) are no loss.
static __always_inline __s32 stack_of(void *ctx, void *map, __u64 flags) {
  long id = bpf_get_stackid(ctx, map, flags);
  if (id == -EEXIST || id == -ENOMEM) {
    struct offcpu_failures *f = failure_counts();
    if (f) f->stacks_lost += 1;
  }
  return (__s32)id;
}

// The kernel's TASK_DEAD: the state of a task's last switch, after which it never runs again.
#define OFFCPU_TASK_DEAD 0x80

// A task that left to wait, to run again later: not a running one (preempted), and not one
// that is dying, whose last switch would only spend two stack walks and fill the stack maps'
// buckets (a host that forks and ends processes fast has thousands of such last switches a
// second, each with a user stack of its own).
static __always_inline int went_to_wait(struct task_struct *t) {
  long state;
  if (bpf_core_field_exists(struct task_struct___state_now, __state))
    state = BPF_CORE_READ((struct task_struct___state_now *)t, __state);
  else
    state = BPF_CORE_READ((struct task_struct___state_before *)t, state);
  return state != 0 && !(state & OFFCPU_TASK_DEAD);
}

static __always_inline int watched(const struct task_struct *t) {
  // The idle task's time off the CPU is the time the CPU was busy: it says nothing.
  if (t->pid == 0) return 0;
  return settings.hidden_pid == 0 || (__u32)t->tgid != settings.hidden_pid;
}

SEC("tp_btf/sched_switch")
int BPF_PROG(on_switch, _Bool preempt, struct task_struct *prev, struct task_struct *next) {
  __u64 now = bpf_ktime_get_ns();
  // The tracepoint runs on the task that leaves, so the stacks taken here are prev's.
  if (!preempt && watched(prev) && went_to_wait(prev)) {
    struct switched_out *s = bpf_task_storage_get(&off_cpu, prev, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
    if (s) {
      s->key.pid = (__u32)prev->tgid;
      s->key.tid = (__u32)prev->pid;
      __builtin_memcpy(s->key.comm, prev->comm, OFFCPU_COMM);
      s->key.kernel_stack = stack_of(ctx, &kernel_stacks, 0);
      s->key.user_stack = stack_of(ctx, &user_stacks, BPF_F_USER_STACK);
      s->since = now;
    } else {
      struct offcpu_failures *f = failure_counts();
      if (f) f->totals_lost += 1;
    }
  } else if (watched(prev)) {
    // A stretch whose switch-in found no storage (busy at that moment) must not run on into
    // this one, which is no wait: the next switch-in would count the time on the CPU as well.
    struct switched_out *s = bpf_task_storage_get(&off_cpu, prev, 0, 0);
    if (s) s->since = 0;
  }
  if (!watched(next)) return 0;
  struct switched_out *s = bpf_task_storage_get(&off_cpu, next, 0, 0);
  if (!s || s->since == 0) return 0;
  __u64 off = now - s->since;
  s->since = 0;
  if (off < settings.min_ns) return 0;
  __u64 *total = bpf_map_lookup_elem(&totals, &s->key);
  if (!total) {
    __u64 first = off;
    if (bpf_map_update_elem(&totals, &s->key, &first, BPF_NOEXIST) == 0) {
      __u8 seen = 1;
      bpf_map_update_elem(&new_processes, &s->key.pid, &seen, BPF_NOEXIST);
      return 0;
    }
    // Another CPU may have made the entry meanwhile; only a full map has none.
    total = bpf_map_lookup_elem(&totals, &s->key);
    if (!total) {
      struct offcpu_failures *f = failure_counts();
      if (f) f->totals_lost += 1;
      return 0;
    }
  }
  __sync_fetch_and_add(total, off);
  return 0;
}
