// Where a program's tool base directory is: the directory holding its executable.
#pragma once

#include <string>

namespace outside {

// The directory of argv0 made absolute with every symbolic link resolved. A bare name
// ("kavel_hostscope", found on PATH) says nothing about where the file lies, so then, and
// whenever argv0 cannot be resolved, the running executable (/proc/self/exe) decides.
std::string tool_base_dir(const std::string& argv0);

}  // namespace outside
