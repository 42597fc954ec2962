// Running the tool stand-ins of the tool directory as child processes, the way the programs
// start them: from an argument vector, standard error merged into the captured output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harness/test_files.h"

namespace tool_test {

struct run_result {
  std::string output;  // standard output and error, merged
  std::optional<int> status;
};

struct run_request {
  std::vector<std::string> argv;
  std::string cwd;              // empty: the test's own
  std::string input;            // written to the child's standard input
  bool discard_errors = false;  // standard error thrown away instead of merged
};

run_result run_tool(const run_request& request);

// A file of the tool directory: DIST_DIR/bin/<relative>.
std::string dist_tool(const std::string& relative);

bool exists(const std::string& path);

}  // namespace tool_test
