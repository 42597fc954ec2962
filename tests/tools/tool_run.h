// Running the tool stand-ins of the tool directory as child processes, the way the programs
// start them: from an argument vector, standard error merged into the captured output.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tool_test {

// A fresh directory below /tmp, removed with everything in it at the end of its scope.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct run_result {
  std::string output;  // standard output and error, merged
  std::optional<int> status;
};

struct run_request {
  std::vector<std::string> argv;
  std::string cwd;    // empty: the test's own
  std::string input;  // written to the child's standard input
  bool discard_errors = false;  // standard error thrown away instead of merged
};

run_result run_tool(const run_request& request);

// A file of the tool directory: DIST_DIR/bin/<relative>.
std::string dist_tool(const std::string& relative);

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
bool exists(const std::string& path);

}  // namespace tool_test
