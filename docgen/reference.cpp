#include "docgen/reference.h"

#include <algorithm>
#include <sstream>

#include "support/strings.h"

namespace docgen {

namespace {

bool takes_value(const cli::option& o) { return o.type != cli::kind::flag; }

// "\fB\-m\fR \fIMETRIC\fR", or "\fB\-a\fR" for a flag.
std::string option_term(const cli::option& o) {
  std::string t = "\\fB" + roff_text(o.name) + "\\fR";
  if (o.name == "-h") t += ", \\fB\\-\\-help\\fR";
  if (takes_value(o)) t += " \\fI" + cli::metavar(o) + "\\fR";
  return t;
}

// One synopsis item; the blank inside "[-m METRIC]" must not become a line break.
std::string synopsis_item(const cli::option& o) {
  std::string t = "[\\fB" + roff_text(o.name) + "\\fR";
  if (takes_value(o)) t += "\\ \\fI" + cli::metavar(o) + "\\fR";
  return t + "]";
}

// Paragraphs separated by blank lines, each as filled roff text.
void paragraphs(std::ostringstream& out, const std::string& text) {
  bool first = true;
  bool open = false;
  for (std::string_view line : support::split(text, '\n')) {
    if (support::trim(line, support::blanks).empty()) {
      open = false;
      continue;
    }
    if (!open && !first) out << ".PP\n";
    out << roff_text(std::string(line)) << "\n";
    open = true;
    first = false;
  }
}

void tagged(std::ostringstream& out, const std::string& term_roff, const std::string& text) {
  out << ".TP\n" << term_roff << "\n";
  paragraphs(out, text);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

// A word wider than a line (a comma-separated list of names) may break after its commas; "\:"
// marks the place and prints nothing, so the text reads as given.
std::string breakable(const std::string& roff) {
  constexpr size_t too_wide = 40;
  std::vector<std::string> words;
  for (std::string_view word : support::split(roff, ' ')) {
    std::string& marked = words.emplace_back();
    for (char c : word) {
      marked += c;
      if (c == ',' && word.size() > too_wide) marked += "\\:";
    }
  }
  return support::join(words, " ");
}

}  // namespace

std::string roff_text(const std::string& text) {
  std::string_view trimmed = support::trim(text, support::blanks);
  if (trimmed.empty()) return {};
  std::string out;
  for (char c : trimmed) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (out[0] == '.' || out[0] == '\'') out.insert(0, "\\&");
  return breakable(out);
}

std::string man_page(const cli::parser& top, const program_doc& doc) {
  std::ostringstream out;
  out << ".\\\" Generated from the command-line tables of " << doc.name << "; do not edit.\n";
  out << ".TH " << upper(doc.name) << " 8 \"\" \"kavel_toolkit " << doc.version << "\" \"System Administration\"\n";
  out << ".nh\n.ad l\n";

  out << ".SH NAME\n" << roff_text(doc.name) << " \\- " << roff_text(doc.summary) << "\n";

  out << ".SH SYNOPSIS\n";
  auto synopsis = [&](const cli::parser& p, const std::string& word) {
    out << ".PP\n.in +4n\n.ti -4n\n\\fB" << roff_text(doc.name) << (word.empty() ? "" : " " + word) << "\\fR";
    for (const auto& o : p.options()) out << "\n" << synopsis_item(o);
    out << "\n.in\n";
  };
  synopsis(top, "");
  for (const auto& [word, sub] : top.commands()) synopsis(*sub, word);

  out << ".SH DESCRIPTION\n";
  paragraphs(out, doc.description);

  out << ".SH OPTIONS\n";
  for (const auto& o : top.options()) tagged(out, option_term(o), o.help);

  out << ".SH SUBCOMMANDS\n";
  for (const auto& [word, sub] : top.commands()) {
    out << ".SS " << word << "\n" << roff_text(sub->help_line()) << "\n";
    for (const auto& note : doc.subcommand_notes)
      if (note.term == word) {
        out << ".PP\n";
        paragraphs(out, note.text);
      }
    for (const auto& o : sub->options()) tagged(out, option_term(o), o.help);
  }

  out << ".SH EXAMPLES\n";
  for (const auto& [word, sub] : top.commands())
    for (const auto& e : sub->examples()) tagged(out, "\\fB" + roff_text(e.command) + "\\fR", e.what);

  out << ".SH FILES\n";
  for (const auto& f : doc.files) tagged(out, "\\fI" + roff_text(f.term) + "\\fR", f.text);

  out << ".SH \"EXIT STATUS\"\n";
  for (const auto& s : doc.exit_statuses) tagged(out, "\\fB" + roff_text(s.term) + "\\fR", s.text);

  out << ".SH \"SEE ALSO\"\n";
  for (size_t i = 0; i < doc.see_also.size(); ++i) {
    const std::string& ref = doc.see_also[i];
    size_t paren = ref.find('(');
    out << ".BR " << roff_text(ref.substr(0, paren)) << " " << ref.substr(paren)
        << (i + 1 < doc.see_also.size() ? "," : "") << "\n";
  }
  return out.str();
}

namespace {

// A bash word list: the option names joined by blanks.
std::string names(const std::vector<cli::option>& options, bool values_only = false) {
  std::string s;
  for (const auto& o : options) {
    if (values_only && !takes_value(o)) continue;
    s += (s.empty() ? "" : " ") + o.name;
  }
  return s;
}

// Completion of the value after option `o`: a case arm body.
std::string value_completion(const cli::option& o) {
  if (o.names == cli::value_names::file)
    return "mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); compopt -o filenames 2>/dev/null";
  if (!o.choices.empty()) {
    std::string words;
    for (const auto& c : o.choices) words += (words.empty() ? "" : " ") + c;
    return "mapfile -t COMPREPLY < <(compgen -W \"" + words + "\" -- \"$cur\")";
  }
  if (o.dest == "interface")
    return "mapfile -t COMPREPLY < <(compgen -W \"$(ls /sys/class/net 2>/dev/null)\" -- \"$cur\")";
  return "COMPREPLY=()";
}

std::string function_name(const std::string& prog) {
  std::string f = "_" + prog;
  std::replace(f.begin(), f.end(), '-', '_');
  return f;
}

}  // namespace

std::string bash_completion(const cli::parser& top) {
  const std::string fn = function_name(top.prog());
  std::string words;
  for (const auto& [word, sub] : top.commands()) words += (words.empty() ? "" : " ") + word;

  std::ostringstream out;
  out << "# bash completion for " << top.prog() << "; generated from its command-line tables, do not edit.\n";
  out << fn << "()\n{\n";
  out << "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" command=\"\" i\n";
  out << "    [ \"$COMP_CWORD\" -gt 0 ] && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  // The subcommand is the first of its words that is no option's value.
  out << "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out << "        case \"${COMP_WORDS[i]}\" in\n";
  for (const auto& [word, sub] : top.commands())
    out << "            " << word << ") command=" << word << "; break ;;\n";
  out << "        esac\n";
  out << "    done\n\n";

  out << "    case \"$command\" in\n";
  out << "        \"\")\n";
  out << "            mapfile -t COMPREPLY < <(compgen -W \"" << names(top.options()) << " " << words
      << "\" -- \"$cur\")\n";
  out << "            ;;\n";
  for (const auto& [word, sub] : top.commands()) {
    out << "        " << word << ")\n";
    out << "            case \"$prev\" in\n";
    for (const auto& o : sub->options())
      if (takes_value(o)) out << "                " << o.name << ") " << value_completion(o) << "; return 0 ;;\n";
    out << "            esac\n";
    // Flags already on the line are not offered again; -h ends the line anyway.
    out << "            local offer=\"\" o\n";
    out << "            for o in " << names(sub->options()) << "; do\n";
    out << "                case \" ${COMP_WORDS[*]:1:COMP_CWORD-1} \" in\n";
    out << "                    *\" $o \"*) ;;\n";
    out << "                    *) offer+=\" $o\" ;;\n";
    out << "                esac\n";
    out << "            done\n";
    out << "            mapfile -t COMPREPLY < <(compgen -W \"$offer\" -- \"$cur\")\n";
    out << "            ;;\n";
  }
  out << "    esac\n";
  out << "    return 0\n";
  out << "}\n";
  out << "complete -F " << fn << " " << top.prog() << "\n";
  return out.str();
}

}  // namespace docgen
