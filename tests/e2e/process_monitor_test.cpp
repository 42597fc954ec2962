// `kavel_hostscope process` run from a temporary copy of the tool directory: against logging
// stand-ins for pidstat and strace, and against the real tools unpacked from sys_tools.zip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness/svg_render.h"
#include "harness/test_files.h"
#include "outside_tools/child_process.h"
#include "outside_tools/proc_files.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

using harness::slurp;
using harness::write_file;

// Folder of the shell scripts that stand in for, or wrap, the tools. Tests read them from the
// source tree and write copies into their own tool directory, so a test may alter its copy.
const fs::path kFixtures = fs::path(TEST_SOURCE_DIR) / "e2e/fixtures";

// The lines that say what a run did not show.
std::string no_rows(const std::string& option) {
  // Returns the whole line with its line end, so expected outputs can be joined in the order the
  // tables were due: no_rows("-mem") + no_rows("-io") is two complete lines.
  return "NOTE: the sampler gave no rows for " + option + "; its table is not shown.\n";
}
// Stands once for the whole run and takes the place of the tables, unlike no_rows, which gives one
// line per requested table.
const std::string kEndedEarly = "NOTE: the command ended before the first sample; there is no table to show.\n";
// Comes after the tables and the system call block and directly before "Command Output =>". With
// -o it goes to the terminal, not into the report.
const std::string kStopped = "NOTE: the command was still running when sampling ended; it was stopped with SIGINT.\n";

// Splits at line feeds. A final line end adds no extra element, but blank lines inside are kept:
// "a\n\nb\n" gives "a", "", "b". The argument logs rely on this, because an empty argument is
// logged as a blank line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// What one finished run left behind. A status of -1 means that the run yielded no exit status.
struct result {
  std::string out;
  int status;
};

// A private tool base directory: the program, and either the real archive (unpacked by the
// program on its first run) or already unpacked stand-ins.
class tool_dir {
 public:
  enum tools { real, fake };
  explicit tool_dir(tools kind) {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/process_monitor_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "bin/third_party");
    // The program looks for its tools beside itself, so running a copy from this directory makes
    // it use the tools placed here and keeps whatever it unpacks out of DIST_DIR.
    fs::copy_file(fs::path(DIST_DIR) / "kavel_hostscope", root_ / "kavel_hostscope");
    if (kind == real) {
      // The sys_tools directory does not exist yet at this point. A test that wants to replace one
      // of the real tools has to unpack the archive itself before the first run.
      fs::copy_file(fs::path(DIST_DIR) / "bin/third_party/sys_tools.zip", root_ / "bin/third_party/sys_tools.zip");
    } else {
      // No archive is copied for this kind, so the directory must be there, with executable files
      // in it, before the program starts.
      fs::create_directories(tools_dir());
      // Stand-ins that log how they were started (e2e/fixtures/logging_*.sh).
      write_file(tools_dir() / "pidstat", slurp(kFixtures / "logging_pidstat.sh"), 0755);
      write_file(tools_dir() / "strace", slurp(kFixtures / "logging_strace.sh"), 0755);
    }
  }
  ~tool_dir() { fs::remove_all(root_); }

  const fs::path& root() const { return root_; }
  fs::path tools_dir() const { return root_ / "bin/third_party/sys_tools"; }
  std::string program() const { return (root_ / "kavel_hostscope").string(); }

  // Full command line of the copied program. It is separate from run() because the Ctrl+C test
  // puts setsid in front and starts the program itself.
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> v{program(), "process"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }

  // Runs the program to its end and returns its output. The entries of `env` have the form
  // NAME=value, and the list is taken by value because an engine choice may be added to it.
  // Standard input is null, so the run cannot wait for input from the test's terminal.
  result run(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
    outside::spawn_options o;
    o.in = outside::stream_mode::null;
    // The stand-in tracer is what these runs check, so the kernel engine is off unless a
    // run chooses.
    bool own_engine = std::any_of(env.begin(), env.end(),
                                  [](const std::string& e) { return e.starts_with("KAVEL_PROCESS_ENGINE="); });
    if (!own_engine) env.push_back("KAVEL_PROCESS_ENGINE=strace");
    o.env = std::move(env);
    auto c = outside::run_capture(argv(args), o);
    return {c.output, c.status.value_or(-1)};
  }

  std::vector<std::string> logged(const std::string& tool) const {
    fs::path p = tools_dir() / (tool + ".argv");
    return fs::exists(p) ? lines_of(slurp(p)) : std::vector<std::string>{};
  }

 private:
  fs::path root_;
};

class ProcessMonitor : public testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running. Being root is also why the row
  // patterns below can expect user id 0.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program refuses to run otherwise";
  }
};

