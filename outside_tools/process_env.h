// The program's own process attributes: its user and its environment variables.
#pragma once

#include <optional>
#include <string>

namespace outside {

bool running_as_root();

// Sets NAME=value in the program's own environment, inherited by every child started later.
void set_env(const std::string& name, const std::string& value);
// nullopt when unset.
std::optional<std::string> get_env(const std::string& name);

}  // namespace outside
