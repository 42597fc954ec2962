#include "outside_tools/process_env.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "outside_tools/sys_error.h"

namespace outside {

bool running_as_root() { return ::geteuid() == 0; }

void set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw sys_error(errno, name);
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace outside
