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
//   - Records come out in the order they were reserved in the one ring buffer shared by all
//     CPUs. That order is nearly, not strictly, the order of their times: a record's time is
//     read at the event, just before its reservation, so a CPU that waited for the buffer's
//     lock reserves after records newer than its own. Putting them in time order is the
//     reader's task (kavel_hostscope/lib_sched_engine.h).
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
    // The ring buffer's size, rounded up to a power of two of at least one page.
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
  // The ring buffer's size in bytes as loaded.
  std::uint64_t buffer_bytes() const;

  // The ring buffer size for `bytes`: a power of two, at least one page.
  static std::uint64_t ring_size(std::uint64_t bytes);

  // The libbpf objects; named here only so that the ring buffer's callback can reach them.
  struct parts;

 private:
  explicit sched_engine(std::unique_ptr<parts> p);
  std::unique_ptr<parts> parts_;
};

}  // namespace outside
