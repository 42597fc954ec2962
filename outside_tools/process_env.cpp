/*
 * Compares the effective user id, not the real one, with 0.
 */
#include "outside_tools/process_env.h"

#include <unistd.h>

namespace outside {

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace outside
