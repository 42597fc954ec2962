// The off-CPU stacks: libbpf's skeleton of offcpu_stacks.bpf.c behind RAII.
#include "outside_tools/offcpu_stacks.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "outside_tools/bpf_messages.h"
#include "outside_tools/offcpu_stacks_record.h"
#include "outside_tools/sys_error.h"
// The skeleton names the record header's types without including it.
#include "offcpu_stacks.skel.h"

namespace outside {

namespace {

// The failure of libbpf step `what` with its errno `err`: the stacks cannot be collected here.
[[noreturn]] void fail(const std::string& what, int err) {
  throw offcpu_stacks::unavailable(bpf_messages::failure_reason(what, err));
}

// The keys of the map of totals, walked one by one: the map is only read at the run's end and
// now and then to learn its processes, so a batch read's extra code buys nothing.
template <class Visit>
void each_key(int fd, Visit visit) {
  offcpu_key key{}, next{};
  const void* at = nullptr;
  while (bpf_map_get_next_key(fd, at, &next) == 0) {
    visit(next);
    key = next;
    at = &key;
  }
}

}  // namespace

struct offcpu_stacks::parts {
  offcpu_stacks_bpf* skel = nullptr;
  ~parts() {
    if (skel) offcpu_stacks_bpf__destroy(skel);
  }
};

offcpu_stacks offcpu_stacks::start(const options& opts) {
  bpf_messages::keep();
  if (auto why = bpf_messages::missing_btf()) throw unavailable(*why);
  auto p = std::make_unique<parts>();
  p->skel = offcpu_stacks_bpf__open();
  if (!p->skel) fail("opening the BPF object", -errno);
  p->skel->rodata->settings.hidden_pid = static_cast<__u32>(opts.hidden_pid);
  p->skel->rodata->settings.min_ns = opts.min_ns;
  if (int err = offcpu_stacks_bpf__load(p->skel)) fail("loading the BPF programs", err);
  p->skel->links.on_switch = bpf_program__attach(p->skel->progs.on_switch);
  if (!p->skel->links.on_switch) fail("attaching to sched:sched_switch", -errno);
  return offcpu_stacks(std::move(p));
}

offcpu_stacks::offcpu_stacks(std::unique_ptr<parts> p) : parts_(std::move(p)) {}
offcpu_stacks::offcpu_stacks(offcpu_stacks&&) noexcept = default;
offcpu_stacks& offcpu_stacks::operator=(offcpu_stacks&&) noexcept = default;
offcpu_stacks::~offcpu_stacks() = default;

void offcpu_stacks::detach() { offcpu_stacks_bpf__detach(parts_->skel); }

std::vector<pid_t> offcpu_stacks::processes() const {
  std::unordered_set<pid_t> seen;
  std::vector<pid_t> out;
  each_key(bpf_map__fd(parts_->skel->maps.totals), [&](const offcpu_key& key) {
    auto pid = static_cast<pid_t>(key.pid);
    if (seen.insert(pid).second) out.push_back(pid);
  });
  return out;
}

std::vector<pid_t> offcpu_stacks::new_processes() {
  int fd = bpf_map__fd(parts_->skel->maps.new_processes);
  std::vector<__u32> keys;
  __u32 key = 0, next = 0;
  const void* at = nullptr;
  while (bpf_map_get_next_key(fd, at, &next) == 0) {
    keys.push_back(next);
    key = next;
    at = &key;
  }
  // Taken out once walked, so that the next walk holds only what came meanwhile.
  for (__u32 k : keys) bpf_map_delete_elem(fd, &k);
  return {keys.begin(), keys.end()};
}

std::vector<offcpu_stacks::total> offcpu_stacks::read() const {
  int totals_fd = bpf_map__fd(parts_->skel->maps.totals);
  int kernel_fd = bpf_map__fd(parts_->skel->maps.kernel_stacks);
  int user_fd = bpf_map__fd(parts_->skel->maps.user_stacks);
  std::vector<offcpu_key> keys;
  each_key(totals_fd, [&](const offcpu_key& key) { keys.push_back(key); });
  std::vector<__u64> frames(OFFCPU_STACK_DEPTH);
  auto stack = [&](int stacks_fd, __s32 id) {
    std::vector<std::uint64_t> out;
    if (id < 0) return out;
    auto key = static_cast<__u32>(id);
    if (bpf_map_lookup_elem(stacks_fd, &key, frames.data()) != 0) return out;
    for (__u64 ip : frames) {
      if (ip == 0) break;
      out.push_back(ip);
    }
    return out;
  };
  std::vector<total> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    __u64 ns = 0;
    // A key walked a moment ago is still there: nothing deletes from the map.
    if (bpf_map_lookup_elem(totals_fd, &key, &ns) != 0) throw sys_error(errno, "the off-CPU totals");
    total t;
    t.pid = static_cast<pid_t>(key.pid);
    t.tid = static_cast<pid_t>(key.tid);
    t.comm.assign(key.comm, ::strnlen(key.comm, sizeof key.comm));
    t.kernel_frames = stack(kernel_fd, key.kernel_stack);
    t.user_frames = stack(user_fd, key.user_stack);
    t.ns = ns;
    out.push_back(std::move(t));
  }
  return out;
}

offcpu_stacks::losses offcpu_stacks::lost() const {
  int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) throw sys_error(-cpus, "the number of possible CPUs");
  std::vector<offcpu_failures> per_cpu(static_cast<size_t>(cpus));
  __u32 zero = 0;
  if (bpf_map_lookup_elem(bpf_map__fd(parts_->skel->maps.failures), &zero, per_cpu.data()) != 0)
    throw sys_error(errno, "the off-CPU failure counts");
  losses l;
  for (const auto& f : per_cpu) {
    l.stacks += f.stacks_lost;
    l.totals += f.totals_lost;
  }
  return l;
}

}  // namespace outside
