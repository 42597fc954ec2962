// The kernel engine's records in time order and as the replay's events.
#include "kavel_hostscope/lib_sched_engine.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

using number_text_cache = sched_engine_events::number_texts::text[sched_engine_events::number_texts::kKept];

std::string_view number_text(number_text_cache& kept, std::uint32_t value) {
  auto& t = kept[value % sched_engine_events::number_texts::kKept];
  if (t.length == 0 || t.value != value) {
    auto [end, ec] = std::to_chars(t.chars, t.chars + sizeof t.chars, value);
    (void)ec;
    t.value = value;
    t.length = static_cast<std::uint8_t>(end - t.chars);
  }
  return {t.chars, t.length};
}

std::string_view comm_text(const char (&comm)[SCHED_ENGINE_COMM]) { return {comm, ::strnlen(comm, sizeof comm)}; }

// The fields a record does not set, as a fresh event has them. One by one: an assignment of a
// whole fresh event is built in a temporary and copied, which cost more than all the rest of
// a record's conversion.
void clear_unset(lib_sched::trace_info& e) {
  static_assert(sizeof(void*) != 8 || sizeof(lib_sched::trace_info) == 168,
                "a field added to the event must be cleared here too");
  e.orig_cpu = 0;
  e.dest_cpu = 0;
  e.runtime = 0;
  e.next_comm = {};
  e.next_tid = {};
  e.child_tid = {};
  e.next_own = false;
}

}  // namespace

bool sched_engine_events::cpu_queue::add(const held_record& r) {
  if (held == slots.size()) {
    // Full: twice the size, the records laid out from the start again.
    std::vector<held_record> larger(std::max<size_t>(256, 2 * slots.size()));
    for (size_t i = 0; i < held; ++i) larger[i] = at(i);
    slots.swap(larger);
    first = 0;
  }
  size_t to = held;
  while (to > 0 && at(to - 1).record.time > r.record.time) --to;
  for (size_t i = held; i > to; --i) at(i) = at(i - 1);
  at(to) = r;
  ++held;
  return to == 0;
}

void sched_engine_events::add(const sched_engine_record& record) {
  if (any_released_ && record.time < released_) ++late_;
  if (record.cpu >= cpus_.size()) cpus_.resize(record.cpu + 1);
  cpus_[record.cpu].add(held_record{order_++, record});
  ++held_;
  heads_stale_ = true;
}

const sched_engine_record* sched_engine_events::release(bool at_end, std::uint64_t before) {
  if (held_ == 0) return nullptr;
  auto heap_order = [this](std::uint32_t a, std::uint32_t b) { return later(cpus_[a].at(0), cpus_[b].at(0)); };
  auto take_front = [&] {
    std::pop_heap(heads_.begin(), heads_.end(), heap_order);
    top_ = heads_.back();
    heads_.pop_back();
  };
  if (heads_stale_) {
    heads_.clear();
    for (std::uint32_t c = 0; c < cpus_.size(); ++c)
      if (cpus_[c].held > 0) heads_.push_back(c);
    std::make_heap(heads_.begin(), heads_.end(), heap_order);
    take_front();
    heads_stale_ = false;
  }
  cpu_queue& q = cpus_[top_];
  const auto& oldest = q.at(0).record;
  if (oldest.time >= before || (!at_end && oldest.time + kReorderWindow > horizon_)) return nullptr;
  q.first = (q.first + 1) & (q.slots.size() - 1);
  --q.held;
  --held_;
  if (q.held == 0) {
    if (!heads_.empty()) take_front();
  } else if (!heads_.empty() && later(q.at(0), cpus_[heads_.front()].at(0))) {
    heads_.push_back(top_);
    std::push_heap(heads_.begin(), heads_.end(), heap_order);
    take_front();
  }
  released_ = std::max<std::uint64_t>(released_, oldest.time);
  any_released_ = true;
  return &oldest;
}

bool sched_engine_events::next_record(sched_engine_record& record, bool at_end) {
  const sched_engine_record* r = release(at_end);
  if (r) record = *r;
  return r != nullptr;
}

bool sched_engine_events::next(lib_sched::trace_info& event, bool at_end, std::uint64_t before) {
  // A switch that carries its leaving task's run time is two events: the run time first, as
  // the scheduler accounted it just before switching, then the switch.
  if (carried_) {
    carried_ = false;
    convert(*current_, numbers_, event, hidden_pid_);
    return true;
  }
  current_ = release(at_end, before);
  if (!current_) return false;
  if (current_->kind == SCHED_ENGINE_SWITCH && current_->value != 0) {
    carried_ = true;
    convert_runtime(*current_, numbers_, event, hidden_pid_);
    return true;
  }
  convert(*current_, numbers_, event, hidden_pid_);
  return true;
}

// What every event of a record holds: its time, CPU, context and task; the rest cleared.
void sched_engine_events::set_task_fields(const sched_engine_record& r, number_texts& numbers, lib_sched::trace_info& e,
                                          std::uint32_t hidden_pid) {
  clear_unset(e);
  e.timestamp = static_cast<std::int64_t>(r.time);
  e.cpu = static_cast<long>(r.cpu);
  e.context_pid = number_text(numbers.context_pid, r.context_pid);
  e.context_tid = number_text(numbers.context_tid, r.context_tid);
  e.comm = comm_text(r.task_comm);
  e.tid = number_text(numbers.tid, r.task_tid);
  e.own = hidden_pid != 0 && r.task_pid == hidden_pid;
}

void sched_engine_events::convert_runtime(const sched_engine_record& r, number_texts& numbers, lib_sched::trace_info& e,
                                          std::uint32_t hidden_pid) {
  // The texts point into `r` itself: the caller's record outlives the event, a copy would not.
  set_task_fields(r, numbers, e, hidden_pid);
  e.type = lib_sched::trace_kind::runtime;
  e.runtime = static_cast<std::int64_t>(r.value);
}

void sched_engine_events::convert(const sched_engine_record& r, number_texts& numbers, lib_sched::trace_info& e,
                                  std::uint32_t hidden_pid) {
  using kind = lib_sched::trace_kind;
  set_task_fields(r, numbers, e, hidden_pid);
  switch (r.kind) {
    case SCHED_ENGINE_WAKING:
    case SCHED_ENGINE_WAKEUP_NEW:
      e.type = kind::wakeup;
      e.orig_cpu = r.cpu_a;
      break;
    case SCHED_ENGINE_SWITCH:
      e.type = kind::context_switch;
      e.next_comm = comm_text(r.other_comm);
      e.next_tid = number_text(numbers.other_tid, r.other_tid);
      e.next_own = hidden_pid != 0 && r.other_pid == hidden_pid;
      break;
    case SCHED_ENGINE_RUNTIME:
      e.type = kind::runtime;
      e.runtime = static_cast<std::int64_t>(r.value);
      break;
    case SCHED_ENGINE_MIGRATE:
      e.type = kind::migration;
      e.orig_cpu = r.cpu_a;
      e.dest_cpu = r.cpu_b;
      break;
    case SCHED_ENGINE_FORK:
      e.type = kind::fork;
      e.child_tid = number_text(numbers.other_tid, r.other_tid);
      break;
    default:
      e.type = kind::none;
      break;
  }
}
