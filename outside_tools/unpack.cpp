#include "outside_tools/unpack.h"

#include <vector>

#include "outside_tools/child_process.h"
#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"

namespace outside {

namespace {

std::vector<std::string> unpack_command(const std::string& name) {
  if (name.ends_with(".zip")) return {"unzip", "-q", name};
  // Root's tar would give the files the owner recorded in the archive, who could then change
  // a program that root runs; unpacked files belong to us instead.
  return {"tar", "--no-same-owner", "-xzf", name};
}

}  // namespace

bool unpack_once(const std::string& archive, const std::string& directory, unpack_input input) {
  if (is_directory(directory)) return false;
  size_t slash = archive.rfind('/');
  spawn_options o;
  o.out = stream_mode::null;
  o.err = stream_mode::inherit;
  if (input == unpack_input::none) o.in = stream_mode::null;
  // The tool is given the bare file name, run where the archive lies.
  if (slash != std::string::npos) o.cwd = archive.substr(0, slash);
  o.search_path = true;
  try {
    run_and_wait(unpack_command(slash == std::string::npos ? archive : archive.substr(slash + 1)), o);
  } catch (const sys_error&) {
    // No tool: what is missing is reported where it is used.
  }
  return true;
}

}  // namespace outside
