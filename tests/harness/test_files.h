// Files for tests: reading a whole file, writing one with its mode, and a scratch directory
// that goes away with its scope. One home, so every test program reads and writes the same
// way (binary, whole file, a failed write reported).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::string& path);

// Writes text as the whole file, creating missing parent directories, and sets its mode.
// Throws std::runtime_error when the file cannot be written.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644);

// The names in a directory, sorted (what a run left beside its outputs).
std::vector<std::string> names_in(const std::string& dir);

// The lines of a run's output that report a failure: those beginning "ERROR", and the network
// report's own "[Errno" form.
std::vector<std::string> error_lines(const std::string& output);

// A fresh directory below /tmp, removed with everything in it at the end of its scope.
class temp_dir {
 public:
  explicit temp_dir(const std::string& prefix = "kavel_test");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

 private:
  std::string path_;
};

}  // namespace harness
