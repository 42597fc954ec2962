/*
 * Runs a tool as a child process and returns its merged output and exit status to the test. The
 * input goes through a temporary file, not a pipe, so nobody has to feed the child while its
 * output is read.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "outside_tools/child_process.h"
#include "outside_tools/unique_fd.h"

namespace tool_test {

run_result run_tool(const run_request& request) {
  harness::temp_dir input_dir;
  std::string input_path = input_dir.file("stdin");
  harness::write_file(input_path, request.input);
  // opts holds just the bare descriptor number, so input must stay alive until run_capture
  // returns.
  outside::unique_fd input(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) throw std::runtime_error("cannot open " + input_path);

  outside::spawn_options opts;
  opts.in = outside::stream_mode::fd;
  opts.in_fd = input.get();
  opts.cwd = request.cwd;
  opts.search_path = true;
  if (request.discard_errors) opts.err = outside::stream_mode::null;
  auto captured = outside::run_capture(request.argv, opts);
  return {captured.output, captured.status};
}

std::string dist_tool(const std::string& relative) { return std::string(DIST_DIR) + "/bin/" + relative; }

bool exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace tool_test
