// The kernel engine as a source of the scheduler analysis: the engine's compact records
// (outside_tools/sched_engine.h) put in time order and turned into the replay's typed events
// (lib_sched::trace_info), so that the one replay makes the table from either engine.
//
// Order. The ring buffer hands records out in the order they were reserved, which is their
// time order but for small steps back between CPUs (a record's time is read just before its
// reservation, which may wait for the buffer's lock). Records are held in a queue ordered by
// time (equal times in ring order) and one is released only once a record newer by
// kReorderWindow has arrived, or at the end. The events thus reach the replay in time order
// whenever no record arrives more than the window after a newer one; the tests measure the
// steps back under a switch storm on every CPU and find them far below it. A record that
// still arrives too late is released at once, out of order, and counted (late()), never
// dropped in silence.
//
// A switch record carrying its leaving task's run time becomes two events at its time: the run
// time, then the switch (the order the scheduler accounts them in).
//
// Memory: the queue holds the records of one window, whatever the length of the run. Cost:
// each record is put in place from the newest end of the queue, nearly always where it
// already is, so the order costs a comparison or two per record rather than a heap's log n.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kavel_hostscope/lib_sched.h"
#include "outside_tools/sched_engine_record.h"

class sched_engine_events {
 public:
  // The events of tasks of process hidden_pid (the program's own) are marked as own.
  explicit sched_engine_events(std::uint32_t hidden_pid = 0) : hidden_pid_(hidden_pid) {}

  // How long a record waits for older ones that are still to arrive: 10 ms of its time.
  static constexpr std::uint64_t kReorderWindow = 10'000'000;

  // Takes a record, in the order the ring buffer handed it out.
  void add(const sched_engine_record& record);
  // The next event in time order that may be released (with `at_end`: any held one); false
  // when none may be yet. The event's texts stay valid until the next call of next() or add().
  bool next(lib_sched::trace_info& event, bool at_end);
  // The next record in time order as next() would release it, without converting it.
  bool next_record(sched_engine_record& record, bool at_end);
  // Records that arrived after one newer than them by more than the window.
  std::uint64_t late() const { return late_; }
  size_t held() const { return held_; }

  // A record as the replay's event; the texts point into `record` and `numbers`. Each number
  // field keeps the texts of the ids it met last, so the few tasks of a busy CPU are written
  // out once rather than per record; a field holds one text per event, so none is overwritten
  // while its event is in use.
  struct number_texts {
    struct text {
      std::uint32_t value;
      std::uint8_t length;  // 0: empty
      char chars[11];
    };
    static constexpr size_t kKept = 64;
    text context_pid[kKept]{}, context_tid[kKept]{}, tid[kKept]{}, other_tid[kKept]{};
  };
  static void convert(const sched_engine_record& record, number_texts& numbers, lib_sched::trace_info& event,
                      std::uint32_t hidden_pid = 0);
  // The run time a switch record carries, as the replay's run-time event of the leaving task.
  static void convert_runtime(const sched_engine_record& record, number_texts& numbers, lib_sched::trace_info& event,
                              std::uint32_t hidden_pid = 0);

 private:
  struct held_record {
    std::uint64_t order;
    sched_engine_record record;
  };
  std::uint32_t hidden_pid_;
  // In time order, ties in ring order: a circular buffer of held_ records from first_, whose
  // size is a power of two and grows (never shrinks) to the most one window has held.
  // Records arrive nearly in order, so one is put in place by a walk back from the newest end
  // that is nearly always empty; no allocation is made per record.
  std::vector<held_record> queue_;
  size_t first_ = 0, held_ = 0;
  held_record& held_at(size_t i) { return queue_[(first_ + i) & (queue_.size() - 1)]; }
  // The oldest held record if it may be released now, taken out of the queue; null if not.
  const sched_engine_record* release(bool at_end);
  std::uint64_t order_ = 0;
  std::uint64_t newest_ = 0;
  std::uint64_t released_ = 0;  // the time of the last record released
  bool any_released_ = false;
  std::uint64_t late_ = 0;
  // The record last released, read where it is held: its slot is taken again only by an
  // add(), and records are added only once the replay has asked for an event that is not
  // there yet, so never while the event made from it is in use.
  const sched_engine_record* current_ = nullptr;
  bool carried_ = false;  // current_'s run time was released; its switch comes next
  number_texts numbers_{};
};
