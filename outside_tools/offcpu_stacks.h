// The off-CPU stacks counted in the kernel: the BPF object of offcpu_stacks.bpf.c loaded
// through libbpf and attached to the scheduler's switch tracepoint, its totals read once the
// run ends. A switch costs the switching CPU two stack walks and a map update; nothing crosses
// to user space until read() is called.
//
// Contract:
//   - start() loads and attaches everything or nothing: it throws `unavailable`, naming the
//     reason (no BTF, bpf() refused, a tracepoint the kernel lacks), with nothing left
//     attached. libbpf's own messages are kept, never printed; the last one joins the reason.
//   - Every BPF object belongs to the collection and goes with it: the destructor detaches
//     everything, and a process killed outright has the kernel detach the program itself.
//   - Only stretches in which a task waited (it left the CPU not preempted, no longer
//     runnable) of at least min_ns are counted, from its switch-out to its next switch-in; a
//     task already asleep when the collection starts counts from its next switch-out on.
//   - Stacks a stack map could not take (their bucket held another stack, or the map was
//     full), and stretches the full map of totals could
//     not take, are counted per CPU (lost()).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace outside {

class offcpu_stacks {
 public:
  // The stacks cannot be collected here; what() names why.
  class unavailable : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct options {
    // A process whose tasks are not watched (0: none): the program's own.
    pid_t hidden_pid = 0;
    // Stretches off the CPU shorter than this are left out.
    std::uint64_t min_ns = 1000;
  };

  // One total: a thread, its name, its two stacks (innermost frame first; empty for a stack
  // it had none of or that was lost) and the time it spent off the CPU with them.
  struct total {
    pid_t pid = 0, tid = 0;
    std::string comm;
    std::vector<std::uint64_t> kernel_frames, user_frames;
    std::uint64_t ns = 0;
  };

  struct losses {
    std::uint64_t stacks = 0;  // stacks a stack map could not take
    std::uint64_t totals = 0;  // stretches the full map of totals could not take
  };

  // Loads and attaches; throws unavailable (see above).
  static offcpu_stacks start(const options& opts);

  offcpu_stacks(offcpu_stacks&&) noexcept;
  offcpu_stacks& operator=(offcpu_stacks&&) noexcept;
  ~offcpu_stacks();

  // The processes that got a new total since the last call (the first call: since the start),
  // in no particular order; a process may come again.
  std::vector<pid_t> new_processes();
  // Every process that has a total, each once.
  std::vector<pid_t> processes() const;
  // Detaches the program: nothing more is counted. What was counted can still be read.
  void detach();
  // Every total with its stacks' frames.
  std::vector<total> read() const;
  // What the maps could not take, all CPUs.
  losses lost() const;

  struct parts;

 private:
  explicit offcpu_stacks(std::unique_ptr<parts> p);
  std::unique_ptr<parts> parts_;
};

}  // namespace outside
