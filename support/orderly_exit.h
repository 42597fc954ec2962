// The one way a program ends early: a Part prints its message, then throws orderly_exit.
// Only a program's entry catches it; the entry runs its clean-up and returns the status.
// Nothing below the entry calls exit().
#pragma once

namespace support {

struct orderly_exit {
  int status = 0;
};

}  // namespace support
