// Reference documentation generated from the command-line tables of the programs: a manual
// page in man(7) format and a bash completion script. Both are made at build time from the
// same cli::parser the program parses with, so an option added to a table shows up in the
// page and in the completion without anybody editing either.
#pragma once

#include <string>
#include <vector>

#include "support/cli.h"

namespace docgen {

// A titled entry of the FILES or EXIT STATUS section.
struct entry {
  std::string term;
  std::string text;
};

// Everything a manual page says beyond the parser's tables. Texts are plain (no roff); a
// blank line in `description` starts a new paragraph.
struct program_doc {
  std::string name;     // kavel_pmustat
  std::string version;  // 2.0.0
  std::string summary;  // the NAME line after the dash
  std::string description;
  // Extra paragraphs for a subcommand, after its help line, by subcommand word.
  std::vector<entry> subcommand_notes;
  std::vector<entry> files;
  std::vector<entry> exit_statuses;
  std::vector<std::string> see_also;  // "perf-stat(1)"
};

// The manual page, section 8, for a program with parser `top`: NAME, SYNOPSIS, DESCRIPTION,
// OPTIONS (the top level), SUBCOMMANDS (every option of every subcommand with its help
// text), EXAMPLES (those of every subcommand), FILES, EXIT STATUS, SEE ALSO. Renders without
// warnings; hyphenation is off so that option texts read as in -h.
std::string man_page(const cli::parser& top, const program_doc& doc);

// A bash completion script for the program named top.prog(): before a subcommand word it
// offers the top-level options and the subcommands, after one the options of that
// subcommand that are not on the line yet. After a value option it
// offers file names for output and configuration files, interface names for an interface,
// and nothing for other values.
std::string bash_completion(const cli::parser& top);

// Text as it stands on a roff text line: backslashes and minus signs escaped, a leading
// control character neutralised, white space at both ends removed, and words too wide for a
// line given invisible break points after their commas.
std::string roff_text(const std::string& text);

}  // namespace docgen
