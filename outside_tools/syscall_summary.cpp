// The system-call summary: libbpf's skeleton of syscall_summary.bpf.c behind RAII.
#include "outside_tools/syscall_summary.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "outside_tools/bpf_messages.h"
#include "outside_tools/sys_error.h"
#include "outside_tools/syscall_summary_record.h"
#include "syscall_summary.skel.h"

namespace outside {

namespace {

// The failure of libbpf step `what` with its errno `err`: the engine cannot run here.
[[noreturn]] void fail(const std::string& what, int err) {
  throw syscall_summary::unavailable(bpf_messages::failure_reason(what, err));
}

}  // namespace

struct syscall_summary::parts {
  syscall_summary_bpf* skel = nullptr;
  ~parts() {
    if (skel) syscall_summary_bpf__destroy(skel);
  }
};

syscall_summary syscall_summary::start(const options& opts) {
  bpf_messages::keep();
  if (auto why = bpf_messages::missing_btf()) throw unavailable(*why);
  auto p = std::make_unique<parts>();
  p->skel = syscall_summary_bpf__open();
  if (!p->skel) fail("opening the BPF object", -errno);
  p->skel->rodata->settings.starter_pid = static_cast<__u32>(opts.starter_pid);
  p->skel->rodata->settings.follow_children = opts.follow_children ? 1 : 0;
  if (int err = syscall_summary_bpf__load(p->skel)) fail("loading the BPF programs", err);
  auto* s = p->skel;
  __u8 yes = 1;  // WATCHED
  for (pid_t id : opts.watched) {
    auto key = static_cast<__u32>(id);
    if (bpf_map_update_elem(bpf_map__fd(s->maps.watched), &key, &yes, BPF_ANY) != 0)
      fail("filling the map of watched processes", -errno);
  }
  // The fork hook first, so that no child of a watched process slips through while the
  // system-call hooks are attached; the exit hook before the entry hook is harmless, as an
  // exit without a recorded entry counts nothing.
  struct program {
    bpf_program* prog;
    bpf_link** link;
    const char* tracepoint;
  };
  const program programs[] = {
      {s->progs.on_fork, &s->links.on_fork, "sched:sched_process_fork"},
      {s->progs.on_exec, &s->links.on_exec, "sched:sched_process_exec"},
      {s->progs.on_exit, &s->links.on_exit, "raw_syscalls:sys_exit"},
      {s->progs.on_enter, &s->links.on_enter, "raw_syscalls:sys_enter"},
  };
  for (const auto& prog : programs) {
    *prog.link = bpf_program__attach(prog.prog);
    if (!*prog.link) fail(std::string("attaching to ") + prog.tracepoint, -errno);
  }
  return syscall_summary(std::move(p));
}

syscall_summary::syscall_summary(std::unique_ptr<parts> p) : parts_(std::move(p)) {}
syscall_summary::syscall_summary(syscall_summary&&) noexcept = default;
syscall_summary& syscall_summary::operator=(syscall_summary&&) noexcept = default;
syscall_summary::~syscall_summary() = default;

void syscall_summary::arm(bool on) { parts_->skel->bss->arming = on ? 1 : 0; }

void syscall_summary::detach() { syscall_summary_bpf__detach(parts_->skel); }

std::vector<syscall_summary::totals> syscall_summary::read() const {
  std::vector<totals> out;
  int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) throw sys_error(-cpus, "the number of possible CPUs");
  std::vector<syscall_summary_totals> per_cpu(static_cast<size_t>(cpus));
  int fd = bpf_map__fd(parts_->skel->maps.totals);
  for (__u32 slot = 0; slot < SYSCALL_SUMMARY_SLOTS; ++slot) {
    if (bpf_map_lookup_elem(fd, &slot, per_cpu.data()) != 0) throw sys_error(errno, "the system-call totals");
    totals t;
    t.number = slot;
    for (const auto& c : per_cpu) {
      t.calls += c.calls;
      t.errors += c.errors;
      t.ns += c.ns;
    }
    if (t.calls > 0) out.push_back(t);
  }
  return out;
}

}  // namespace outside
