// The kernel engine of the scheduler analysis: one compact record per scheduler event into the
// ring buffer of the CPU that took it (sched_engine_record.h), read by outside_tools/
// sched_engine, which merges the CPUs' records.
//
// BTF-typed tracepoints (tp_btf) hand the programs the kernel's own task pointers, read
// directly; CO-RE relocations (sched_engine_kernel.h) follow the running kernel's layout.
// Each record's time is read first, before its place in the buffer is reserved, so that no
// wait for the buffer moves the event's time. A CPU runs one program at a time, with
// interrupts off in the scheduler's paths, so one ring's records are in the order of their
// times (see sched_engine.h for the exception and what the reader makes of it).
// A record the buffer cannot take is counted per CPU in `lost`; nothing is dropped silently.
//
// Run time is not a record of its own while it can ride on the switch that follows it: the
// scheduler accounts the leaving task's run time just before it switches, so a record per
// account would make a third of the records of every ping-pong. Each CPU keeps what its
// running task has accrued (`pending`) and the switch that takes it off carries the sum;
// a sum that reaches kRuntimeCarry (a CPU-bound task's ticks), or that belongs to another task
// or to the task under another name (it renamed itself since), is written as a run-time record
// at once, so no run time waits past its task's time on the CPU or goes under a later name.
// The slot is always taken under its CPU's run-queue lock, so that of the account and of the
// switch, never by a rename (which another task may do from elsewhere).
// linux/bpf.h first: libbpf's helper declarations use its types.
#include <linux/bpf.h>
// clang-format off
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
// clang-format on

#include "sched_engine_kernel.h"
#include "sched_engine_record.h"

char LICENSE[] SEC("license") = "GPL";

// One ring buffer per CPU, each sized and put in place by user space before the programs run
// (-buffer shared out among the CPUs). A CPU's programs run one at a time, with interrupts off
// in the scheduler's paths, so what one ring holds is in the order of its times; no lock or
// producer position is shared between CPUs.
struct ring {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 16);
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
  __uint(max_entries, 1);
  __type(key, __u32);
  __array(values, struct ring);
} rings SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} lost SEC(".maps");

// Sized by user space before loading: one slot per possible CPU, written only under that CPU's
// run-queue lock (the scheduler holds it for both the run-time account and the switch).
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct sched_engine_pending);
} pending SEC(".maps");

const volatile struct sched_engine_settings settings = {};

// Run time of up to 1 ms is carried by the next switch; more is written at once.
#define kRuntimeCarry 1000000ull

static __always_inline int hidden(const struct task_struct *t) {
  return settings.hidden_pid != 0 && (__u32)t->tgid == settings.hidden_pid;
}

// A record reserved in this CPU's ring, whose place `ring` names for submit().
static __always_inline struct sched_engine_record *reserve(void **ring) {
  __u64 now = bpf_ktime_get_ns();
  __u32 cpu = bpf_get_smp_processor_id();
  struct sched_engine_record *r = 0;
  *ring = bpf_map_lookup_elem(&rings, &cpu);
  if (*ring) r = bpf_ringbuf_reserve(*ring, sizeof(*r), 0);
  if (!r) {
    __u32 zero = 0;
    __u64 *count = bpf_map_lookup_elem(&lost, &zero);
    if (count) *count += 1;
    return 0;
  }
  __u64 id = bpf_get_current_pid_tgid();
  r->time = now;
  r->value = 0;
  r->cpu = cpu;
  r->context_tid = (__u32)id;
  r->context_pid = (__u32)(id >> 32);
  r->other_tid = r->other_pid = 0;
  r->cpu_a = r->cpu_b = 0;
  r->other_comm[0] = 0;
  return r;
}

// The reader is not woken for each record: it reads the buffer every few milliseconds, and a
// wake-up per record would cost the traced host a context switch per event (each of them
// traced in turn). Only a buffer more than half full wakes it at once.
static __always_inline void submit(void *ring, struct sched_engine_record *r) {
  __u64 waiting = bpf_ringbuf_query(ring, BPF_RB_AVAIL_DATA);
  bpf_ringbuf_submit(r, waiting > settings.ring_bytes / 2 ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP);
}

static __always_inline void set_task(struct sched_engine_record *r, const struct task_struct *t) {
  r->task_tid = t->pid;
  r->task_pid = t->tgid;
  __builtin_memcpy(r->task_comm, t->comm, SCHED_ENGINE_COMM);
}

static __always_inline void set_other(struct sched_engine_record *r, const struct task_struct *t) {
  r->other_tid = t->pid;
  r->other_pid = t->tgid;
  __builtin_memcpy(r->other_comm, t->comm, SCHED_ENGINE_COMM);
}

