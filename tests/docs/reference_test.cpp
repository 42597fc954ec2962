// The manual pages and bash completions as the build generates them, checked against the
// parser tables the programs use: every option is documented where its subcommand is, the
// pages render cleanly, every example is a command line the parser accepts, and completion
// offers what the tables hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "docgen/programs.h"
#include "docgen/reference.h"
#include "harness/shell_words.h"
#include "kavel_hostscope/hostscope_main.h"
#include "kavel_pmustat/pcm_bin.h"
#include "outside_tools/child_process.h"
#include "support/orderly_exit.h"

using testing::HasSubstr;

namespace {

// Runs the real man and bash on the generated pages and completion scripts and compares what they
// print with text and option sets built from the parser tables. Each program's name is paired with
// its parser, and the name also serves as the stem of its page and completion file, as the suffix
// of its completion function and as the first word of its examples. The page tests flatten man's
// output into one line and search it by position; the completion tests source a script, call its
// function and collect the offers as a set.
struct program {
  std::string name;
  cli::parser parser;
};

// The vector comes back by value, so references into a parser's options or commands last only as
// long as it does; a range-for directly over programs() keeps it alive for the whole loop.
std::vector<program> programs() {
  std::vector<program> v;
  v.push_back({"kavel_pmustat", pmustat::command_line_parser()});
  v.push_back({"kavel_hostscope", hostscope_parser("kavel_hostscope")});
  return v;
}

// DOC_DIR has to be a string literal, as a test below also joins it to a neighbouring literal.
std::string doc_path(const std::string& rel) { return std::string(DOC_DIR) + "/" + rel; }

struct run_result {
  std::string out, err;
  // Stays -1 when the child yields no exit status, so a check for 0 fails instead of passing by
  // default.
  int status = -1;
};

run_result run(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
  outside::spawn_options o;
  o.search_path = true;
  o.in = outside::stream_mode::null;
  o.env = std::move(env);
  auto c = outside::run_capture_split(argv, o);
  return {c.output, c.error, c.status.value_or(-1)};
}

// White space runs folded into single blanks, ends trimmed.
std::string squeezed(const std::string& text) {
  std::string s;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n';
    if (space) {
      // A blank goes in only after other text, so leading white space never enters and a run adds
      // one: "  a \t\n b " becomes "a b " here, and the loop below drops the last blank.
      if (!s.empty() && s.back() != ' ') s += ' ';
    } else {
      s += c;
    }
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The page as man shows it, on lines so wide that nothing is broken.
std::string rendered(const std::string& page) {
  // The C locale asks for ASCII output, so that dashes compare equal to those in the tables. An
  // empty MAN_KEEP_FORMATTING leaves out the overstrikes for bold and underline, which would split
  // the words searched for.
  auto r = run({"man", "-l", page}, {"MANWIDTH=1000", "LC_ALL=C", "MAN_KEEP_FORMATTING=", "MANPAGER=cat", "PAGER=cat"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The term of an option as the page shows it.
std::string term(const cli::option& o) {
  // Must spell a term exactly as the page generator does: a flag is its bare name, any other
  // option has one blank and its metavar after it.
  std::string t = o.name == "-h" ? "-h, --help" : o.name;
  if (o.type != cli::kind::flag) t += " " + cli::metavar(o);
  return t;
}

}  // namespace

TEST(manual_page, documents_every_option_of_every_table_under_its_subcommand) {
  for (const auto& p : programs()) {
    SCOPED_TRACE(p.name);
    const std::string page = squeezed(rendered(doc_path(p.name + ".8")));
    ASSERT_THAT(page, HasSubstr("SYNOPSIS"));

    // Sections in order: OPTIONS (the top level), then one per subcommand under SUBCOMMANDS.
    size_t options_at = page.find(" OPTIONS ");
    size_t subcommands_at = page.find(" SUBCOMMANDS ");
    size_t examples_at = page.find(" EXAMPLES ");
    // A missing OPTIONS or SUBCOMMANDS heading is npos, the largest size_t, so one of these two
    // checks stops the test before substr gets a bad position.
    ASSERT_LT(options_at, subcommands_at);
    ASSERT_LT(subcommands_at, examples_at);
    std::string top = page.substr(options_at, subcommands_at - options_at);
    // Term and help must stand side by side, so a help text placed under the wrong option does not
    // count. Searching only the top part keeps a subcommand's option of the same name from
    // standing in for a missing one.
    for (const auto& o : p.parser.options()) EXPECT_THAT(top, HasSubstr(term(o) + " " + squeezed(o.help)));

    const auto& commands = p.parser.commands();
    size_t from = subcommands_at;
    for (size_t i = 0; i < commands.size(); ++i) {
      const auto& [word, sub] = commands[i];
      // The help line after the word tells the section's heading from a passing mention. As `from`
      // moves on with each section, the page must list subcommands in the table's order.
      size_t start = page.find(" " + word + " " + squeezed(sub->help_line()), from);
      ASSERT_NE(start, std::string::npos) << "no section for " << word;
      // A section ends where the next subcommand's name first stands as a word of its own, the
      // last one at EXAMPLES. A help text that uses that name as a separate word would end the
      // section early.
      size_t end = i + 1 < commands.size() ? page.find(" " + commands[i + 1].first + " ", start + 1) : examples_at;
      ASSERT_LT(start, end);
      std::string section = page.substr(start, end - start);
      for (const auto& o : sub->options())
        EXPECT_THAT(section, HasSubstr(term(o) + " " + squeezed(o.help))) << word << " " << o.name;
      // Unlike the help texts, command and description are not squeezed here, so in the tables
      // they must hold no double blanks or line breaks.
      for (const auto& e : sub->examples()) EXPECT_THAT(page.substr(examples_at), HasSubstr(e.command + " " + e.what));
      from = start + 1;
    }
  }
}

TEST(manual_page, renders_without_warnings_plain_and_compressed) {
  for (const std::string name : {"kavel_pmustat.8", "kavel_hostscope.8", "kavel_pmustat.8.gz", "kavel_hostscope.8.gz"})
    for (const std::string width : {"80", "60"}) {
      // The formatter's warnings go to standard error and need not change the exit status, hence
      // the check below that it is empty. The narrower width brings out words too long to fit a
      // line.
      auto r = run({"man", "--warnings", "-l", doc_path(name)},
                   {"MANWIDTH=" + width, "LC_ALL=C.UTF-8", "MANPAGER=cat", "PAGER=cat"});
      EXPECT_EQ(r.status, 0) << name;
      EXPECT_EQ(r.err, "") << name << " at " << width << " columns";
      EXPECT_THAT(r.out, HasSubstr("EXIT STATUS")) << name;
    }
}

TEST(manual_page, roff_text_escapes_what_roff_would_read_as_markup) {
  // In roff, "\-" is a minus sign, "\&" a zero-width character that keeps a leading dot or quote
  // from starting a request, "\e" a printed backslash and "\:" a place where a line may break
  // without a hyphen. The C++ literals double each backslash.
  struct {
    std::string text, roff;
  } cases[] = {
      {"output file name.", "output file name."},
      {" specify the command", "specify the command"},  // a leading blank would break the line
      {"-m ccm0-lat,cs0-lat...", "\\-m ccm0\\-lat,cs0\\-lat..."},
      {".hidden request", "\\&.hidden request"},
      {"'quoted at the start", "\\&'quoted at the start"},
      {"a\\b", "a\\eb"},
      {"support ipc,l3,fp", "support ipc,l3,fp"},
      // a list wider than a line may break after its commas
      {"support ipc,l3,fp,l1,l2,tlb,topdown,topdown-details,",
       "support ipc,\\:l3,\\:fp,\\:l1,\\:l2,\\:tlb,\\:topdown,\\:topdown\\-details,\\:"},
  };
  for (const auto& c : cases) EXPECT_EQ(docgen::roff_text(c.text), c.roff) << c.text;
}

TEST(help_examples, are_command_lines_the_parser_accepts) {
  for (const auto& p : programs()) {
    for (const auto& [word, sub] : p.parser.commands()) {
      EXPECT_GE(sub->examples().size(), 3u) << p.name << " " << word << " shows too few examples";
      for (const auto& e : sub->examples()) {
        // Without a pipe, find gives end() and the erase below removes nothing. The size check
        // after it guards argv[0], argv[1] and the range handed to the parser.
        auto argv = harness::shell_words(e.command);
        // An example may pipe its output on; the command line ends there.
        argv.erase(std::find(argv.begin(), argv.end(), "|"), argv.end());
        ASSERT_GE(argv.size(), 2u) << e.command;
        EXPECT_EQ(argv[0], p.name) << e.command;
        EXPECT_EQ(argv[1], word) << e.command;
        // gtest allows one stderr capture at a time, so the catch must let both outcomes reach
        // GetCapturedStderr before the next example starts another.
        testing::internal::CaptureStderr();
        try {
          cli::record rec = p.parser.parse({argv.begin() + 1, argv.end()});
          EXPECT_EQ(rec.command, word) << e.command;
        } catch (const support::orderly_exit& x) {
          ADD_FAILURE() << e.command << " is rejected with status " << x.status;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << e.command;
      }
    }
  }
}

namespace {

// What the completion offers for the words typed so far (the last one being completed),
// as bash computes it from the generated script.
std::set<std::string> completions(const std::string& program, const std::vector<std::string>& typed) {
  std::string words = program;
  // Single quotes keep a word with blanks, or an empty one, as one element of COMP_WORDS; a typed
  // word must therefore hold no single quote itself.
  for (const auto& w : typed) words += " '" + w + "'";
  if (typed.empty()) words += " ''";
  // The function is called directly with only COMP_WORDS and COMP_CWORD set, so it cannot rely on
  // COMP_LINE or COMP_POINT. For "sched", "-f" the array has three elements and COMP_CWORD is 2,
  // the word being completed.
  std::string script = "source '" + doc_path("completions/" + program) + "'\n" + "COMP_WORDS=(" + words +
                       ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n" + "_" + program +
                       "\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  auto r = run({"bash", "--norc", "--noprofile", "-c", script});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> offered;
  std::istringstream in(r.out);
  // With an empty COMPREPLY printf still prints one line end; skipping blank lines turns that into
  // the empty set.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) offered.insert(line);
  return offered;
}

std::set<std::string> option_names(const cli::parser& p) {
  std::set<std::string> s;
  for (const auto& o : p.options()) s.insert(o.name);
  return s;
}

}  // namespace

TEST(bash_completion, the_value_of_every_option_that_names_a_file_completes_file_names) {
  // Every option whose value is a file name, as "program subcommand option".
  const std::set<std::string> file_options = {
      "kavel_pmustat system -o",     "kavel_pmustat collect -i",     "kavel_pmustat collect -o",
      "kavel_pmustat collect -svg",  "kavel_pmustat collect -json",  "kavel_pmustat collect -prom",
      "kavel_hostscope process -o",  "kavel_hostscope process -svg", "kavel_hostscope process -json",
      "kavel_hostscope network -o",  "kavel_hostscope network -svg", "kavel_hostscope network -json",
      "kavel_hostscope sched -o",    "kavel_hostscope sched -csv",   "kavel_hostscope sched -svg",
      "kavel_hostscope sched -prom", "kavel_hostscope sched -json",  "kavel_hostscope sched -i",
  };
  std::set<std::string> marked;
  for (const auto& p : programs())
    for (const auto& [word, sub] : p.parser.commands())
      for (const auto& o : sub->options())
        if (o.names == cli::value_names::file) marked.insert(p.name + " " + word + " " + o.name);
  // The list above is written by hand, so a new file option must be added there as well as marked
  // in its table; forgetting either fails here.
  EXPECT_EQ(marked, file_options) << "the tables say which values are file names";

  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/kvcomp.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/kavel.prom";
  std::ofstream(file) << "";
  for (const auto& entry : file_options) {
    auto words = harness::shell_words(entry);
    EXPECT_EQ(completions(words[0], {words[1], words[2], std::string(dir) + "/kav"}), std::set<std::string>{file})
        << entry;
  }
  EXPECT_EQ(completions("kavel_pmustat", {"collect", "-I", std::string(dir) + "/kav"}), std::set<std::string>{})
      << "a value that is no file name is not completed as one";
  // The checks since the directory was made are EXPECTs, which do not leave the test, so a failed
  // one still gets to this cleanup.
  std::filesystem::remove_all(dir);
}

TEST(bash_completion, offers_the_subcommands_and_then_the_options_of_the_one_chosen) {
  for (const auto& p : programs()) {
    SCOPED_TRACE(p.name);
    std::set<std::string> first = option_names(p.parser);
    for (const auto& [word, sub] : p.parser.commands()) first.insert(word);
    EXPECT_EQ(completions(p.name, {""}), first);

    for (const auto& [word, sub] : p.parser.commands()) {
      EXPECT_EQ(completions(p.name, {word, ""}), option_names(*sub)) << word;
      // The subcommand is not always the second word: the script has to step over "-v" to find it.
      EXPECT_EQ(completions(p.name, {"-v", word, ""}), option_names(*sub)) << "after a top-level option, " << word;
    }
  }
  // A prefix narrows, an option already given is not offered again, and a value is no option.
  EXPECT_EQ(completions("kavel_hostscope", {"sched", "-f"}), (std::set<std::string>{"-flame"}));
  // Counting single names instead of comparing whole sets lets the table gain options without
  // breaking this test.
  auto after_flame = completions("kavel_hostscope", {"sched", "-flame", "-"});
  EXPECT_EQ(after_flame.count("-flame"), 0u);
  EXPECT_EQ(after_flame.count("-latency"), 1u);
  EXPECT_EQ(completions("kavel_hostscope", {"sched", "-d", ""}), std::set<std::string>{});
  EXPECT_EQ(completions("kavel_pmustat", {"collect", "-cmd", "system", "-"}).count("-csv"), 1u)
      << "a subcommand word given as a value does not switch subcommands";
  // The same "-i" takes a file name under sched, so the completion must go by subcommand. The
  // exact set also needs a machine where the loopback interface is the only one starting with "l".
  EXPECT_EQ(completions("kavel_hostscope", {"network", "-i", "l"}), (std::set<std::string>{"lo"}));
  // A value that is one of a few words completes to them.
  EXPECT_EQ(completions("kavel_hostscope", {"sched", "-engine", ""}), (std::set<std::string>{"bpf", "perf"}));
  EXPECT_EQ(completions("kavel_hostscope", {"process", "-syscall", "-engine", "s"}), (std::set<std::string>{"strace"}));
  EXPECT_EQ(completions("kavel_pmustat", {"collect", "-o", DOC_DIR "/completions/kavel_pm"}),
            (std::set<std::string>{DOC_DIR "/completions/kavel_pmustat"}));

  char dir[] = "/tmp/kvcomp.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string blank_name = std::string(dir) + "/with blank.txt";
  std::ofstream(blank_name) << "";
  // Offers are printed one per line, so a name split at its blank would arrive as two entries and
  // differ from this set.
  EXPECT_EQ(completions("kavel_hostscope", {"sched", "-o", std::string(dir) + "/with"}),
            (std::set<std::string>{blank_name}))
      << "a file name with a blank is offered whole";
  std::filesystem::remove_all(dir);

  // completions() calls the function by name and would pass even if the script never registered
  // it; this asks bash which function is bound to the command.
  auto registered = run(
      {"bash", "--norc", "-c", "source '" + doc_path("completions/kavel_pmustat") + "'; complete -p kavel_pmustat"});
  EXPECT_EQ(registered.out, "complete -F _kavel_pmustat kavel_pmustat\n");
}
