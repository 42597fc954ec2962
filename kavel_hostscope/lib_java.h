// The java analyser of kavel_hostscope. Not built yet: its entry reads its own options and
// says so.
#pragma once

#include <string>
#include <vector>

#include "kavel_hostscope/lib_output.h"
#include "support/cli.h"

class lib_java {
 public:
  // Records the argument list (item 0: the program path); starts nothing, touches no file.
  explicit lib_java(std::vector<std::string> argv);

  // Runs the subcommand with the parsed options; returns when it is done. Ends the program
  // through the orderly exit on an error.
  void java_main(const cli::record& args);

 private:
  std::vector<std::string> argv_;
  std::string base_path_;
  lib_output out_;
};
