// The kernel engine's records in time order and as the replay's events.
#include "kavel_hostscope/lib_sched_engine.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

namespace {

std::string_view number_text(char (&text)[12], std::uint32_t value) {
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  (void)ec;
  return {text, static_cast<size_t>(end - text)};
}

std::string_view comm_text(const char (&comm)[SCHED_ENGINE_COMM]) { return {comm, ::strnlen(comm, sizeof comm)}; }

}  // namespace

void sched_engine_events::add(const sched_engine_record& record) {
  if (any_released_ && record.time < released_) ++late_;
  newest_ = std::max<std::uint64_t>(newest_, record.time);
  auto at = queue_.end();
  while (at != queue_.begin() && std::prev(at)->record.time > record.time) --at;
  queue_.insert(at, held_record{order_++, record});
}

bool sched_engine_events::next_record(sched_engine_record& record, bool at_end) {
  if (queue_.empty()) return false;
  const auto& oldest = queue_.front().record;
  if (!at_end && oldest.time + kReorderWindow > newest_) return false;
  record = oldest;
  queue_.pop_front();
  released_ = std::max<std::uint64_t>(released_, record.time);
  any_released_ = true;
  return true;
}

bool sched_engine_events::next(lib_sched::trace_info& event, bool at_end) {
  if (!next_record(current_, at_end)) return false;
  convert(current_, numbers_, event, hidden_pid_);
  return true;
}

void sched_engine_events::convert(const sched_engine_record& r, number_texts& numbers, lib_sched::trace_info& e,
                                  std::uint32_t hidden_pid) {
  using kind = lib_sched::trace_kind;
  e = lib_sched::trace_info{};
  e.timestamp = static_cast<std::int64_t>(r.time);
  e.cpu = static_cast<long>(r.cpu);
  e.context_pid = number_text(numbers.context_pid, r.context_pid);
  e.context_tid = number_text(numbers.context_tid, r.context_tid);
  e.comm = comm_text(r.task_comm);
  e.tid = number_text(numbers.tid, r.task_tid);
  e.own = hidden_pid != 0 && r.task_pid == hidden_pid;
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
