// Entry of kavel_hostscope: root check, locale, the four analysers, the command line with its
// four subcommands, `-v`, dispatch by subcommand word, the top-level failure handler and the
// clean-up.
#pragma once

#include <string>
#include <vector>

#include "support/cli.h"

// The parser with every option table of the four subcommands.
cli::parser hostscope_parser(const std::string& prog);

// Runs the program on an argument list (item 0: the program path) and returns its exit status.
// Used by main() with the process's own arguments, and by other code with a list of its own.
int hostscope_func(std::vector<std::string> argv);
