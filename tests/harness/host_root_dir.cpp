#include "harness/host_root_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "outside_tools/host_root.h"
#include "outside_tools/proc_files.h"

namespace harness {

host_root_dir::host_root_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kavel_root.XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a scratch host root");
  path_ = templ;
  previous_ = outside::set_host_root(path_);
}

host_root_dir::~host_root_dir() {
  outside::set_host_root(previous_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void host_root_dir::file(std::string_view kernel_path, std::string_view text) const {
  std::filesystem::path at = path_ + std::string(kernel_path);
  std::filesystem::create_directories(at.parent_path());
  outside::write_file_or_throw(at.string(), text);
}

}  // namespace harness