// Whether two task names are the same, as two words each: the kernel pads a name with zeros.
static __always_inline int same_comm(const char *a, const char *b) {
  __u64 a0, a1, b0, b1;
  __builtin_memcpy(&a0, a, 8);
  __builtin_memcpy(&a1, a + 8, 8);
  __builtin_memcpy(&b0, b, 8);
  __builtin_memcpy(&b1, b + 8, 8);
  return a0 == b0 && a1 == b1;
}

// Whether `slot` holds run time of task `t` under the name `t` has now. A task that renamed
// itself since its last account has its earlier run time written under the earlier name, as
// the kernel's run-time events name it.
static __always_inline int holds(const struct sched_engine_pending *slot, const struct task_struct *t) {
  return slot->tid == (__u32)t->pid && same_comm(slot->comm, t->comm);
}

// What `slot` holds as a run-time record of its own, the slot then empty.
static __always_inline void write_pending(struct sched_engine_pending *slot) {
  void *ring;
  struct sched_engine_record *r = reserve(&ring);
  if (r) {
    r->kind = SCHED_ENGINE_RUNTIME;
    r->task_tid = slot->tid;
    r->task_pid = slot->pid;
    __builtin_memcpy(r->task_comm, slot->comm, SCHED_ENGINE_COMM);
    r->value = slot->runtime;
    submit(ring, r);
  }
  slot->runtime = 0;
}

static __always_inline int woken(struct task_struct *p, __u32 kind) {
  if (hidden(p)) return 0;
  void *ring;
  struct sched_engine_record *r = reserve(&ring);
  if (!r) return 0;
  r->kind = kind;
  set_task(r, p);
  r->cpu_a = p->thread_info.cpu;
  submit(ring, r);
  return 0;
}

SEC("tp_btf/sched_waking")
int BPF_PROG(on_waking, struct task_struct *p) { return woken(p, SCHED_ENGINE_WAKING); }

SEC("tp_btf/sched_wakeup_new")
int BPF_PROG(on_wakeup_new, struct task_struct *p) { return woken(p, SCHED_ENGINE_WAKEUP_NEW); }

SEC("tp_btf/sched_switch")
int BPF_PROG(on_switch, _Bool preempt, struct task_struct *prev, struct task_struct *next) {
  // A switch between two hidden tasks says nothing; one with a single hidden side still
  // matters to the other (the replay leaves out the hidden side's row).
  if (hidden(prev) && hidden(next)) return 0;
  __u32 cpu = bpf_get_smp_processor_id();
  struct sched_engine_pending *slot = bpf_map_lookup_elem(&pending, &cpu);
  __u64 carried = 0;
  if (slot && slot->runtime != 0) {
    if (holds(slot, prev))
      carried = slot->runtime;
    else
      write_pending(slot);
    slot->runtime = 0;
  }
  void *ring;
  struct sched_engine_record *r = reserve(&ring);
  if (!r) return 0;
  r->kind = SCHED_ENGINE_SWITCH;
  set_task(r, prev);
  set_other(r, next);
  r->value = carried;
  submit(ring, r);
  return 0;
}

SEC("tp_btf/sched_stat_runtime")
int BPF_PROG(on_runtime, struct task_struct *t, __u64 runtime) {
  if (hidden(t)) return 0;
  __u32 cpu = t->thread_info.cpu;
  struct sched_engine_pending *slot = bpf_map_lookup_elem(&pending, &cpu);
  if (!slot) {
    void *ring;
  struct sched_engine_record *r = reserve(&ring);
    if (!r) return 0;
    r->kind = SCHED_ENGINE_RUNTIME;
    set_task(r, t);
    r->value = runtime;
    submit(ring, r);
    return 0;
  }
  if (slot->runtime != 0 && !holds(slot, t)) write_pending(slot);
  if (slot->runtime == 0) {
    slot->tid = t->pid;
    slot->pid = t->tgid;
    __builtin_memcpy(slot->comm, t->comm, SCHED_ENGINE_COMM);
  }
  slot->runtime += runtime;
  if (slot->runtime >= kRuntimeCarry) write_pending(slot);
  return 0;
}

SEC("tp_btf/sched_migrate_task")
int BPF_PROG(on_migrate, struct task_struct *p, int dest_cpu) {
  if (hidden(p)) return 0;
  void *ring;
  struct sched_engine_record *r = reserve(&ring);
  if (!r) return 0;
  r->kind = SCHED_ENGINE_MIGRATE;
  set_task(r, p);
  r->cpu_a = p->thread_info.cpu;
  r->cpu_b = dest_cpu;
  submit(ring, r);
  return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct *parent, struct task_struct *child) {
  if (hidden(parent)) return 0;
  void *ring;
  struct sched_engine_record *r = reserve(&ring);
  if (!r) return 0;
  r->kind = SCHED_ENGINE_FORK;
  set_task(r, parent);
  set_other(r, child);
  submit(ring, r);
  return 0;
}
