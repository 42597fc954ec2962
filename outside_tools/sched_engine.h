// The kernel engine of the scheduler analysis: the BPF object of sched_engine.bpf.c loaded
// through libbpf, attached to the scheduler's tracepoints, and its ring buffer read in user
// space, one compact record (sched_engine_record.h) at a time.
//
// Contract:
//   - start() loads and attaches everything or nothing: it throws `unavailable`, naming the
//     reason (no BTF, bpf() refused, a tracepoint the kernel lacks), with nothing left
//     attached. libbpf's own messages are kept, never printed; the last one joins the reason.
//   - Every BPF object (programs, links, maps, ring-buffer reader) belongs to the engine and
//     goes with it: the destructor detaches everything. A process killed outright loses its
//     descriptors, and the kernel then detaches the programs itself, so nothing outlives the
//     run either way.
//   - Each CPU's programs write to a ring buffer of that CPU's own, so no lock or position is
//     shared between CPUs. A CPU runs its programs one at a time, in the scheduler's paths
//     with interrupts off, and each reads its record's time just before reserving it: one
//     ring's records come out in the order of their times (but for a fork record, made with
//     interrupts on, that an interrupt's record may overtake). A poll() reads the rings one
//     after another; horizon() is the time read just before its last round over all of them,
//     by which every record of a time before it had been read, but for one whose program
//     was still between its clock read and its submit at that moment (microseconds); after
//     detach() it no longer moves. Merging
//     the CPUs' runs in time order is the reader's task (kavel_hostscope/lib_sched_engine.h).
//   - Run time mostly comes on the switch that ends it (a switch record's value), not as a
//     record of its own; what the running tasks accrued after their last switch is handed
//     out by the first poll() after detach() that finds the ring buffer empty, as run-time
//     records timed at the detach. Their sum per task and name is the kernel's account: run
//     time is carried only under the name the task had when the kernel accounted it, so a
//     task that renames itself mid-stretch has the time before under its earlier name.
//   - Records the full buffer could not take are counted per CPU by the program; lost()
//     is their sum.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "outside_tools/sched_engine_record.h"

namespace outside {

class sched_engine {
 public:
  // The engine cannot run here; what() names why.
  class unavailable : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct options {
    // The ring buffers' size, shared out equally among the possible CPUs, each CPU's share
    // rounded down to a power of two of at least one page.
    std::uint64_t buffer_bytes = 32ull << 20;
    // A process whose tasks are not recorded (0: none): the program's own.
    pid_t hidden_pid = 0;
  };

  // The handler of one record; the record is valid during the call only.
  using record_handler = void (*)(void* context, const sched_engine_record& record);

  // Loads and attaches; throws unavailable (see above).
  static sched_engine start(const options& opts, record_handler handler, void* context);

  sched_engine(sched_engine&&) noexcept;
  sched_engine& operator=(sched_engine&&) noexcept;
  ~sched_engine();

  // Waits up to timeout_ms (less when the buffer fills past half) and hands every record
  // waiting then to the handler. The number
  // handed out; throws sys_error when the ring buffer cannot be read.
  size_t poll(int timeout_ms);
  // Detaches the programs: no more records are made. What the buffer holds can still be read,
  // followed by the run time still pending (see above).
  void detach();
  // Records lost so far, all CPUs.
  std::uint64_t lost() const;
  // The ring buffers' size in bytes as loaded, all CPUs'.
  std::uint64_t buffer_bytes() const;
  // See the contract above: ns of CLOCK_MONOTONIC, the records' clock; 0 before any poll().
  std::uint64_t horizon() const;

  // A ring buffer's size for `bytes`: the largest power of two not above it, at least a page.
  static std::uint64_t ring_size(std::uint64_t bytes);
  // Now on the clock of the records' times (CLOCK_MONOTONIC), in ns.
  static std::uint64_t clock_now();

  // The libbpf objects; named here only so that the ring buffer's callback can reach them.
  struct parts;

 private:
  explicit sched_engine(std::unique_ptr<parts> p);
  std::unique_ptr<parts> parts_;
};

}  // namespace outside
