// This process's own environment, which every child started later inherits, and its identity.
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

}  // namespace outside
