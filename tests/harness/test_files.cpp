/*
 * Reads and writes whole files byte for byte, and ties a directory made by mkdtemp to the lifetime
 * of one object.
 */
#include "harness/test_files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace harness {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // The stream is closed before this check so that a failed flush counts too. chmod sets the mode
  // exactly, whatever the umask.
  if (!out || ::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path);
}

temp_dir::temp_dir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory below /tmp");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // With an error_code a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace harness
