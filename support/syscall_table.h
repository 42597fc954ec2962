// The system-call summary as a table, in the layout of `strace -c`, so that whatever reads the
// tracer's summary reads the kernel's the same way: a header, a rule, one row per system call
// (% time, seconds, usecs/call, calls, errors, syscall) from the most time to the least (equal
// times in the order of their numbers), a rule and the total line. Errors are blank when
// there are none; seconds and usecs/call are cut, not rounded, as the tracer cuts them.
//
// Names come from the kernel's table of the build (asm/unistd_64.h); a number it lacks is
// shown as syscall_0x<number in hex>, as the tracer shows one it does not know.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace support {

struct syscall_row {
  long number = 0;
  std::uint64_t calls = 0, errors = 0, ns = 0;
};

class syscall_table {
 public:
  // The name of system call `number` on this architecture.
  static std::string name(long number);
  // The whole table, each line ending in a line end; rows without calls are left out.
  static std::string text(std::vector<syscall_row> rows);
};

}  // namespace support
