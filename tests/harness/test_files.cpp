/*
 * Small file helpers shared by the tests, plus a scratch directory whose lifetime is tied to an
 * object.
 */
#include "harness/test_files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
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

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> error_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ERROR", 0) == 0 || line.find("[Errno") != std::string::npos) lines.push_back(line);
  return lines;
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  // A bare file name has an empty parent, for which there is no directory to make.
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only then still shows in the stream state
  // tested next. The mode is set by chmod, which the umask does not alter.
  out.close();
  if (!out || ::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path);
}

temp_dir::temp_dir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  // mkdtemp replaces the six X's in place, so the pattern itself becomes the path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory below /tmp");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace harness