// Each case runs in a fresh directory, so no log is carried over from the case before. With 4321
// as the test's id, "-mem -io -p 1,@self -I 2 -count 3" must reach the sampler as "-r -d -p 1 -p
// 4321 2 3": one -p per id, then interval and count.
TEST_F(ProcessMonitor, ArgumentListsOfSamplerAndTracer) {
  // Process ids are checked before anything starts, so the ids given are ones that exist:
  // 1 and "@self", this test's own.
  struct Case {
    const char* name;
    std::vector<std::string> args;     // "@target" stands for the command that writes its pid
    std::vector<std::string> sampler;  // after the tool path; "@pid" is the target's pid
    std::vector<std::string> tracer;   // empty: no tracer started
    // The stand-ins print nothing: the run says which tables got no rows, then the stop
    // sequence's blocks show.
    std::string out;
  } cases[] = {
      {"no options", {}, {"-u", "1", "5"}, {}, no_rows("-cpu")},
      {"memory and io of two ids",
       {"-mem", "-io", "-p", "1,@self", "-I", "2", "-count", "3"},
       {"-r", "-d", "-p", "1", "-p", "@self", "2", "3"},
       {},
       no_rows("-mem") + no_rows("-io")},
      {"cpu with system calls of one id",
       {"-cpu", "-syscall", "-p", "@self"},
       {"-u", "-p", "@self", "1", "5"},
       {"-c", "-p", "@self"},
       no_rows("-cpu") + "Syscall Log=>\n\n\n"},
      {"switch with system calls of a command",
       {"-switch", "-syscall", "-cmd", "@target"},
       {"-w", "-p", "@pid", "1", "5"},
       {"-c", "-p", "@pid"},
       no_rows("-switch") + "Syscall Log=>\n\n\n" + kStopped + "Command Output =>\n\n\n"},
      {"id items are cut at commas, not trimmed, empty ones kept",
       {"-p", " 5,,1"},
       {"-u", "-p", " 5", "-p", "", "-p", "1", "1", "5"},
       {},
       no_rows("-cpu")},
      {"interval without count: count 5", {"-I", "2"}, {"-u", "2", "5"}, {}, no_rows("-cpu")},
      {"every kind in fixed order",
       {"-switch", "-io", "-mem", "-cpu"},
       {"-u", "-r", "-d", "-w", "1", "5"},
       {},
       no_rows("-cpu") + no_rows("-mem") + no_rows("-io") + no_rows("-switch")},
      {"warm-up also without a command",
       {"-warmup", "1", "-p", "@self"},
       {"-u", "-p", "@self", "1", "5"},
       {},
       "Start warmup\n Warmup complete\n" + no_rows("-cpu")},
  };
  for (const auto& c : cases) {
    tool_dir dir(tool_dir::fake);
    const fs::path script = dir.root() / "target.sh";
    // The exec keeps the process id that $$ has just written, so target.pid names the sleeping
    // process itself. Thirty seconds let it outlast the sampling, which the expected "still
    // running" note depends on.
    write_file(script, "echo $$ > " + (dir.tools_dir() / "target.pid").string() + "\nexec sleep 30\n");
    const std::string self = std::to_string(::getpid());
    std::vector<std::string> args = c.args;
    bool has_target = false;
    for (auto& a : args) {
      if (a == "@target") {
        // Program and script path stay one argument, because -cmd takes the whole command line as
        // a single string.
        a = "/bin/sh " + script.string();
        has_target = true;
      }
      // Replaces the marker inside a list as well: with id 4321, "1,@self" becomes "1,4321". The
      // loop ends because the digits put in never contain the marker.
      for (size_t at; (at = a.find("@self")) != std::string::npos;) a.replace(at, 5, self);
    }
    // Names the files this case needs from processes that run beside the sampler: target.pid when
    // there is a command, strace.argv when a tracer is expected. With neither, the file is empty.
    write_file(dir.tools_dir() / "wait_for",
               std::string(has_target ? "target.pid\n" : "") + (c.tracer.empty() ? "" : "strace.argv\n"));

    auto r = dir.run(args);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out, c.out) << c.name;

    // Can be read only after the run, since the command writes its id while the run is going on.
    // at(0) throws if the file is empty, so the case fails instead of comparing with a made-up id.
    std::string pid = has_target ? lines_of(slurp(dir.tools_dir() / "target.pid")).at(0) : "";
    // Turns an expected list into the form of the log: the tool's full path first, then the
    // arguments with "@pid" and "@self" filled in. Only whole elements are replaced, which
    // suffices because the sampler gets every id as an argument of its own.
    auto expand = [&](std::string tool, std::vector<std::string> rest) {
      std::vector<std::string> v{(dir.tools_dir() / tool).string()};
      for (auto& a : rest) v.push_back(a == "@pid" ? pid : a == "@self" ? self : a);
      return v;
    };
    EXPECT_EQ(dir.logged("pidstat"), expand("pidstat", c.sampler)) << c.name;
    // An empty expectation means more than "no arguments": the log would hold at least the tool's
    // path if strace had been started at all.
    if (c.tracer.empty())
      EXPECT_EQ(dir.logged("strace"), std::vector<std::string>{}) << c.name;
    else
      EXPECT_EQ(dir.logged("strace"), expand("strace", c.tracer)) << c.name;
    EXPECT_EQ(slurp(dir.tools_dir() / "pidstat.env"), "LANG= LC_ALL=C S_COLORS=never\n")
        << c.name << ": the sampler prints its default layout whatever the user's locale";
  }
}

