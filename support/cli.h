// The command-line parser shared by both programs. Options begin with one dash and may have
// several letters (-cmd, -count, -os); names match exactly, never by abbreviation. A value
// option always takes the next argument as its value, even one that begins with "-", or the
// text after "=" in "-name=value". Options of the top level stand before the subcommand word.
//
// Rejections (unknown option, missing value, a whole-number option given something else, an
// argument nobody accepts) print the usage line and "<prog>: error: <why>" on standard error
// and throw orderly_exit{2}; "-h" prints the help on standard output and throws orderly_exit{0}.
//
// The usage line, and the help texts of options, subcommands and examples, are wrapped to the
// width of the terminal they go to (80 columns when they go elsewhere); "--help" is "-h" and
// "--version" the option whose dest is "version". The
// tables are readable through the accessors, so that the manual pages and the shell
// completion are generated from the very tables the programs parse with.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace cli {

enum class kind { flag, text, whole };

// A parsed field: absent (no default, not given), a flag, a whole number or a text.
using field = std::variant<std::monostate, bool, long long, std::string>;

// One command line that shows a subcommand in use, and what it does. Shown under "examples:"
// at the end of the help and in the manual page.
struct example {
  std::string command;  // as typed at a shell prompt, program name first
  std::string what;
};

// What the value of an option names: a file makes the completion offer file names.
enum class value_names { anything, file };

struct option {
  std::string name;  // "-cmd"
  std::string dest;  // "command"
  kind type = kind::text;
  field default_value{};  // flags default to false whatever is set here
  std::string help;
  value_names names = value_names::anything;
  // The words the value may be, when it is one of a few (the completion offers them); the
  // handler still checks the value, with its own words.
  std::vector<std::string> choices{};
};

// Thrown when a handler reads an option that the parsed record does not have, as happens when
// one subcommand's handler runs with another subcommand's record.
struct missing_option : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The options of one run: one field per option of the chosen subcommand (and the top level).
class record {
 public:
  std::string command;  // the chosen subcommand word, empty when none

  bool has(const std::string& dest) const { return fields_.count(dest) != 0; }
  const field& get(const std::string& dest) const;
  // Typed readers; they throw missing_option when the dest is unknown to this record.
  bool flag(const std::string& dest) const;
  bool given(const std::string& dest) const;        // not absent (a default counts as given)
  std::string text(const std::string& dest) const;  // "" when absent; numbers in decimal
  long long whole(const std::string& dest) const;
  void set(const std::string& dest, field v) { fields_[dest] = std::move(v); }

 private:
  std::map<std::string, field> fields_;
};

class parser {
 public:
  parser(std::string prog, std::string description = {});

  parser& add(option opt);
  // A subcommand with its own options; returns its parser for add().
  parser& add_command(const std::string& name, const std::string& help);

  parser& add_example(example e);

  // Parses args (without the program path).
  record parse(const std::vector<std::string>& args) const;

  // "usage: ..." with its items wrapped to lines of at most `columns` characters (an item
  // longer than that stands alone on its line); continuation lines are indented under the
  // first item.
  std::string usage(int columns) const;
  // The usage, the subcommands with their help lines, the options with their help texts and
  // the examples, each text folded at words to `columns` under its item.
  std::string help(int columns) const;

  // The tables as given to add(), add_command() and add_example(). options() begins with -h.
  const std::string& prog() const { return prog_; }
  const std::string& help_line() const { return help_line_; }
  const std::vector<option>& options() const { return options_; }
  const std::vector<example>& examples() const { return examples_; }
  const std::vector<std::pair<std::string, std::unique_ptr<parser>>>& commands() const { return commands_; }

 private:
  void parse_into(const std::vector<std::string>& args, size_t start, record& rec) const;
  [[noreturn]] void fail(const std::string& why) const;
  const option* find(const std::string& name) const;

  std::string prog_;
  std::string description_;
  std::string help_line_;  // as a subcommand: its help in the parent's list
  std::vector<option> options_;
  std::vector<std::pair<std::string, std::unique_ptr<parser>>> commands_;
  std::vector<example> examples_;
};

// The placeholder of a value option in usage and help: its dest in capitals (-I INTERVAL).
std::string metavar(const option& o);

}  // namespace cli
