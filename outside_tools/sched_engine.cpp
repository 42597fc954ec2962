// The kernel engine: libbpf's skeleton of sched_engine.bpf.c behind RAII.
#include "outside_tools/sched_engine.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "outside_tools/bpf_messages.h"
#include "outside_tools/sys_error.h"
#include "sched_engine.skel.h"

namespace outside {

namespace {

// The failure of libbpf step `what` with its errno `err`: the engine cannot run here.
[[noreturn]] void fail(const std::string& what, int err) {
  throw sched_engine::unavailable(bpf_messages::failure_reason(what, err));
}

}  // namespace

struct sched_engine::parts {
  sched_engine_bpf* skel = nullptr;
  ring_buffer* ring = nullptr;
  record_handler handler = nullptr;
  void* context = nullptr;
  std::uint64_t buffer = 0;
  // The rings, one per possible CPU (the outer map holds them by CPU number).
  std::vector<int> ring_fds;
  std::uint64_t horizon = 0;
  bool detached = false;
  // The run time still pending when the programs were detached, handed out once the ring
  // buffer is empty, so that it follows every record made before it.
  std::vector<sched_engine_record> pending_at_end;
  ~parts() {
    // The reader first: it holds the ring buffer's mapping; then links, programs and maps.
    if (ring) ring_buffer__free(ring);
    if (skel) sched_engine_bpf__destroy(skel);
    for (int fd : ring_fds) ::close(fd);
  }
};

namespace {

int on_record(void* ctx, void* data, size_t size) {
  auto* p = static_cast<sched_engine::parts*>(ctx);
  if (size < sizeof(sched_engine_record)) return 0;
  p->handler(p->context, *static_cast<const sched_engine_record*>(data));
  return 0;
}

}  // namespace

std::uint64_t sched_engine::ring_size(std::uint64_t bytes) {
  auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t size = page;
  while (size * 2 <= bytes && size < (1ull << 40)) size <<= 1;
  return size;
}

std::uint64_t sched_engine::clock_now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

sched_engine sched_engine::start(const options& opts, record_handler handler, void* context) {
  bpf_messages::keep();
  if (auto why = bpf_messages::missing_btf()) throw unavailable(*why);
  auto p = std::make_unique<parts>();
  p->handler = handler;
  p->context = context;
  p->skel = sched_engine_bpf__open();
  if (!p->skel) fail("opening the BPF object", -errno);
  int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) fail("counting the CPUs", cpus);
  // The buffer is shared out among the CPUs, each ring a power of two of at least a page: the
  // total stays within what was asked for (but for the page each CPU has at least).
  // A ring's size is a 32-bit count: at most 1 GiB each, whatever share is asked for.
  std::uint64_t per_cpu =
      std::min<std::uint64_t>(ring_size(opts.buffer_bytes / static_cast<std::uint64_t>(cpus)), 1ull << 30);
  p->buffer = per_cpu * static_cast<std::uint64_t>(cpus);
  if (int err = bpf_map__set_max_entries(p->skel->maps.rings, static_cast<__u32>(cpus)))
    fail("sizing the ring buffers", err);
  // The rings are made first: the outer map takes the first as the model of all.
  for (int cpu = 0; cpu < cpus; ++cpu) {
    int fd = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "sched_ring", 0, 0, static_cast<__u32>(per_cpu), nullptr);
    if (fd < 0) fail("making the ring buffers", -errno);
    p->ring_fds.push_back(fd);
  }
  if (int err = bpf_map__set_inner_map_fd(p->skel->maps.rings, p->ring_fds[0])) fail("making the ring buffers", err);
  p->skel->rodata->settings.hidden_pid = static_cast<__u32>(opts.hidden_pid);
  p->skel->rodata->settings.ring_bytes = per_cpu;
  if (int err = bpf_map__set_max_entries(p->skel->maps.pending, static_cast<__u32>(cpus)))
    fail("sizing the run-time slots", err);
  if (int err = sched_engine_bpf__load(p->skel)) fail("loading the BPF programs", err);
  // One by one, so that a tracepoint this kernel lacks is named.
  struct program {
    bpf_program* prog;
    bpf_link** link;
    const char* tracepoint;
  };
  auto* s = p->skel;
  const program programs[] = {
      {s->progs.on_waking, &s->links.on_waking, "sched:sched_waking"},
      {s->progs.on_wakeup_new, &s->links.on_wakeup_new, "sched:sched_wakeup_new"},
      {s->progs.on_switch, &s->links.on_switch, "sched:sched_switch"},
      {s->progs.on_runtime, &s->links.on_runtime, "sched:sched_stat_runtime"},
      {s->progs.on_migrate, &s->links.on_migrate, "sched:sched_migrate_task"},
      {s->progs.on_fork, &s->links.on_fork, "sched:sched_process_fork"},
  };
  for (__u32 cpu = 0; cpu < static_cast<__u32>(cpus); ++cpu) {
    int fd = p->ring_fds[cpu];
    if (bpf_map_update_elem(bpf_map__fd(s->maps.rings), &cpu, &fd, BPF_ANY) != 0)
      fail("making the ring buffers", -errno);
    if (!p->ring) {
      p->ring = ring_buffer__new(fd, &on_record, p.get(), nullptr);
      if (!p->ring) fail("reading the ring buffers", -errno);
    } else if (int err = ring_buffer__add(p->ring, fd, &on_record, p.get())) {
      fail("reading the ring buffers", err);
    }
  }
  for (const auto& prog : programs) {
    *prog.link = bpf_program__attach(prog.prog);
    if (!*prog.link) fail(std::string("attaching to ") + prog.tracepoint, -errno);
  }
  return sched_engine(std::move(p));
}

