// The system-call summary counted in the kernel: the BPF object of syscall_summary.bpf.c
// loaded through libbpf and attached to the raw_syscalls tracepoints, its per-call totals read
// once the run ends. The watched threads pay two short programs per call and are never
// stopped; every other thread pays a map lookup or two per call.
//
// Contract:
//   - start() loads and attaches everything or nothing: it throws `unavailable`, naming the
//     reason (no BTF, bpf() refused, a tracepoint the kernel lacks), with nothing left
//     attached. libbpf's own messages are kept, never printed; the last one joins the reason.
//   - Every BPF object belongs to the summary and goes with it: the destructor detaches
//     everything, and a process killed outright has the kernel detach the programs itself.
//   - A call is counted when it returns, as a tracer counts it: one the thread was already in
//     when watching began is left out, and so is one that never returns (exit, exit_group).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace outside {

class syscall_summary {
 public:
  // The summary cannot be counted here; what() names why.
  class unavailable : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct options {
    // Processes (every thread of each) or single threads watched from the start.
    std::vector<pid_t> watched;
    // A process whose children are watched while arm() is on (0: none): the one that starts
    // the command to watch. Such a child is counted from its execve on (included), as the
    // command it runs; the starter's own calls in it before are not the command's.
    pid_t starter_pid = 0;
    // A process forked by a watched one is watched too.
    bool follow_children = false;
  };

  // One system call's totals over the run.
  struct totals {
    long number = 0;
    std::uint64_t calls = 0, errors = 0, ns = 0;
  };

  // Loads and attaches; throws unavailable (see above).
  static syscall_summary start(const options& opts);

  syscall_summary(syscall_summary&&) noexcept;
  syscall_summary& operator=(syscall_summary&&) noexcept;
  ~syscall_summary();

  // While on, each child the starter forks is watched (see starter_pid).
  void arm(bool on);
  // Detaches the programs: nothing more is counted. What was counted can still be read.
  void detach();
  // The system calls made at least once, in the order of their numbers, CPUs added up.
  std::vector<totals> read() const;

  struct parts;

 private:
  explicit syscall_summary(std::unique_ptr<parts> p);
  std::unique_ptr<parts> parts_;
};

}  // namespace outside