// Several cases break two rules at once and so pin down which check comes first. "-cmd true -p 1
// -syscall -count 2", for example, has no -I either, yet only the clash of -cmd and -p may be
// reported.
TEST_F(ProcessMonitor, ValidationMessagesInTheirOrder) {
  // Process ids are below pid_max: that one is never in use.
  const std::string missing = outside::chomp(outside::read_file("/proc/sys/kernel/pid_max").value_or("4194304\n"));
  // This process exists for as long as the test runs, so in the list of self, 1 and the missing id
  // only the last can be refused.
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"-cmd with -p is reported first",
       {"-cmd", "true", "-p", "1", "-syscall", "-count", "2"},
       "ERROR: -cmd and -p cannot be used simultaneously.\n"},
      {"-syscall alone before -count alone",
       {"-syscall", "-count", "2"},
       "ERROR: -syscall must be used with -cmd or -p.\n"},
      {"-count without -I", {"-count", "3"}, "ERROR: -count must be used with -I.\n"},
      {"fractional warm-up", {"-p", "1", "-warmup", "1.5"}, "Start warmup\nERROR: Invalid warmup Value.\n"},
      {"negative warm-up", {"-p", "1", "-warmup", "-1"}, "Start warmup\nERROR: Invalid warmup Value.\n"},
      {"warm-up that is no number", {"-warmup", "soon"}, "Start warmup\nERROR: Invalid warmup Value.\n"},
      {"a started command is left running on a bad warm-up",
       {"-cmd", "sleep 3", "-warmup", "x"},
       "Start warmup\nERROR: Invalid warmup Value.\n"},
      {"a command naming no program fails as one line",
       {"-cmd", "no-such-program-here --flag"},
       "[Errno 2] No such file or directory: 'no-such-program-here'\n"},
      {"a command name with terminal controls is shown escaped",
       {"-cmd", "\x1b]0;owned\x07\x1b[2J\xff --flag"},
       "[Errno 2] No such file or directory: '\\x1b]0;owned\\x07\\x1b[2J\xef\xbf\xbd'\n"},
      {"process id that is not in use", {"-p", missing}, "ERROR: Process " + missing + " does not exist.\n"},
      {"one id of a list not in use",
       {"-cpu", "-syscall", "-p", self + ",1," + missing},
       "ERROR: Process " + missing + " does not exist.\n"},
      {"an id that no process can have",
       {"-p", "1,99999999999999999999"},
       "ERROR: Process 99999999999999999999 does not exist.\n"},
      {"missing process after the option rules",
       {"-p", missing, "-count", "3"},
       "ERROR: -count must be used with -I.\n"},
  };
  for (const auto& c : cases) {
    tool_dir dir(tool_dir::fake);
    const fs::path report = dir.root() / "report.txt";
    // Content from before the run shows whether a failing run has truncated or replaced the
    // report.
    write_file(report, "earlier report\n");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", report.string()});
    auto r = dir.run(args);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(dir.logged("pidstat").empty()) << c.name << ": no sampler started";
    EXPECT_TRUE(dir.logged("strace").empty()) << c.name << ": no tracer started";
    EXPECT_EQ(slurp(report), "earlier report\n") << c.name << ": a run that reports nothing leaves the file as it was";
    // rfind with position 0 tests for a prefix: it returns 0 only if the name begins with
    // ".report.txt.". The report itself has no leading dot and does not match.
    for (const auto& e : fs::directory_iterator(dir.root()))
      EXPECT_NE(e.path().filename().string().rfind(".report.txt.", 0), 0u) << c.name << ": temporary file left";
  }
}

