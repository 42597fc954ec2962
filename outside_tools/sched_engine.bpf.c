// The kernel engine of the scheduler analysis: one compact record per scheduler event into a
// ring buffer shared by all CPUs (sched_engine_record.h), read by outside_tools/sched_engine.
//
// BTF-typed tracepoints (tp_btf) hand the programs the kernel's own task pointers, read
// directly; CO-RE relocations (sched_engine_kernel.h) follow the running kernel's layout.
// Each record's time is read first, before its place in the buffer is reserved: the buffer's
// lock is shared by all CPUs, and a wait for it (long when the CPU holding it is a virtual
// one its hypervisor has paused) must not move the event's time. Records are thus reserved in
// a global order whose times step back by at most such a wait (user space bounds and repairs
// that; see sched_engine.h).
// A record the buffer cannot take is counted per CPU in `lost`; nothing is dropped silently.
// linux/bpf.h first: libbpf's helper declarations use its types.
#include <linux/bpf.h>
// clang-format off
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
// clang-format on

#include "sched_engine_kernel.h"
#include "sched_engine_record.h"

char LICENSE[] SEC("license") = "GPL";

// Sized by user space before loading (-buffer).
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 22);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} lost SEC(".maps");

const volatile struct sched_engine_settings settings = {};

static __always_inline int hidden(const struct task_struct *t) {
  return settings.hidden_pid != 0 && (__u32)t->tgid == settings.hidden_pid;
}

static __always_inline struct sched_engine_record *reserve(void) {
  __u64 now = bpf_ktime_get_ns();
  struct sched_engine_record *r = bpf_ringbuf_reserve(&events, sizeof(*r), 0);
  if (!r) {
    __u32 zero = 0;
    __u64 *count = bpf_map_lookup_elem(&lost, &zero);
    if (count) *count += 1;
    return 0;
  }
  __u64 id = bpf_get_current_pid_tgid();
  r->time = now;
  r->value = 0;
  r->cpu = bpf_get_smp_processor_id();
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
static __always_inline void submit(struct sched_engine_record *r) {
  __u64 waiting = bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA);
  __u64 size = bpf_ringbuf_query(&events, BPF_RB_RING_SIZE);
  bpf_ringbuf_submit(r, waiting > size / 2 ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP);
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

static __always_inline int woken(struct task_struct *p, __u32 kind) {
  if (hidden(p)) return 0;
  struct sched_engine_record *r = reserve();
  if (!r) return 0;
  r->kind = kind;
  set_task(r, p);
  r->cpu_a = p->thread_info.cpu;
  submit(r);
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
  struct sched_engine_record *r = reserve();
  if (!r) return 0;
  r->kind = SCHED_ENGINE_SWITCH;
  set_task(r, prev);
  set_other(r, next);
  submit(r);
  return 0;
}

SEC("tp_btf/sched_stat_runtime")
int BPF_PROG(on_runtime, struct task_struct *t, __u64 runtime) {
  if (hidden(t)) return 0;
  struct sched_engine_record *r = reserve();
  if (!r) return 0;
  r->kind = SCHED_ENGINE_RUNTIME;
  set_task(r, t);
  r->value = runtime;
  submit(r);
  return 0;
}

SEC("tp_btf/sched_migrate_task")
int BPF_PROG(on_migrate, struct task_struct *p, int dest_cpu) {
  if (hidden(p)) return 0;
  struct sched_engine_record *r = reserve();
  if (!r) return 0;
  r->kind = SCHED_ENGINE_MIGRATE;
  set_task(r, p);
  r->cpu_a = p->thread_info.cpu;
  r->cpu_b = dest_cpu;
  submit(r);
  return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct *parent, struct task_struct *child) {
  if (hidden(parent)) return 0;
  struct sched_engine_record *r = reserve();
  if (!r) return 0;
  r->kind = SCHED_ENGINE_FORK;
  set_task(r, parent);
  set_other(r, child);
  submit(r);
  return 0;
}
