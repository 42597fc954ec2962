// The kernel engine as a source of the scheduler analysis: the engine's compact records
// (outside_tools/sched_engine.h) put in time order and turned into the replay's typed events
// (lib_sched::trace_info), so that the one replay makes the table from either engine.
//
// Order. The engine hands records out one CPU's ring after another (outside_tools/
// sched_engine.h): each CPU's records in the order of their times, the CPUs' runs interleaved
// as the reader met them. Records are held per CPU, each CPU's in time order (equal times in
// the order they arrived), and released by a merge of the CPUs' oldest: the oldest of all is
// released only once the reader has passed every ring at a time kReorderWindow after it
// (passed()), or at the end. A record made before the reader passed its ring has been added
// by then, but for one whose program was still between its clock read and its submit, which
// takes microseconds (longer only on a virtual CPU its hypervisor paused): the window is that
// margin. The events thus reach the replay in time order whenever no record comes more than
// the window after the reader passed its ring; the tests measure that under a switch storm on
// every CPU and find it far within. A record that still arrives after a newer one was
// released is released at once, out of order, and counted (late()), never dropped in silence.
//
// A switch record carrying its leaving task's run time becomes two events at its time: the run
// time, then the switch (the order the scheduler accounts them in).
//
// Memory: the queues hold the records of one window and one poll of the reader, whatever the
// length of the run. Cost: a record is put in place from the newest end of its CPU's queue,
// nearly always where it already is, and a release costs a comparison with the next CPU's
// oldest, or where the turn passes to another CPU a heap step over the CPUs' oldest (log of
// the number of CPUs with records held), never one over all the records held.
#pragma once

#include <algorithm>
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

  // Takes a record, in the order the engine handed it out.
  void add(const sched_engine_record& record);
  // Every record made before `time` (ns, the records' clock) has been added, but for the
  // stragglers the window allows for; an earlier time than one passed before changes nothing.
  void passed(std::uint64_t time) { horizon_ = std::max(horizon_, time); }
  // An interval that ends at `time` has been replayed: a record older than that which still
  // comes counts as late (it is out of its interval), as one older than a released record does.
  void closed_before(std::uint64_t time) {
    released_ = std::max(released_, time);
    any_released_ = true;
  }
  // The next event in time order that may be released (with `at_end`: any held one), if its
  // time is before `before`; false when none may be yet. The event's texts stay valid until
  // the next call of next() or add().
  bool next(lib_sched::trace_info& event, bool at_end, std::uint64_t before = kNoLimit);
  static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
  // The next record in time order as next() would release it, without converting it.
  bool next_record(sched_engine_record& record, bool at_end);
  // Records that arrived after a newer one had been released.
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
  static void set_task_fields(const sched_engine_record& record, number_texts& numbers, lib_sched::trace_info& event,
                              std::uint32_t hidden_pid);
  struct held_record {
    std::uint64_t order;
    sched_engine_record record;
  };
  // One CPU's records in time order, ties in arrival order: a circular buffer of `held`
  // records from `first`, whose size is a power of two and grows (never shrinks) to the most
  // the CPU has had held at once. No allocation is made per record.
  struct cpu_queue {
    std::vector<held_record> slots;
    size_t first = 0, held = 0;
    held_record& at(size_t i) { return slots[(first + i) & (slots.size() - 1)]; }
    // Puts `r` in place from the newest end; true when it went before the oldest.
    bool add(const held_record& r);
  };
  std::uint32_t hidden_pid_;
  std::vector<cpu_queue> cpus_;
  // The CPU whose oldest record is the oldest of all (top_), and the other CPUs with records
  // held as a heap on their oldest record's time and order, oldest at the front; rebuilt
  // after records were added, kept up by each release. Runs of one CPU's records (a busy CPU
  // among idle ones) cost a comparison each: the heap moves only when another CPU's turn comes.
  std::uint32_t top_ = 0;
  std::vector<std::uint32_t> heads_;
  bool heads_stale_ = false;
  static bool later(const held_record& a, const held_record& b) {
    return a.record.time != b.record.time ? a.record.time > b.record.time : a.order > b.order;
  }
  // The oldest held record if it may be released now and its time is before `before`, taken
  // out of its queue; null if not.
  const sched_engine_record* release(bool at_end, std::uint64_t before = kNoLimit);
  size_t held_ = 0;
  std::uint64_t order_ = 0;
  std::uint64_t horizon_ = 0;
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
