/*
 * Finds the directory of the running program's executable, from argv0 when it contains a slash.
 */
#include "outside_tools/self_path.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace outside {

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
  // When both lookups fail, resolved is still empty and so is the directory returned.
  return std::filesystem::path(resolved).parent_path().string();
}

}  // namespace outside
