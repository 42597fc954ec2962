// The recording source of the scheduler analysis: the recorder's file read directly, as typed
// events (lib_sched::trace_info) in the order in which `perf sched script` prints them.
//
// The file's layout is walked by outside::recording_file; the tracepoint formats come from the
// file's tracing data and are read by libtraceevent, so every field is found by its name
// ("prev_comm", "next_pid", ...) at the place the recording's own kernel gave it.
//
// Order. The recorder writes each CPU's buffer in turn, so the records are not in time order;
// it marks rounds (FINISHED_ROUND) after which no record is older than any before the previous
// mark. The events are replayed as the dump's tool orders them:
//   - every kernel record with a time (samples of any event, and other records through their
//     sample-id trailer) joins a queue ordered by time; equal times keep file order;
//   - at a round mark the queued events no newer than the newest time seen at the previous mark
//     are released, oldest first; the newest time is then taken over for the next mark;
//   - the newest time follows the queue: a record joining an empty queue sets it, a later one
//     raises it;
//   - a record without a time (0 or all ones) is released at once, in file order;
//   - at the end of the file the rest is released in time order.
// This gives the dump's order, ties included, on traces recorded here (the equality tests).
//
// Per event, only what the table uses is decoded: the sample's time, CPU and pid/tid, and the
// tracepoint's fields comm/pid (prev_/next_ for a switch, parent_/child_ for a fork),
// target_cpu, runtime, orig_cpu and dest_cpu. An event whose value the dump would not take
// (a negative CPU, a run time past the signed range) is counted as unreadable and skipped.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavel_hostscope/lib_sched.h"
#include "outside_tools/recording_file.h"

struct tep_handle;
struct tep_format_field;

class sched_recording {
 public:
  // Thrown for a file this reader does not take, before any event is handed out or as soon as
  // the unknown part is met; what() names it. The dump can still read such a file.
  using unsupported = outside::recording_file::unsupported;
  // Thrown for a file that contradicts itself; what() says where.
  using damaged = outside::recording_file::damaged;

  // Reads the header, the attributes and the tracepoint formats. Throws sys_error when the
  // file cannot be opened, unsupported or damaged; damaged, among others, for an attribute of
  // a tracepoint whose format the tracing data does not hold. Attributes of other kinds of
  // events, and of tracepoints the analysis does not use, are passed over.
  explicit sched_recording(outside::recording_file file);
  ~sched_recording();
  sched_recording(const sched_recording&) = delete;
  sched_recording& operator=(const sched_recording&) = delete;

  // The next scheduler event in the dump's order; false after the last. Throws unsupported or
  // damaged on reaching a record it cannot take.
  bool next(lib_sched::trace_info& event);

  // Events the recorder says the kernel dropped, so far. The recorder reports each drop twice:
  // as it happens, in LOST records of the ring buffer, and once more as it stops, in one
  // LOST_SAMPLES record per event and buffer with the kernel's count of that event's drops. A
  // buffer's last drops, after which nothing more was written to it, reach only the second
  // kind; on overloaded recordings made here the sums were otherwise the same. So the count
  // is the larger sum, not their total, and a recording that holds one kind alone counts in
  // full.
  std::uint64_t lost() const { return std::max(lost_records_, lost_samples_); }
  // Events of a known kind whose values no event of that kind can have, so far.
  size_t unreadable() const { return unreadable_; }

 private:
  // How one attribute's events are read.
  struct decoder {
    lib_sched::trace_kind kind = lib_sched::trace_kind::none;  // none: queued for the order only
    std::uint64_t sample_type = 0;
    std::uint64_t read_format = 0;
    // The tracepoint's fields the kind needs, in the order of field_names(kind).
    std::array<tep_format_field*, 4> fields{};
  };
  // A queued record.
  struct pending {
    std::uint64_t time;
    std::uint64_t order;       // file order, for equal times
    const unsigned char* raw;  // the tracepoint's bytes, null for a record that yields nothing
    std::uint32_t raw_size;
    std::int32_t decoder;
    std::uint32_t cpu;
    std::uint32_t pid, tid;
  };

  // Puts the queue in time order, ties in file order.
  void sort_queue();
  void read_tracing_data();
  void read_decoders();
  const decoder& decoder_of(std::span<const unsigned char> record, std::uint32_t type, std::int32_t& index) const;
  // Reads records until an event is released or the file ends.
  bool fill();
  void queue(const pending& p);
  void release_round();
  void release_all();
  // Turns a released sample into event; false for one that yields no event.
  bool decode(const pending& p, lib_sched::trace_info& event);

  outside::recording_file file_;
  std::unique_ptr<tep_handle, void (*)(tep_handle*)> tep_;
  std::vector<decoder> decoders_;
  std::vector<std::pair<std::uint64_t, std::int32_t>> ids_;  // sample id -> decoder, sorted
  std::vector<std::uint64_t> unreadable_formats_;            // ids of scheduler formats left unread
  std::vector<std::uint64_t> format_ids_;                    // ids of every format, sorted
  bool identifier_first_ = false;  // every attribute puts its id first (PERF_SAMPLE_IDENTIFIER)
  bool trailers_ = false;          // records other than samples end in a sample id

  std::vector<pending> queue_;
  std::vector<pending> ready_;
  std::vector<pending> scratch_;  // the other half of each merge pass of sort_queue
  std::vector<size_t> runs_;      // where the queue's ascending runs begin, and its end
  size_t ready_at_ = 0;
  std::uint64_t newest_ = 0;       // the newest time of the queue
  std::uint64_t round_limit_ = 0;  // release up to this at the next round mark
  std::uint64_t order_ = 0;
  const unsigned char* round_mark_ = nullptr;  // the latest round mark's record
  bool at_end_ = false;

  std::uint64_t lost_records_ = 0;  // the sum of the LOST records
  std::uint64_t lost_samples_ = 0;  // the sum of the LOST_SAMPLES records
  size_t unreadable_ = 0;
  // The numbers of the event last handed out, as text, with the value each slot holds: a
  // thread's id recurs from event to event, and is then not written out again.
  struct number_text {
    std::array<char, 24> text{};
    std::uint8_t size = 0;
    std::int64_t value = 0;
    std::string_view of(std::int64_t v);
  };
  std::array<number_text, 6> numbers_{};
};
