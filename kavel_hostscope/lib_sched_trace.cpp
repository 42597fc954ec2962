// The dump source (`perf sched script` lines as typed events) and the one replay of typed
// events into task records.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kavel_hostscope/lib_sched.h"
#include "support/strings.h"
#include "support/text_template.h"

namespace {

// Sums of nanoseconds. A damaged trace can name run times and time stamps near the top of the
// range; a sum beyond it stays at the largest (or smallest) value rather than wrapping.
std::int64_t add_ns(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// The program's own activity and that of the recorder are not part of the picture.
bool is_own_task(std::string_view comm) { return comm == "perf" || comm == "perf-exec" || comm == "kavel_hostscope"; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

template <typename T>
bool read_number(std::string_view text, T& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // "inf" and "nan" read as numbers but would poison every sum they reach.
  if constexpr (std::is_floating_point_v<T>) return std::isfinite(value);
  return true;
}

// "<seconds>.<fraction>" as whole nanoseconds. The dump prints nine digits of fraction; fewer
// are read as if padded with zeros, and digits beyond the ninth are below what the clock
// counts and are dropped. Reading it as a real number instead would put 1.5 us delays a
// rounding error away from 2 us.
bool read_time_ns(std::string_view text, std::int64_t& ns) {
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.empty())) return false;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (ec != std::errc() || end != whole.data() + whole.size() || seconds < 0) return false;
  constexpr std::int64_t per_second = 1'000'000'000;
  if (seconds > INT64_MAX / per_second - 1) return false;
  std::int64_t part = 0;
  std::int64_t scale = per_second;
  for (char c : fraction) {
    if (c < '0' || c > '9') return false;
    if (scale > 1) {
      scale /= 10;
      part += (c - '0') * scale;
    }
  }
  ns = seconds * per_second + part;
  return true;
}

// The kernel prints CPU numbers as non-negative ints; anything else is not a CPU, and keeping
// it in range lets the node arithmetic work without overflow.
bool read_cpu(std::string_view text, long& cpu) {
  int value = 0;
  if (!read_number(text, value) || value < 0) return false;
  cpu = value;
  return true;
}

// The tracepoint's name: the event text up to its first ":". The values after it hold task
// names, which any user chooses, so the kind of a line is never judged by them.
std::string_view tracepoint_name(std::string_view event) { return event.substr(0, event.find(':')); }

struct event_shape {
  const char* test;
  lib_sched::trace_kind kind;
  support::text_template pattern;
};

// In the order the kinds are tested; sched_stat_wait and sched_stat_sleep share a kind.
// A task name is free text of up to 15 bytes, and may hold what looks like the fields after
// it ("w pid=7 prio=3"): it takes the longest text ("{*}") that leaves the fields of the fixed
// layout after it, which never hold the literal that ends the name, so they are read from the
// right, as the kernel wrote them.
const std::array<event_shape, 7>& event_shapes() {
  using lib = lib_sched;
  static const std::array<event_shape, 7> shapes = {{
      {"sched_wak", lib::trace_kind::wakeup, support::text_template("{}: comm={*} pid={} prio={} target_cpu={}")},
      {"sched_stat_runtime", lib::trace_kind::runtime, support::text_template("{}: comm={*} pid={} runtime={} {}")},
      {"sched_switch", lib::trace_kind::context_switch,
       support::text_template("{}: prev_comm={*} prev_pid={} {} next_comm={*} next_pid={} {}")},
      {"sched_migrate_task", lib::trace_kind::migration,
       support::text_template("{}: comm={*} pid={} prio={} orig_cpu={} dest_cpu={}")},
      {"sched_process_fork", lib::trace_kind::fork,
       support::text_template("{}: comm={*} pid={} child_comm={*} child_pid={}")},
      {"sched_stat_wait", lib::trace_kind::wait, support::text_template("{}: comm={*} pid={} delay={} {}")},
      {"sched_stat_sleep", lib::trace_kind::wait, support::text_template("{}: comm={*} pid={} delay={} {}")},
  }};
  return shapes;
}

// The last `count` white-space separated fields of text, last one first.
size_t last_fields(std::string_view text, std::string_view* fields, size_t count) {
  size_t found = 0;
  size_t end = text.size();
  while (found < count) {
    while (end > 0 && is_blank(text[end - 1])) --end;
    if (end == 0) break;
    size_t start = end;
    while (start > 0 && !is_blank(text[start - 1])) --start;
    fields[found++] = text.substr(start, end - start);
    end = start;
  }
  return found;
}

// The hash of the replay's keyed tables. Names are at most 15 bytes and ids a few digits:
// whole words at a time, each mixed in by a multiply and a shift, with the length in the last
// word so that "a" and "a\0" differ. h is the seed, or the hash of the texts before.
constexpr std::uint64_t kHashSeed = 0x9E3779B97F4A7C15ULL;

[[gnu::always_inline]] inline std::uint64_t hash_text(std::uint64_t h, std::string_view text) {
  constexpr std::uint64_t k = kHashSeed;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  // The rest in loads of fixed size (two that may overlap, or three bytes), which the
  // compiler keeps inline where a copy of n bytes would be a call.
  std::uint64_t w = 0;
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    w = (static_cast<std::uint64_t>(a) << 32) | b;
  } else if (n > 0) {
    w = static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16;
  }
  h = (h ^ w ^ (static_cast<std::uint64_t>(text.size()) << 56)) * k;
  return h ^ (h >> 32);
}

