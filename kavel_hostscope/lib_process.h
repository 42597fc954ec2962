// The process analyser of kavel_hostscope. Not built yet: its entry reads its own options and
// says so.
#pragma once

#include <string>
#include <vector>

#include "kavel_hostscope/lib_output.h"
#include "support/cli.h"

class lib_process {
 public:
  // Records the argument list (item 0: the program path); starts nothing, touches no file.
  explicit lib_process(std::vector<std::string> argv);

  // Runs the subcommand with the parsed options; returns when it is done. Ends the program
  // through the orderly exit on an error.
  void process_main(const cli::record& args);
  // The tool base directory; the entry's clean-up works on it.
  std::string get_run_tmp_dir() const;

 private:
  std::vector<std::string> argv_;
  std::string base_path_;
  lib_output out_;
};
