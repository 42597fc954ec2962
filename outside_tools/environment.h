// What this process knows of itself: its environment (which every child started later
// inherits), its identity and user, and where its executable lies.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace outside {

// Sets NAME=value, replacing an earlier value. Throws sys_error when the name is not valid
// (empty or holding "=") or memory runs out.
void set_env(const std::string& name, const std::string& value);
// The value of NAME, nullopt when it is not set.
std::optional<std::string> get_env(const std::string& name);

// Our own process id.
pid_t own_pid();

// The host's name as the kernel knows it (gethostname); "localhost" when it cannot be read.
std::string host_name();

// Whether the effective user id is 0.
bool running_as_root();

// Where a program's tool base directory is: the directory of argv0 made absolute with every
// symbolic link resolved. A bare name ("kavel_hostscope", found on PATH) says nothing about
// where the file lies, so then, and whenever argv0 cannot be resolved, the running executable
// (/proc/self/exe) decides.
std::string tool_base_dir(const std::string& argv0);

}  // namespace outside
