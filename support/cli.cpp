/*
 * Turns an argument list into a record of typed fields, and writes usage and help from the same
 * option tables that drive the parsing. A parser is filled through add and add_command first;
 * parse then stores the defaults, walks the arguments from left to right and, at a subcommand
 * word, passes the rest to that subcommand's parser with the same record. Rejected input and a
 * help request both leave by throwing orderly_exit, so a caller receives a record only when the
 * whole line was accepted. The record's readers convert between the stored kinds on demand.
 */
#include "support/cli.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "support/number_format.h"
#include "support/orderly_exit.h"
#include "support/strings.h"

namespace cli {

namespace {

// The width of the terminal on fd, or 80 columns when fd is no terminal (a file, a pipe) or
// the terminal does not say.
int terminal_columns(int fd) {
  struct winsize size {};
  if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

// The help option never gets a field, so asking for "help" throws just as an unknown dest does.
const field& record::get(const std::string& dest) const {
  auto it = fields_.find(dest);
  if (it == fields_.end()) throw missing_option("the parsed options have no option '" + dest + "'");
  return it->second;
}

// For an option that is no flag this tells whether it has a value at all: a whole 0 or an empty
// text still counts as true.
bool record::flag(const std::string& dest) const {
  const field& f = get(dest);
  if (auto b = std::get_if<bool>(&f)) return *b;
  return !std::holds_alternative<std::monostate>(f);
}

// A flag always holds a bool, so this is true for it even when it was not typed; flag() tells
// whether it was.
bool record::given(const std::string& dest) const { return !std::holds_alternative<std::monostate>(get(dest)); }

std::string record::text(const std::string& dest) const {
  const field& f = get(dest);
  if (auto s = std::get_if<std::string>(&f)) return *s;
  if (auto n = std::get_if<long long>(&f)) return std::to_string(*n);
  if (auto b = std::get_if<bool>(&f)) return *b ? "True" : "False";
  return {};
}

// A text is converted here, at reading time. An absent value or a flag ends at the last throw, as
// invalid_argument and not missing_option.
long long record::whole(const std::string& dest) const {
  const field& f = get(dest);
  if (auto n = std::get_if<long long>(&f)) return *n;
  if (auto s = std::get_if<std::string>(&f)) {
    if (auto v = support::parse_whole(*s)) return *v;
    throw std::invalid_argument("invalid whole number: '" + *s + "'");
  }
  throw std::invalid_argument("option " + dest + " holds no number");
}

parser::parser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
  options_.push_back({"-h", "help", kind::flag, false, "show this help message and exit"});
  // "--help" is accepted as a synonym of "-h" (see parse_into).
}

parser& parser::add(option opt) {
  if (opt.type == kind::flag) opt.default_value = false;
  options_.push_back(std::move(opt));
  return *this;
}

parser& parser::add_command(const std::string& name, const std::string& help) {
  // The parser is held by pointer, so the reference returned stays good when later subcommands
  // make commands_ grow. Its program name includes the parent's, which puts the full command in
  // its usage and errors.
  auto sub = std::make_unique<parser>(prog_ + " " + name);
  sub->help_line_ = help;
  parser& ref = *sub;
  commands_.emplace_back(name, std::move(sub));
  return ref;
}

const option* parser::find(const std::string& name) const {
  for (const auto& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

std::string metavar(const option& o) {
  std::string meta = o.dest;
  std::transform(meta.begin(), meta.end(), meta.begin(), ::toupper);
  return meta;
}

parser& parser::add_example(example e) {
  examples_.push_back(std::move(e));
  return *this;
}

std::string parser::usage(int columns) const {
  std::vector<std::string> items;
  for (const auto& o : options_) items.push_back("[" + o.name + (o.type == kind::flag ? "" : " " + metavar(o)) + "]");
  if (!commands_.empty()) {
    std::string choice = "{";
    for (size_t i = 0; i < commands_.size(); ++i) choice += (i ? "," : "") + commands_[i].first;
    items.push_back(choice + "}");
    items.push_back("...");
  }
  const std::string lead = "usage: " + prog_;
  // A program name that leaves too little room puts every item below it.
  size_t indent = lead.size() + 1;
  std::string u = lead;
  size_t line_length = lead.size();
  // At 80 columns a lead of 40 characters gives indent 41, more than half, so the items start on
  // the next line at column 2. Lines are padded to indent - 1 because each item brings its own
  // leading space.
  if (indent > static_cast<size_t>(columns) / 2) {
    indent = 2;
    u += "\n" + std::string(indent - 1, ' ');
    line_length = indent - 1;
  }
  bool line_has_item = false;
  for (const auto& item : items) {
    // Without line_has_item, a first item that is too long would leave an empty line above it.
    if (line_has_item && line_length + 1 + item.size() > static_cast<size_t>(columns)) {
      u += "\n" + std::string(indent - 1, ' ');
      line_length = indent - 1;
    }
    u += " " + item;
    line_length += 1 + item.size();
    line_has_item = true;
  }
  return u + "\n";
}

std::string parser::help(int columns) const {
  std::string h = usage(columns);
  // Help texts are folded under their option, at whole words, to the width of the output.
  const size_t text_width = std::max<size_t>(static_cast<size_t>(std::max(columns, 0)), 24 + 20) - 24;
  // The first line gets no indent, since the caller has already padded to column 24.
  auto folded = [&](const std::string& text) {
    std::string out;
    for (const auto& line : support::fold_words(text, text_width)) {
      if (!out.empty()) out += "\n" + std::string(24, ' ');
      out += line;
    }
    return out;
  };

  if (!description_.empty()) h += "\n" + description_ + "\n";
  if (!commands_.empty()) {
    h += "\npositional arguments:\n  {";
    for (size_t i = 0; i < commands_.size(); ++i) h += (i ? "," : "") + commands_[i].first;
    h += "}\n";
    for (const auto& [name, sub] : commands_) {
      std::string line = "    " + name;
      // A name of up to 18 characters shares the line with its help, two spaces apart; with 19 the
      // help moves to the next line, padded to the same column.
      if (line.size() + 2 > 24) line += "\n";
      line.resize(line.back() == '\n' ? line.size() + 24 : 24, ' ');
      h += line + folded(sub->help_line_) + "\n";
    }
  }
  h += "\noptions:\n";
  for (const auto& o : options_) {
    std::string line = "  " + o.name;
    if (o.type != kind::flag) line += " " + metavar(o);
    if (o.dest == "version") line += ", --version";
    if (line.size() >= 22) {
      h += line + "\n" + std::string(24, ' ') + folded(o.help) + "\n";
    } else {
      line.resize(24, ' ');
      h += line + folded(o.help) + "\n";
    }
  }
  if (!examples_.empty()) {
    h += "\nexamples:\n";
    const size_t what_width = std::max<size_t>(static_cast<size_t>(std::max(columns, 0)), 6 + 20) - 6;
    for (const auto& e : examples_) {
      h += "  " + e.command + "\n";
      for (const auto& line : support::fold_words(e.what, what_width)) h += std::string(6, ' ') + line + "\n";
    }
  }
  return h;
}

void parser::fail(const std::string& why) const {
  // Output already waiting goes out first, so it stands before the error when both streams share a
  // terminal.
  std::cout.flush();
  const std::string reason = prog_ + ": error: " + why;
  std::cerr << usage(terminal_columns(STDERR_FILENO)) << reason << "\n";
  std::cerr.flush();
  throw support::orderly_exit{support::status_usage, reason};
}

record parser::parse(const std::vector<std::string>& args) const {
  record rec;
  parse_into(args, 0, rec);
  return rec;
}

void parser::parse_into(const std::vector<std::string>& args, size_t start, record& rec) const {
  // Defaults go in before any argument is read, so each option of this level has a field. A dest
  // used at both levels is reset here to the subcommand's default when its parser takes over.
  for (const auto& o : options_) {
    if (o.dest == "help") continue;
    rec.set(o.dest, o.default_value);
  }
  std::vector<std::string> unrecognized;
  for (size_t i = start; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is not an option and is handled as a plain word below.
    if (a.size() > 1 && a[0] == '-') {
      std::string name = a;
      std::optional<std::string> inline_value;
      const option* o = find(name == "--help" ? std::string("-h") : name);
      // "--version" names the option whose dest is "version", as "--help" names -h.
      if (!o && name == "--version")
        for (const auto& candidate : options_)
          if (candidate.dest == "version") o = &candidate;
      if (!o) {
        // The split is at the first "=": "-name=a=b" gives the value "a=b". A flag takes no value,
        // so "-flag=1" is unrecognized.
        auto eq = a.find('=');
        if (eq != std::string::npos) {
          o = find(a.substr(0, eq));
          if (o && o->type != kind::flag) {
            name = a.substr(0, eq);
            inline_value = a.substr(eq + 1);
          } else {
            o = nullptr;
          }
        }
      }
      if (!o) {
        // Collected instead of refused at once, so that one error can list several, and a later -h
        // still prints the help.
        unrecognized.push_back(a);
        continue;
      }
      if (o->dest == "help") {
        std::cout << help(terminal_columns(STDOUT_FILENO));
        std::cout.flush();
        throw support::orderly_exit{0};
      }
      if (o->type == kind::flag) {
        rec.set(o->dest, true);
        continue;
      }
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else {
        if (i + 1 >= args.size()) fail("argument " + o->name + ": expected one argument");
        // Moving i on keeps the value from being read again as an option or a subcommand.
        value = args[++i];
      }
      if (o->type == kind::whole) {
        auto n = support::parse_whole(value);
        // fail never returns, so n holds a number below.
        if (!n) fail("argument " + o->name + ": invalid int value: '" + value + "'");
        rec.set(o->dest, *n);
      } else {
        rec.set(o->dest, value);
      }
      continue;
    }
    auto cmd = std::find_if(commands_.begin(), commands_.end(), [&](const auto& c) { return c.first == a; });
    if (cmd != commands_.end()) {
      // After an unknown option the subcommand is not parsed: "-x cmd -y" reports only "-x".
      if (!unrecognized.empty()) break;
      // Set before the descent, so with nested subcommands the innermost word remains.
      rec.command = a;
      cmd->second->parse_into(args, i + 1, rec);
      return;
    }
    // A word after an unknown option may be that option's value, so it joins the list: "-foo bar"
    // is reported whole, not as a bad choice.
    if (!commands_.empty() && unrecognized.empty()) {
      std::string choices;
      for (size_t k = 0; k < commands_.size(); ++k) choices += (k ? ", " : "") + ("'" + commands_[k].first + "'");
      fail("argument {" +
           [&] {
             std::string s;
             for (size_t k = 0; k < commands_.size(); ++k) s += (k ? "," : "") + commands_[k].first;
             return s;
           }() +
           "}: invalid choice: '" + a + "' (choose from " + choices + ")");
    }
    unrecognized.push_back(a);
  }
  // A line that names no subcommand passes, with command left empty for the caller to judge.
  if (!unrecognized.empty()) {
    std::string list;
    for (size_t k = 0; k < unrecognized.size(); ++k) list += (k ? " " : "") + unrecognized[k];
    fail("unrecognized arguments: " + list);
  }
}

}  // namespace cli