sched_engine::sched_engine(std::unique_ptr<parts> p) : parts_(std::move(p)) {}
sched_engine::sched_engine(sched_engine&&) noexcept = default;
sched_engine& sched_engine::operator=(sched_engine&&) noexcept = default;
sched_engine::~sched_engine() = default;

size_t sched_engine::poll(int timeout_ms) {
  // The program wakes the reader only when the buffer is half full, so a wait that ends
  // without a wake-up is followed by a read of what has come meanwhile.
  int n = ring_buffer__poll(parts_->ring, timeout_ms);
  if (n < 0 && n != -EINTR) throw sys_error(-n, "the kernel engine's ring buffer");
  // Read before the round over every ring: all a ring held committed by then is read by it.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  int m = ring_buffer__consume(parts_->ring);
  // After the detach no record is made, and those still read are older than it, the run time
  // pending then timed at it: the horizon stays where it was.
  if (m >= 0 && !parts_->detached)
    parts_->horizon =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
  if (m < 0 && m != -EINTR) throw sys_error(-m, "the kernel engine's ring buffer");
  size_t handed = static_cast<size_t>(std::max(n, 0) + std::max(m, 0));
  if (handed == 0 && parts_->detached && !parts_->pending_at_end.empty()) {
    for (const auto& r : parts_->pending_at_end) parts_->handler(parts_->context, r);
    handed = parts_->pending_at_end.size();
    parts_->pending_at_end.clear();
  }
  return handed;
}

void sched_engine::detach() {
  if (parts_->detached) return;
  sched_engine_bpf__detach(parts_->skel);
  parts_->detached = true;
  // The run time the running tasks accrued since their last switch has no switch to carry it
  // any more: it comes out now, one run-time record per CPU, after every record made before.
  int cpus = libbpf_num_possible_cpus();
  int fd = bpf_map__fd(parts_->skel->maps.pending);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  for (__u32 cpu = 0; cpus > 0 && cpu < static_cast<__u32>(cpus); ++cpu) {
    sched_engine_pending slot{};
    if (bpf_map_lookup_elem(fd, &cpu, &slot) != 0 || slot.runtime == 0) continue;
    sched_engine_record r{};
    r.time = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
    r.kind = SCHED_ENGINE_RUNTIME;
    r.cpu = cpu;
    r.task_tid = r.context_tid = slot.tid;
    r.task_pid = r.context_pid = slot.pid;
    std::memcpy(r.task_comm, slot.comm, sizeof r.task_comm);
    r.value = slot.runtime;
    parts_->pending_at_end.push_back(r);
  }
}

std::uint64_t sched_engine::lost() const {
  int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return 0;
  std::vector<__u64> counts(static_cast<size_t>(cpus));
  __u32 zero = 0;
  if (bpf_map_lookup_elem(bpf_map__fd(parts_->skel->maps.lost), &zero, counts.data()) != 0) return 0;
  std::uint64_t sum = 0;
  for (auto c : counts) sum += c;
  return sum;
}

std::uint64_t sched_engine::buffer_bytes() const { return parts_->buffer; }

std::uint64_t sched_engine::horizon() const { return parts_->horizon; }

}  // namespace outside
