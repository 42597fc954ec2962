/*
 * Keeps one process-wide root string in a function-local static, which the getter, the setter and
 * the path builder all reach through root().
 */
#include "outside_tools/host_root.h"

#include <utility>

namespace outside {

namespace {

std::string& root() {
  static std::string value = "/";
  return value;
}

}  // namespace

const std::string& host_root() { return root(); }

std::string set_host_root(std::string new_root) { return std::exchange(root(), std::move(new_root)); }

std::string host_path(std::string_view kernel_path) {
  std::string path = root();
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The real root leaves the path exactly as written.
  if (path.empty()) return std::string(kernel_path);
  // Under "/tmp/h", a path without a leading slash such as "proc/stat" still becomes
  // "/tmp/h/proc/stat".
  if (kernel_path.empty() || kernel_path.front() != '/') path += '/';
  path += kernel_path;
  return path;
}

}  // namespace outside