// Whether two texts are equal. Keys are short names and ids, for which a call of the general
// compare costs more than the comparison: up to 16 bytes in loads of fixed size, as in
// hash_text.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto load8 = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  auto load4 = [](const char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(p, q, n) == 0;
    return ((load8(p) ^ load8(q)) | (load8(p + n - 8) ^ load8(q + n - 8))) == 0;
  }
  if (n >= 4) return ((load4(p) ^ load4(q)) | (load4(p + n - 4) ^ load4(q + n - 4))) == 0;
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

}  // namespace

lib_sched::pid_filter lib_sched::pid_filter::from(const std::optional<std::string>& pid) {
  pid_filter f;
  if (!pid) return f;
  f.active = true;
  f.items = support::to_strings(support::split(*pid, ','));
  return f;
}

lib_sched::tid_map::tid_map(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [tid, pid] : entries) add(tid, pid);
}

[[gnu::always_inline]] inline size_t lib_sched::tid_map::slot_of(std::uint64_t h, std::string_view tid) const {
  size_t mask = slots_.size() - 1;
  auto tag = static_cast<std::uint32_t>(h >> 32);
  for (size_t at = h & mask;; at = (at + 1) & mask) {
    const table_slot& s = slots_[at];
    if (s.index1 == 0 || (s.tag == tag && same_text(entries_[s.index1 - 1].first, tid))) return at;
  }
}

