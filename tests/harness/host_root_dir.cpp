#include "harness/host_root_dir.h"

#include <filesystem>

#include "outside_tools/host_root.h"
#include "outside_tools/proc_files.h"

namespace harness {

host_root_dir::host_root_dir() : previous_(outside::set_host_root(dir_.path())) {}

// The directory itself goes with dir_, after the root has been put back.
host_root_dir::~host_root_dir() { outside::set_host_root(previous_); }

void host_root_dir::file(std::string_view kernel_path, std::string_view text) const {
  std::filesystem::path at = dir_.path() + std::string(kernel_path);
  std::filesystem::create_directories(at.parent_path());
  outside::write_file_or_throw(at.string(), text);
}

}  // namespace harness
