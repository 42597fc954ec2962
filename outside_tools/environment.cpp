/*
 * Thin wrappers over libc and /proc that turn C results into strings, optionals and exceptions,
 * with no state kept between calls.
 */
#include "outside_tools/environment.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "outside_tools/sys_error.h"

namespace outside {

void set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw sys_error(errno, name);
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied, because a later setenv of the same name may invalidate the pointer getenv gave.
  return std::string(v);
}

pid_t own_pid() { return ::getpid(); }

bool running_as_root() { return ::geteuid() == 0; }

std::string tool_base_dir(const std::string& argv0) {
  std::string resolved;
  if (argv0.find('/') != std::string::npos) {
    char buf[PATH_MAX];
    if (::realpath(argv0.c_str(), buf)) resolved = buf;
  }
  if (resolved.empty()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) resolved = exe.string();
  }
  // "/opt/x/bin/tool" gives "/opt/x/bin"; if both lookups failed, the empty path gives an empty
  // string.
  return std::filesystem::path(resolved).parent_path().string();
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer and the size less one keep a truncated name terminated.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace outside