void lib_sched::tid_map::grow() {
  std::vector<table_slot> old = std::move(slots_);
  slots_.assign(std::max<size_t>(64, old.size() * 2), table_slot{});
  size_t mask = slots_.size() - 1;
  for (const table_slot& s : old) {
    if (s.index1 == 0) continue;
    size_t at = hash_text(kHashSeed, entries_[s.index1 - 1].first) & mask;
    while (slots_[at].index1 != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

const std::string* lib_sched::tid_map::find(std::string_view tid) const {
  if (slots_.empty()) return nullptr;
  const table_slot& s = slots_[slot_of(hash_text(kHashSeed, tid), tid)];
  return s.index1 == 0 ? nullptr : &entries_[s.index1 - 1].second;
}

const lib_sched::tid_map::value_type& lib_sched::tid_map::add(std::string_view tid, std::string_view pid) {
  // At most half full, so that a probe ends after a slot or two.
  if (2 * (entries_.size() + 1) > slots_.size()) grow();
  std::uint64_t h = hash_text(kHashSeed, tid);
  table_slot& s = slots_[slot_of(h, tid)];
  if (s.index1 != 0) return entries_[s.index1 - 1];
  s.index1 = static_cast<std::uint32_t>(entries_.size() + 1);
  s.tag = static_cast<std::uint32_t>(h >> 32);
  return entries_.emplace_back(std::string(tid), std::string(pid));
}

bool lib_sched::tid_map::operator==(const tid_map& other) const {
  if (size() != other.size()) return false;
  for (const auto& [tid, pid] : entries_) {
    const std::string* theirs = other.find(tid);
    if (!theirs || *theirs != pid) return false;
  }
  return true;
}

[[gnu::always_inline]] inline std::uint64_t lib_sched::task_table::hash(std::string_view comm, std::string_view tid) {
  return hash_text(hash_text(kHashSeed, tid), comm);
}

[[gnu::always_inline]] inline lib_sched::table_slot& lib_sched::task_table::slot_of(std::uint64_t h,
                                                                                    std::string_view comm,
                                                                                    std::string_view tid) {
  size_t mask = slots_.size() - 1;
  auto tag = static_cast<std::uint32_t>(h >> 32);
  for (size_t at = h & mask;; at = (at + 1) & mask) {
    table_slot& s = slots_[at];
    if (s.index1 == 0) return s;
    if (s.tag == tag) {
      const task_info& t = records_[s.index1 - 1];
      if (same_text(t.tid, tid) && same_text(t.comm, comm)) return s;
    }
  }
}

void lib_sched::task_table::grow() {
  std::vector<table_slot> old = std::move(slots_);
  slots_.assign(std::max<size_t>(128, old.size() * 2), table_slot{});
  size_t mask = slots_.size() - 1;
  for (const table_slot& s : old) {
    if (s.index1 == 0) continue;
    const task_info& t = records_[s.index1 - 1];
    size_t at = hash(t.comm, t.tid) & mask;
    while (slots_[at].index1 != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

lib_sched::task_info* lib_sched::task_table::find(std::string_view comm, std::string_view tid) {
  if (slots_.empty()) return nullptr;
  table_slot& s = slot_of(hash(comm, tid), comm, tid);
  return s.index1 == 0 ? nullptr : &records_[s.index1 - 1];
}

[[gnu::always_inline]] inline bool lib_sched::task_table::holds(std::uint32_t index1, std::string_view comm,
                                                                std::string_view tid) const {
  if (index1 == 0) return false;
  const task_info& t = records_[index1 - 1];
  return same_text(t.tid, tid) && same_text(t.comm, comm);
}

lib_sched::task_info& lib_sched::task_table::find_or_add(std::string_view comm, std::string_view tid) {
  if (holds(recent_[0], comm, tid)) return records_[recent_[0] - 1];
  if (holds(recent_[1], comm, tid)) {
    std::swap(recent_[0], recent_[1]);
    return records_[recent_[0] - 1];
  }
  // The last two characters of the tid (the text itself when shorter), mixed into 6 bits.
  unsigned last2 = 0;
  if (!tid.empty())
    last2 = static_cast<unsigned char>(tid.back()) |
            static_cast<unsigned>(static_cast<unsigned char>(tid[tid.size() > 1 ? tid.size() - 2 : 0])) << 8;
  std::uint32_t& cached = by_tid_[((last2 ^ static_cast<unsigned>(tid.size())) * 0x9E37u >> 10) & 63];
  if (holds(cached, comm, tid)) {
    recent_[1] = recent_[0];
    recent_[0] = cached;
    return records_[cached - 1];
  }
  // At most half full, so that a probe ends after a slot or two.
  if (2 * (records_.size() + 1) > slots_.size()) grow();
  std::uint64_t h = hash(comm, tid);
  table_slot& s = slot_of(h, comm, tid);
  if (s.index1 == 0) {
    // Four-fold steps move a third of what the records hold on the way to their final number,
    // where doubling moves all of it; the part of a step not yet filled is address space
    // only, as memory that was never written takes no page.
    if (records_.size() == records_.capacity()) records_.reserve(std::max<size_t>(64, records_.capacity() * 4));
    s.index1 = static_cast<std::uint32_t>(records_.size() + 1);
    s.tag = static_cast<std::uint32_t>(h >> 32);
    task_info& t = records_.emplace_back();
    t.tid = std::string(tid);
    t.comm = std::string(comm);
  }
  recent_[1] = recent_[0];
  recent_[0] = s.index1;
  cached = s.index1;
  return records_[s.index1 - 1];
}

std::vector<lib_sched::task_info> lib_sched::task_table::take_records() {
  slots_.clear();
  recent_ = {};
  by_tid_ = {};
  return std::move(records_);
}

lib_sched::trace_kind lib_sched::tracepoint_kind(std::string_view name) {
  for (const auto& s : event_shapes())
    if (name.substr(0, std::strlen(s.test)) == s.test) return s.kind;
  return trace_kind::none;
}

std::optional<lib_sched::trace_info> lib_sched::read_dump_line(std::string_view line, bool* unreadable) {
  if (unreadable) *unreadable = false;
  size_t mark = line.find("sched:");
  if (mark == std::string_view::npos) return std::nullopt;
  // The dump's own fields before "sched:" and the tracepoint's name hold no user text; the
  // values after the name do.
  std::string_view head = line.substr(0, mark);
  std::string_view event = line.substr(mark + 6);
  std::string_view name = tracepoint_name(event);
  if (contains(head, "Ignoring.") || contains(name, "Ignoring.")) return std::nullopt;

  const event_shape* shape = nullptr;
  for (const auto& s : event_shapes()) {
    if (name.substr(0, std::strlen(s.test)) == s.test) {
      shape = &s;
      break;
    }
  }
  if (!shape) return std::nullopt;  // sched_stat_iowait and every other tracepoint

  auto fail = [&] {
    if (unreadable) *unreadable = true;
    return std::nullopt;
  };
  std::array<std::string_view, 8> v;
  if (!shape->pattern.match(event, v)) return fail();

  trace_info rec;
  rec.type = shape->kind;
  if (rec.type == trace_kind::fork) {
    // A fork line is used for its pid= and child_pid= values alone; the fields before
    // "sched:" are not read for it.
    rec.comm = v[1];
    rec.tid = v[2];
    rec.child_tid = v[4];
    return rec;
  }

  switch (rec.type) {
    case trace_kind::wakeup:
      rec.comm = v[1];
      rec.tid = v[2];
      if (!read_cpu(v[4], rec.orig_cpu)) return fail();
      break;
    case trace_kind::runtime:
      rec.comm = v[1];
      rec.tid = v[2];
      // The kernel counts run time in unsigned nanoseconds; a negative sum would make the
      // table's order meaningless.
      if (!read_number(v[3], rec.runtime) || rec.runtime < 0) return fail();
      break;
    case trace_kind::context_switch:
      rec.comm = v[1];
      rec.tid = v[2];
      rec.next_comm = v[4];
      rec.next_tid = v[5];
      break;
    case trace_kind::migration:
      rec.comm = v[1];
      rec.tid = v[2];
      if (!read_cpu(v[4], rec.orig_cpu) || !read_cpu(v[5], rec.dest_cpu)) return fail();
      break;
    default:  // wait or sleep
      rec.comm = v[1];
      rec.tid = v[2];
      break;
  }

  // "<pid>/<tid> [<cpu>] <seconds>:" before "sched:".
  std::string_view fields[3];
  if (last_fields(head, fields, 3) < 3) return fail();
  std::string_view stamp = fields[0].substr(0, fields[0].find(':'));
  if (!read_time_ns(stamp, rec.timestamp)) return fail();
  std::string_view context = fields[2];
  size_t slash = context.find('/');
  if (slash == std::string_view::npos) return fail();
  rec.context_pid = context.substr(0, slash);
  rec.context_tid = context.substr(slash + 1);
  // The CPU is told, not needed: a field that is no "[<cpu>]" leaves it unsaid.
  std::string_view cpu = fields[1];
  if (cpu.size() > 2 && cpu.front() == '[' && cpu.back() == ']' && !read_cpu(cpu.substr(1, cpu.size() - 2), rec.cpu))
    rec.cpu = -1;
  return rec;
}

std::optional<lib_sched::trace_info> lib_sched::parse_sched_trace(std::string_view line, thread_tables& threads,
                                                                  bool* unreadable) {
  auto rec = read_dump_line(line, unreadable);
  if (!rec) return rec;
  note_threads(*rec, threads);
  if (rec->type == trace_kind::fork) return std::nullopt;
  return rec;
}

void lib_sched::note_threads(const trace_info& event, thread_tables& threads) {
  if (event.type == trace_kind::fork) {
    // The child was forked by the process named by the event's pid= value; for a new process
    // that is its parent, which its own events will correct.
    threads.forked_by.add(event.child_tid, event.tid);
    return;
  }
  // The event was written in this thread's context: the kernel's own word on its process.
  threads.own.add(event.context_tid, event.context_pid);
}

std::string lib_sched::label_of(std::string_view tid, const thread_tables& threads) {
  const std::string* own = threads.own.find(tid);
  const std::string* forked = own ? nullptr : threads.forked_by.find(tid);
  std::string_view pid = own ? std::string_view(*own) : forked ? std::string_view(*forked) : tid;
  std::string label;
  label.reserve(pid.size() + 1 + tid.size());
  label.append(pid).push_back('/');
  label.append(tid);
  return label;
}

bool lib_sched::task_selected(const task_info& task, const thread_tables& threads, const pid_filter& filter) {
  if (!filter.active) return true;
  const std::string* own = threads.own.find(task.tid);
  const std::string* forked = threads.forked_by.find(task.tid);
  for (const auto& item : filter.items)
    if (task.tid == item || (own && *own == item) || (forked && *forked == item)) return true;
  return false;
}

void lib_sched::process_next_process(const trace_info& record, task_table& table) const {
  if (record.next_own || (own_tasks_by_name && is_own_task(record.next_comm))) return;
  task_info& task = table.find_or_add(record.next_comm, record.next_tid);
  task.carried = false;
  std::int64_t t = record.timestamp;
  std::int64_t delay = 0;
  if (task.wakeup_time != no_time) {
    delay = t - task.wakeup_time;
    task.wakeup_time = no_time;
    task.max_delay = std::max(task.max_delay, delay);
    task.delay = add_ns(task.delay, delay);
    count_delay(task.delay_hist, delay);
  }
  std::int64_t off = delay;
  if (task.switch_out_time != no_time) {
    off = t - task.switch_out_time;
    task.switch_out_time = no_time;
  }
  task.off_cpu = add_ns(task.off_cpu, off);
  task.max_off_cpu = std::max(task.max_off_cpu, off);
}

lib_sched::task_info& lib_sched::fill_cpu_id(task_info& task, long cpu) const {
  if (task.cpu_map.empty()) task.cpu_map.push_back(cpu);
  if (task.numa_map.empty()) task.numa_map.push_back(get_node_id(cpu));
  return task;
}

int lib_sched::get_node_id(long cpu) const {
  // A host whose lscpu counts more nodes than CPUs (memory-only nodes) has fewer than one CPU
  // per node; everything is then placed on node 0 rather than dividing by zero.
  if (threads_per_node <= 0) return 0;
  // In whole numbers: with h = num_thread / 2 and w = threads_per_node / 2, cpu / w is
  // 2 cpu / threads_per_node and (cpu - h) / w is (2 cpu - num_thread) / threads_per_node. A CPU
  // number far beyond the host's (from a trace recorded elsewhere) must not overflow the node.
  long long c = std::clamp<long long>(cpu, 0, LLONG_MAX / 2);
  long long node;
  if (threads_per_core > 1) {
    long long twice = 2 * c;
    node = (twice < num_thread ? twice : twice - num_thread) / threads_per_node;
  } else {
    node = c / threads_per_node;
  }
  return static_cast<int>(std::min<long long>(node, INT_MAX));
}

struct lib_sched::replay_state {
  thread_tables threads;
  task_table process_table;
  // The thread ids of the last two contexts noted in the thread tables, latest first, as
  // their entries there hold them: runs of events from one thread's context, or from two
  // taking turns on a CPU, are the rule, and their entries are there already. An add that
  // makes an entry may move the others, so the older one is forgotten then.
  std::array<const std::string*, 2> recent_contexts{};
};

void lib_sched::replay_event(replay_state& st, const trace_info& event) const {
  if (event.type == trace_kind::none) return;
  if (event.type == trace_kind::fork) {
    note_threads(event, st.threads);
    return;
  }
  // What note_threads does for an event other than a fork, keeping the entry.
  auto& recent = st.recent_contexts;
  if (!recent[0] || !same_text(event.context_tid, *recent[0])) {
    if (recent[1] && same_text(event.context_tid, *recent[1])) {
      std::swap(recent[0], recent[1]);
    } else {
      size_t known = st.threads.own.size();
      const std::string* entry = &st.threads.own.add(event.context_tid, event.context_pid).first;
      recent[1] = st.threads.own.size() == known ? recent[0] : nullptr;
      recent[0] = entry;
    }
  }
  // The program's own tasks and the recorder's get no row. A switch away from one of them
  // still puts the entering task on the CPU: only the leaving half is not counted.
  bool own = event.own || (own_tasks_by_name && is_own_task(event.comm));
  if (own && event.type != trace_kind::context_switch) return;
  task_info* task = nullptr;
  if (!own) {
    task = &st.process_table.find_or_add(event.comm, event.tid);
    task->carried = false;
  }
  switch (event.type) {
    case trace_kind::wakeup:
      task->wakeup_time = event.timestamp;
      fill_cpu_id(*task, event.orig_cpu);
      break;
    case trace_kind::runtime:
      task->on_cpu = add_ns(task->on_cpu, event.runtime);
      break;
    case trace_kind::context_switch:
      if (task) {
        task->switches += 1;
        task->switch_out_time = event.timestamp;
      }
      process_next_process(event, st.process_table);
      break;
    case trace_kind::migration:
      fill_cpu_id(*task, event.orig_cpu);
      if (event.orig_cpu != event.dest_cpu) {
        task->migrations += 1;
        task->cpu_map.push_back(event.dest_cpu);
        int to = get_node_id(event.dest_cpu);
        if (get_node_id(event.orig_cpu) != to) task->numa_map.push_back(to);
      }
      break;
    default:  // wait or sleep: the record exists now, nothing more
      break;
  }
}

std::vector<lib_sched::task_info> lib_sched::analyse_trace(const std::function<bool(std::string&)>& next_line,
                                                           const std::optional<std::string>& pid,
                                                           size_t* unreadable) const {
  std::string line;
  size_t bad_lines = 0;
  auto tasks = analyse_events(
      [&](trace_info& event) {
        while (next_line(line)) {
          // The dump is read line by line rather than whole, so trailing blanks go per line.
          std::string_view text = line;
          while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
          bool bad = false;
          auto rec = read_dump_line(text, &bad);
          if (bad) ++bad_lines;
          if (rec) {
            event = *rec;
            return true;
          }
        }
        return false;
      },
      pid);
  if (unreadable) *unreadable = bad_lines;
  return tasks;
}

std::vector<lib_sched::task_info> lib_sched::analyse_events(const event_source& next_event,
                                                            const std::optional<std::string>& pid) const {
  replay_state st;
  trace_info event;
  while (next_event(event)) replay_event(st, event);
  return finish_records(st.process_table.take_records(), st.threads, pid);
}

std::shared_ptr<lib_sched::replay_state> lib_sched::new_replay() { return std::make_shared<replay_state>(); }

std::vector<lib_sched::task_info> lib_sched::replay_interval(replay_state& st, const event_source& next_event,
                                                             const std::optional<std::string>& pid) const {
  trace_info event;
  while (next_event(event)) replay_event(st, event);
  std::vector<task_info> records = st.process_table.take_records();
  // A task waiting for a CPU, or off it, when the interval ends carries the time it began so,
  // so that the delay or the off-CPU time it ends in a later interval is counted there whole.
  // Only such tasks stay in the table: one that has gone for good costs nothing after the
  // interval in which it was last seen ended (but for its thread-table entries).
  for (const auto& t : records) {
    if (t.wakeup_time == no_time && t.switch_out_time == no_time) continue;
    task_info& next = st.process_table.find_or_add(t.comm, t.tid);
    next.wakeup_time = t.wakeup_time;
    next.switch_out_time = t.switch_out_time;
    if (!t.cpu_map.empty()) next.cpu_map.push_back(t.cpu_map.back());
    if (!t.numa_map.empty()) next.numa_map.push_back(t.numa_map.back());
    next.carried = true;
  }
  std::erase_if(records, [](const task_info& t) { return t.carried; });
  return finish_records(std::move(records), st.threads, pid);
}

std::vector<lib_sched::task_info> lib_sched::finish_records(std::vector<task_info> records,
                                                            const thread_tables& threads,
                                                            const std::optional<std::string>& pid) {
  // Labels and the filter are settled only now: a thread is often woken, or forked, before
  // the first line written in its own context says which process it belongs to.
  pid_filter filter = pid_filter::from(pid);
  std::erase_if(records, [&](const task_info& t) { return !task_selected(t, threads, filter); });
  for (auto& t : records) t.pid_tid = label_of(t.tid, threads);

  // The order is found on positions and then applied in place, one cycle of the permutation
  // at a time: a host with tens of thousands of tasks has megabytes of records, and copying
  // them (or a sort's scratch copy) into fresh memory takes longer than the sort.
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return records[a].on_cpu > records[b].on_cpu; });
  // records[j] is to receive what stood at order[j]; order[j] = j once it has.
  for (size_t start = 0; start < records.size(); ++start) {
    if (order[start] == start) continue;
    task_info first = std::move(records[start]);
    size_t j = start;
    while (order[j] != start) {
      size_t from = order[j];
      records[j] = std::move(records[from]);
      order[j] = j;
      j = from;
    }
    records[j] = std::move(first);
    order[j] = j;
  }
  return records;
}
