// The directory that stands for the root of the host whose kernel files the programs read and
// write. On a real run it is "/". The programs write every kernel path as the host names it
// ("/proc/interrupts", "/sys/devices/system/cpu/online", "/proc/sys/kernel/nmi_watchdog") and
// turn it into a file name here and nowhere else, so that a test can lay captured kernel files
// into a directory of its own and point the programs at it, without a mount namespace.
//
// There is no command-line option or environment variable for it: only code in the same
// process sets it.
#pragma once

#include <string>
#include <string_view>

namespace outside {

// The current root; "/" until set_host_root changes it. An empty root counts as "/".
const std::string& host_root();

// Makes `root` the host root for every later host_path and returns the one it replaces. Not
// synchronised: set it before any thread that touches kernel files starts.
std::string set_host_root(std::string root);

// The file name of `kernel_path` (absolute, as on the host) under the host root. With the
// root "/" it is `kernel_path` itself, byte for byte; under "/tmp/h" (a final "/" or none)
// "/proc/cpuinfo" becomes "/tmp/h/proc/cpuinfo".
std::string host_path(std::string_view kernel_path);

}  // namespace outside