// A row cannot be assigned to columns without a header, so the run fails with status 1. The
// command must be stopped and its block printed all the same, after the error line.
TEST_F(ProcessMonitor, DataLineBeforeAnyHeaderEndsTheRunAfterTheStopSequence) {
  tool_dir dir(tool_dir::fake);
  write_file(dir.tools_dir() / "pidstat.out", "00:00:01 0 1 0.00 0.00 w\n");
  auto r = dir.run({"-switch", "-cmd", "sleep 30"});
  EXPECT_EQ(r.out, "ERROR: Invalid Input.\n" + kStopped + "Command Output =>\n\n\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(ProcessMonitor, RequestedTableWithoutRowsIsNamedAfterTheOthers) {
  // Over all processes the sampler lists only the active ones, so one kind may get no row
  // at all while another has its table.
  tool_dir dir(tool_dir::fake);
  // The CPU part is a header without a row, the memory part has one row. The CPU header must then
  // vanish too, which the check for "%CPU" confirms.
  write_file(dir.tools_dir() / "pidstat.out",
             "00:00:00 UID PID %usr %system %guest %wait %CPU CPU Command\n"
             "\n"
             "00:00:00 UID PID minflt/s majflt/s VSZ RSS %MEM Command\n"
             "00:00:01 0 7 0.00 0.00 2.9M 1.6M 0.0% worker\n");
  auto r = dir.run({"-cpu", "-mem"});
  EXPECT_EQ(r.status, 0);
  // Fixes the order at the end: last row of the memory table, blank line, then the note for the
  // table that is left out.
  EXPECT_THAT(r.out, testing::EndsWith(" worker \n\n" + no_rows("-cpu"))) << r.out;
  EXPECT_THAT(r.out, testing::Not(HasSubstr("%CPU"))) << r.out;
}

TEST_F(ProcessMonitor, ProcessNameCutInsideACharacterLosesOnlyThatCharacter) {
  // The kernel keeps 15 bytes of a name, so a name of multi-byte characters may end inside one.
  tool_dir dir(tool_dir::fake);
  write_file(dir.tools_dir() / "pidstat.out",
             "00:00:00 UID PID cswch/s nvcswch/s Command\n"
             "00:00:01 0 1 0.00 0.00 w-\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\n"
             "00:00:01 0 2 0.00 0.00 after\n"
             "00:00:01 UID PID cswch/s nvcswch/s Command\n"
             "00:00:02 0 3 0.00 0.00 next-block\n");
  auto r = dir.run({"-switch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, testing::Not(HasSubstr("ERROR")));
  // The two leftover bytes e2 82 turn into one replacement character (ef bf bd), while the three
  // complete characters before them are kept. The row after it and the next block must still be
  // parsed.
  EXPECT_THAT(r.out, HasSubstr("w-\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xef\xbf\xbd")) << r.out;
  EXPECT_THAT(r.out, HasSubstr(" after")) << r.out;
  EXPECT_THAT(r.out, HasSubstr(" next-block")) << r.out;
}

// A command that runs for about 3.6 s and says which pid it has.
fs::path write_workload(const tool_dir& dir) {
  fs::path script = dir.root() / "work.sh";
  // Twelve sleeps of 0.3 s make 3.6 s, long enough for at least two samples at a one second
  // interval. A shorter loop would break the tests that ask for two rows. The id is printed first,
  // so it is in the output even if the command is stopped early.
  write_file(script,
             "echo \"target pid $$\"\n"
             "i=0\nwhile [ $i -lt 12 ]; do sleep 0.3; i=$((i+1)); done\n"
             "echo finished\n");
  return script;
}

// Returns the first id announced in the output, or an empty string if there is none. An empty id
// must not go into a row pattern, as the pattern would then no longer be tied to one process.
std::string target_pid(const std::string& out) {
  std::smatch m;
  std::regex re("target pid (\\d+)");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

// Data rows of the cpu table for one pid, as printed.
size_t rows_for(const std::string& text, const std::string& pid) {
  // Must match the whole line: time, user id 0, the process id, a first value with a percent sign,
  // and a name ending in "sh". Headers and rows of other processes do not count.
  std::regex row("^\\d\\d:\\d\\d:\\d\\d +0 +" + pid + " +[0-9.]+% .* sh *$");
  size_t n = 0;
  for (const auto& l : lines_of(text))
    if (std::regex_match(l, row)) ++n;
  return n;
}

TEST_F(ProcessMonitor, RealRunPrintsRowsThenSyscallSummaryThenCommandOutput) {
  tool_dir dir(tool_dir::real);
  auto script = write_workload(dir);
  auto r = dir.run({"-cmd", "/bin/sh " + script.string(), "-cpu", "-syscall", "-I", "1", "-count", "3"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_directory(dir.tools_dir())) << "the first run unpacks the tools";

  const std::string pid = target_pid(r.out);
  ASSERT_FALSE(pid.empty()) << r.out;
  EXPECT_GE(rows_for(r.out, pid), 2u) << "one-row tables for the command's pid:\n" << r.out;
  EXPECT_THAT(r.out, StartsWith("Time      UID")) << r.out;

  // The last match is taken because each table is followed by a blank line, and the final table is
  // the one that has to precede the system call block.
  size_t last_row = r.out.rfind(" sh \n\n");
  size_t syscall = r.out.find("Syscall Log=>\n\n");
  // The search starts at the block's heading, so a "total" further up cannot be mistaken for the
  // last line of strace's summary.
  size_t summary = r.out.find("total", syscall);
  size_t command = r.out.find("Command Output =>\n\ntarget pid " + pid + "\n");
  ASSERT_NE(last_row, std::string::npos) << r.out;
  ASSERT_NE(syscall, std::string::npos) << r.out;
  ASSERT_NE(summary, std::string::npos) << r.out;
  ASSERT_NE(command, std::string::npos) << r.out;
  EXPECT_LT(last_row, syscall);
  EXPECT_LT(summary, command);
  EXPECT_THAT(r.out.substr(syscall), HasSubstr("% time")) << "strace's summary table";
  EXPECT_THAT(r.out.substr(syscall), testing::Not(HasSubstr("strace: Process"))) << r.out;
}

// The layout in the file differs from the terminal: tables are not separated by blank lines,
// strace's table follows its heading directly, and the last line has no line end. The command's
// output stays on the terminal.
TEST_F(ProcessMonitor, RealRunWithOutputFileKeepsTablesAndSummaryInTheFile) {
  tool_dir dir(tool_dir::real);
  auto script = write_workload(dir);
  const fs::path report = dir.root() / "report.txt";
  write_file(report, "stale content\n");
  auto r = dir.run(
      {"-cmd", "/bin/sh " + script.string(), "-cpu", "-syscall", "-I", "1", "-count", "3", "-o", report.string()});
  ASSERT_EQ(r.status, 0) << r.out;

  // The command may still run when the last sample is taken; the line saying that it was
  // stopped then comes first.
  std::string terminal = r.out;
  // Removed only if present, because the 3.6 s command and the three samples end at nearly the
  // same time and either may be first.
  if (terminal.starts_with(kStopped)) terminal.erase(0, kStopped.size());
  EXPECT_THAT(terminal, StartsWith("Command Output =>\n\ntarget pid ")) << "only the command block on the terminal";
  // The id has to come from the terminal output, as the command's own lines are not written to the
  // report.
  const std::string pid = target_pid(r.out);
  const std::string file = slurp(report);
  EXPECT_THAT(file, StartsWith("Time      UID")) << file;
  EXPECT_GE(rows_for(file, pid), 2u) << file;
  size_t syscall = file.find("Syscall Log=>\n% time");
  ASSERT_NE(syscall, std::string::npos) << file;
  EXPECT_THAT(file.substr(0, syscall), testing::Not(HasSubstr("\n\n"))) << "tables follow each other directly";
  EXPECT_NE(file.back(), '\n') << "the summary ends the file without a line end";
  EXPECT_THAT(lines_of(file).back(), HasSubstr("total"));
  EXPECT_THAT(file, testing::Not(HasSubstr("stale content")));
}

TEST_F(ProcessMonitor, RealRunSaysWhatItDidNotShow) {
  tool_dir dir(tool_dir::real);
  // A command that says when it is interrupted, as many do, and then ends.
  const fs::path stubborn = dir.root() / "stubborn.sh";
  // A shell runs a trap only after its foreground command has returned, so the short sleep keeps
  // the reaction to SIGINT quick. The word "interrupted" in the output proves that the command
  // received that signal and could finish by itself.
  write_file(stubborn, "trap 'echo interrupted; exit 130' INT\necho started\nwhile :; do sleep 0.1; done\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string starts;  // the output begins with this
    std::string ends;    // and ends with this (empty: the output is `starts` alone)
  } cases[] = {
      {"the command ended before the first sample",
       {"-cmd", "echo quick", "-cpu", "-I", "1", "-count", "2"},
       kEndedEarly + "Command Output =>\n\nquick\n\n",
       ""},
      // Whether the tracer caught the command's last calls varies: its block is not checked.
      {"the same with system calls traced",
       {"-cpu", "-syscall", "-cmd", "echo quick", "-I", "1", "-count", "2"},
       kEndedEarly,
       "Command Output =>\n\nquick\n\n"},
      {"the watched process ended before the first sample: one line per requested table",
       {"-p", "@brief", "-warmup", "1", "-cpu", "-mem", "-I", "1", "-count", "2"},
       "Start warmup\n Warmup complete\n" + no_rows("-cpu") + no_rows("-mem"),
       ""},
      {"a command still running after the last sample is stopped, and that is said",
       {"-cmd", "/bin/sh " + stubborn.string(), "-cpu", "-I", "1", "-count", "1"},
       "Time ",
       " sh \n\n" + kStopped + "Command Output =>\n\nstarted\ninterrupted\n\n"},
  };
  for (const auto& c : cases) {
    // "@brief": a process that ends within the warm-up, reaped at once (a zombie would still
    // be sampled).
    std::optional<outside::child_process> brief;
    // Declared after `brief`, which the thread uses by reference, and joined further down before
    // either goes out of scope.
    std::thread reaper;
    auto args = c.args;
    for (auto& a : args) {
      if (a != "@brief") continue;
      // The process has to exist when the ids are checked and be gone at the first sample: it ends
      // after 0.5 s, while the warm-up lasts 1 s.
      brief = outside::child_process::start({"/bin/sh", "-c", "exec sleep 0.5"});
      // A thread does the waiting because dir.run() below blocks this one until the program has
      // ended.
      reaper = std::thread([&] { brief->wait(); });
      a = std::to_string(brief->pid());
    }
    auto r = dir.run(args);
    // Cases without "@brief" have no thread to join. Where there is one, it must be joined here,
    // since destroying a joinable std::thread terminates the whole test program.
    if (reaper.joinable()) reaper.join();
    EXPECT_EQ(r.status, 0) << c.name;
    // With no separate ending the output is fully predictable and is compared as a whole.
    // Otherwise just its two ends are checked and the middle may vary.
    if (c.ends.empty()) {
      EXPECT_EQ(r.out, c.starts) << c.name;
      continue;
    }
    EXPECT_THAT(r.out, StartsWith(c.starts)) << c.name;
    EXPECT_THAT(r.out, testing::EndsWith(c.ends)) << c.name;
  }
}

TEST_F(ProcessMonitor, RealProcessWithHostileNameIsShownEscaped) {
  // Any user can name a process so; its name and its output reach root's terminal and the
  // output file only as text.
  tool_dir dir(tool_dir::real);
  const fs::path script = dir.root() / "hostile.sh";
  // The shell renames itself through /proc/$$/comm. The name is 10 bytes long (escape, "[31m",
  // "red" and two bytes that are invalid in UTF-8), so it fits into the kernel's 15 and is not
  // cut.
  write_file(script,
             "printf '\\033[31mred\\377\\376' > /proc/$$/comm\n"
             "printf 'target pid %s\\n\\033[2Jout\\377\\n' $$\n"
             "i=0\nwhile [ $i -lt 12 ]; do sleep 0.3; i=$((i+1)); done\n");
  // The escape character becomes the four visible characters \x1b, and each of the two invalid
  // bytes becomes a replacement character of its own.
  const std::string shown_name = "\\x1b[31mred\xef\xbf\xbd\xef\xbf\xbd";
  const fs::path report = dir.root() / "report.txt";
  for (bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "tables in a file" : "tables on the terminal");
    std::vector<std::string> args = {"-cmd", "/bin/sh " + script.string(), "-cpu", "-I", "1", "-count", "2"};
    if (to_file) args.insert(args.end(), {"-o", report.string()});
    auto r = dir.run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string pid = target_pid(r.out);
    ASSERT_FALSE(pid.empty()) << r.out;
    // On the terminal the tables end where the note about the stopped command begins. They are cut
    // off there so that the command's output cannot add to the row count.
    const std::string tables = to_file ? slurp(report) : r.out.substr(0, r.out.find("NOTE: "));
    size_t rows = 0;
    for (const auto& l : lines_of(tables)) {
      std::string_view line(l);
      // A row may end with one padding space. Once it is removed, the shown name has to be the
      // very end of the line, so nothing may follow the two replacement characters.
      if (line.ends_with(' ')) line.remove_suffix(1);
      if (line.find(" " + pid + " ") != std::string_view::npos && line.ends_with("  " + shown_name)) ++rows;
    }
    EXPECT_EQ(rows, 2u) << tables;
    EXPECT_THAT(r.out, HasSubstr("Command Output =>\n\ntarget pid " + pid + "\n\\x1b[2Jout\xef\xbf\xbd\n"));
    for (const auto& text : {r.out, tables}) {
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no escape character reaches the terminal or the file";
      EXPECT_EQ(text.find('\xff'), std::string::npos);
    }
  }
}

// The numbers up to 200000 with their line ends are 1,288,895 bytes, far above the 64 KiB a Linux
// pipe holds by default. If the output were read only after sampling, seq would still be blocked
// then, and the note about an early end would not appear.
TEST_F(ProcessMonitor, CommandWritingFarMoreThanAPipeHoldsIsShownWhole) {
  // Gathered while it runs: the command ends at once instead of blocking on a full pipe until
  // the stop sequence interrupts it.
  tool_dir dir(tool_dir::real);
  auto r = dir.run({"-cmd", "seq 200000", "-cpu", "-I", "1", "-count", "1"});
  std::string expected = kEndedEarly + "Command Output =>\n\n";
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
  // Compared inside EXPECT_TRUE so that a failure reports the two sizes rather than printing more
  // than a megabyte of text twice.
  EXPECT_TRUE(r.out == expected + "\n") << r.out.size() << " bytes, expected " << expected.size() + 1;
  EXPECT_EQ(r.status, 0);
}

TEST_F(ProcessMonitor, SamplerRejectingItsArgumentsIsInvalidInputAndChildrenAreStopped) {
  tool_dir dir(tool_dir::real);
  // The real sampler starts only once the tracer has attached to the target and seen it make
  // system calls: a tracer stopped before it has counted any ends without a summary, which
  // this test is not about.
  outside::spawn_options unzip;
  // The archive is unpacked where the program would put it, because a tool has to be exchanged
  // before the program runs for the first time.
  unzip.cwd = (dir.root() / "bin/third_party").string();
  unzip.search_path = true;
  unzip.in = outside::stream_mode::null;
  ASSERT_EQ(outside::run_capture({"unzip", "-q", "sys_tools.zip"}, unzip).status, 0);
  // The real sampler makes room for the wrapper script, which is written below under the name that
  // the program starts.
  fs::rename(dir.tools_dir() / "pidstat", dir.tools_dir() / "pidstat.real");
  // Values the monitor checks itself never reach the sampler; this one is handed an extra
  // word that it rejects with its usage text instead of a table.
  std::string sampler = slurp(kFixtures / "pidstat_after_tracer.sh");
  size_t call = sampler.rfind("\"$@\"");
  ASSERT_NE(call, std::string::npos);
  // The text searched for is four characters long including its quotes, so the word lands right
  // behind it and the call ends in "$@" no-such-word. The last occurrence is used.
  sampler.insert(call + 4, " no-such-word");
  write_file(dir.tools_dir() / "pidstat", sampler, 0755);
  fs::path busy = dir.root() / "busy.sh";
  // The loop keeps making system calls, so the tracer has something to count. It prints nothing,
  // which is why the command block is expected to be empty.
  write_file(busy, "while :; do sleep 0.05; done\n");
  auto r = dir.run({"-cmd", "/bin/sh " + busy.string(), "-syscall", "-I", "1", "-count", "1"});
  EXPECT_THAT(r.out, StartsWith("ERROR: Invalid Input.\nSyscall Log=>\n\n")) << r.out;
  EXPECT_THAT(r.out, testing::EndsWith("Command Output =>\n\n\n")) << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST_F(ProcessMonitor, CtrlCPrintsWarningTablesSoFarThenBothBlocks) {
  if (!outside::which("setsid")) GTEST_SKIP() << "setsid not installed";
  tool_dir dir(tool_dir::real);
  fs::path script = dir.root() / "long.sh";
  write_file(script, "echo \"target pid $$\"\nwhile :; do sleep 0.2; done\n");

  // The program leads a process group of its own, as it would at a terminal.
  std::vector<std::string> argv{"setsid"};
  // Sixty samples would take a minute, so the interrupt arrives long before sampling could end
  // normally.
  auto rest = dir.argv({"-cmd", "/bin/sh " + script.string(), "-cpu", "-mem", "-syscall", "-I", "1", "-count", "60"});
  argv.insert(argv.end(), rest.begin(), rest.end());
  outside::spawn_options o;
  o.search_path = true;
  o.in = outside::stream_mode::null;
  auto child = outside::child_process::start(argv, o);

  std::string out, line;
  bool saw_table = false;
  // Reads until a line begins with a row of dashes, so a table has begun to appear before the
  // signal is sent. A signal sent sooner could leave nothing to print ahead of the warning.
  while (!saw_table && child.read_line(line)) {
    out += line + "\n";
    saw_table = line.find("--------") == 0;
  }
  ASSERT_TRUE(saw_table) << out;
  // A negative id addresses a whole process group, as Ctrl+C at a terminal does. It works because
  // setsid made the started process the leader, so its id is also the group's.
  ASSERT_EQ(::kill(-child.pid(), SIGINT), 0);
  // The rest is read before waiting, since a child blocked on a full pipe would never end. An
  // interrupted run still counts as a success, with status 0.
  out += child.read_all();
  EXPECT_EQ(child.wait(), 0) << out;

  size_t warning = out.find("\nWARNING: Signal Catched! You have just type Ctrl+C!\n\n");
  size_t syscall = out.find("Syscall Log=>\n\n");
  size_t command = out.find("Command Output =>\n\ntarget pid ");
  ASSERT_NE(warning, std::string::npos) << out;
  ASSERT_NE(syscall, std::string::npos) << out;
  ASSERT_NE(command, std::string::npos) << out;
  EXPECT_LT(out.find("Time "), warning) << "tables gathered before the interrupt";
  EXPECT_LT(warning, syscall);
  EXPECT_LT(syscall, command);
  EXPECT_THAT(out.substr(syscall, command - syscall), HasSubstr("total"));
  const std::string pid = target_pid(out);
  ASSERT_FALSE(pid.empty());
  // Being interrupted does not excuse the program from stopping the command: its process id must
  // no longer be in use once the program has exited.
  EXPECT_FALSE(outside::proc_exists(std::stoi(pid))) << "the command has ended";
}

TEST_F(ProcessMonitor, UserLocaleAndColourSettingsDoNotGarbleTheTable) {
  tool_dir dir(tool_dir::real);
  // Locales compiled into the test's own directory; glibc finds them through LOCPATH.
  const fs::path locales = dir.root() / "locales";
  fs::create_directories(locales);
  // Success is judged by whether the locale was written, not by localedef's exit status, which can
  // be nonzero for mere warnings. Without localedef the case is left out and the others still run.
  auto compile = [&](const std::string& in, const std::string& name) {
    if (!outside::which("localedef")) return false;
    outside::run_capture({"localedef", "-i", in, "-f", "UTF-8", (locales / name).string()}, [] {
      outside::spawn_options o;
      o.search_path = true;
      return o;
    }());
    return fs::exists(locales / name);
  };
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool available;
  } cases[] = {
      {"12-hour clock", {"LC_TIME=en_US.UTF-8"}, compile("en_US", "en_US.UTF-8")},
      {"translated messages and decimal commas", {"LC_ALL=de_DE.UTF-8"}, compile("de_DE", "de_DE.UTF-8")},
      {"forced colours", {"S_COLORS=always"}, true},
  };
  const std::string pid = std::to_string(::getpid());
  for (const auto& c : cases) {
    if (!c.available) {
      std::cout << "[ SKIPPED CASE ] " << c.name << ": locale could not be compiled\n";
      continue;
    }
    auto env = c.env;
    env.push_back("LOCPATH=" + locales.string());
    auto r = dir.run({"-p", pid, "-I", "1", "-count", "1"}, env);
    EXPECT_EQ(r.status, 0) << c.name;
    // Expects a 24-hour time, user id 0, the id, five percentages with a decimal point, the CPU
    // number and the name. A time such as "01:00:01 PM" or a value such as "0,0%" would not match.
    std::regex row("^\\d\\d:\\d\\d:\\d\\d +0 +" + pid + " +[0-9]+\\.[0-9]%( +[0-9]+\\.[0-9]%){4} +[0-9]+ +.+ $");
    size_t rows = 0;
    for (const auto& l : lines_of(r.out))
      if (std::regex_match(l, row)) ++rows;
    // One sample of one process must give exactly one row, so an additional average line in the
    // same layout would be noticed.
    EXPECT_EQ(rows, 1u) << c.name << ":\n" << r.out;
    EXPECT_THAT(r.out, testing::Not(testing::AnyOf(HasSubstr(" AM "), HasSubstr(" PM "), HasSubstr("\x1b"),
                                                   HasSubstr("Durchschn"))))
        << c.name << ":\n"
        << r.out;
  }
}

}  // namespace

// Seconds count from the first data row: 23:59:59 is 0 s, 00:00:00 is 1 s and 00:00:01 is 2 s.
// Subtracting times of day without regard to midnight would give a large negative value for the
// second sample. Process 42 has no row at 1 s, yet its last value must still appear at 2 s.
TEST_F(ProcessMonitor, PictureDrawsEachProcessOverTimeAcrossMidnight) {
  tool_dir dir(tool_dir::fake);
  write_file(dir.tools_dir() / "pidstat.out",
             "23:59:58 UID PID %usr %system %guest %wait %CPU CPU Command\n"
             "23:59:59 0 41 50.00 5.50 0.00 0.00 55.50% 3 gzip\n"
             "23:59:59 0 42 1.00 0.00 0.00 0.00 1.00% 1 <sh>\n"
             "\n"
             "23:59:59 UID PID %usr %system %guest %wait %CPU CPU Command\n"
             "00:00:00 0 41 70.00 0.25 0.00 0.00 70.25% 3 gzip\n"
             "\n"
             "00:00:00 UID PID %usr %system %guest %wait %CPU CPU Command\n"
             "00:00:01 0 41 20.00 0.00 0.00 0.00 20.00% 2 gzip\n"
             "00:00:01 0 42 3.00 0.00 0.00 0.00 3.00% 1 <sh>\n");
  const std::string svg = (dir.root() / "process.svg").string();
  auto r = dir.run({"-cpu", "-I", "1", "-count", "3", "-svg", svg});
  EXPECT_EQ(r.status, 0) << r.out;
  auto render = harness::render_svg(svg);
  ASSERT_TRUE(harness::renders_cleanly(render));
  std::string picture = slurp(svg);
  // One line per process, the seconds counted on past midnight, exact values.
  for (const char* tooltip : {"<title>41 gzip at 0 s: 55.5</title>", "<title>41 gzip at 1 s: 70.25</title>",
                              "<title>41 gzip at 2 s: 20</title>", "<title>42 &lt;sh&gt; at 2 s: 3</title>"})
    EXPECT_THAT(picture, HasSubstr(tooltip));
  // The CPU panel, a chart per measured column with its unit (not the CPU number): %usr
  // %system %guest %wait %CPU.
  EXPECT_THAT(picture, HasSubstr(">CPU %</text>"));
  // The ">" before the title ties the match to its beginning. This check finds the chart for %CPU,
  // while the next one would match only a chart named plain "CPU", made from the processor number.
  EXPECT_THAT(picture, HasSubstr(">%CPU (%)</text>"));
  EXPECT_THAT(picture, testing::Not(HasSubstr(">CPU (%)</text>")));
}

// The refusal comes before any sampling and has status 2, unlike the option and process id errors
// above, which end with 1.
TEST_F(ProcessMonitor, PictureNeverGoesToStandardOutput) {
  tool_dir dir(tool_dir::fake);
  auto r = dir.run({"-cpu", "-svg", "-"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "ERROR: -svg writes a file; a picture never goes to standard output.\n");
  EXPECT_TRUE(dir.logged("pidstat").empty());
}
