// The command line and dispatch of kavel_hostscope, run from the built tool directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "outside_tools/child_process.h"

namespace {

// Runs the built program as a child process and checks its exit status and merged output. Each
// test passes its arguments to run(), which builds the full argv and returns a result to compare.
// The fixture skips its tests unless the effective user is root, and one test then drops root
// again through a command prefix. No state is shared between runs.
const std::string kProgram = std::string(DIST_DIR) + "/kavel_hostscope";

struct result {
  std::string out;  // standard output and error merged
  int status;
};

// The prefix goes before the program, so a wrapper command can start it: prefix {"setpriv", ...}
// and args {"-h"} give setpriv, its options, the program, then -h.
result run(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(kProgram);
  argv.insert(argv.end(), args.begin(), args.end());
  outside::spawn_options o;
  // Needed for a prefix such as setpriv, which is a bare name without a directory.
  o.search_path = true;
  o.in = outside::stream_mode::null;
  auto c = outside::run_capture(argv, o);
  // A child without a status value yields -1, which matches none of the statuses expected here, so
  // the test fails.
  return {c.output, c.status.value_or(-1)};
}

class HostscopeFrontEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program refuses to run otherwise";
  }
};

TEST_F(HostscopeFrontEnd, CommandLinesAndTheirOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string exact_output;  // empty: checked by substrings below
    std::vector<std::string> contains;
  } cases[] = {
      {"no arguments does nothing", {}, 0, "", {}},
      {"version wins over a subcommand", {"-v", "process", "-cpu"}, 0, "kavel_hostscope version \"2.0\"\n\n", {}},
      {"top-level option after the subcommand",
       {"process", "-v"},
       2,
       "",
       {"usage: kavel_hostscope process", "unrecognized arguments: -v"}},
      {"abbreviated option refused", {"sched", "-late"}, 2, "", {"unrecognized arguments: -late"}},
      {"value option without value", {"network", "-i"}, 2, "", {"argument -i: expected one argument"}},
      {"unknown subcommand", {"disk"}, 2, "", {"invalid choice: 'disk'"}},
      {"help shows placeholders",
       {"process", "-h"},
       0,
       "",
       {"-I INTERVAL", "-count INTERVAL_COUNT", "-warmup WARMUP_TIME", "-cmd COMMAND"}},
      {"java help placeholder",
       {"java", "-h"},
       0,
       "",
       {"-d JAVA_HOME", "select target process by classname or JAR filename"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    // The exact text is compared only when no substrings are listed. With both empty, as in the
    // no-arguments case, the program must print nothing.
    if (c.contains.empty()) {
      EXPECT_EQ(r.out, c.exact_output) << c.name;
    }
    for (const auto& s : c.contains) EXPECT_THAT(r.out, testing::HasSubstr(s)) << c.name;
  }
}

TEST_F(HostscopeFrontEnd, NonRootSeesOnlyTheRootMessage) {
  if (!outside::which("setpriv")) GTEST_SKIP() << "setpriv not installed";
  for (auto args : {std::vector<std::string>{"-h"}, std::vector<std::string>{"-v"}}) {
    // Root is needed to switch to another uid, so the fixture's check must pass first.
    auto r = run(args, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.out, "root is required to execute this script.\n") << args[0];
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(HostscopeFrontEnd, WordOfAnotherSubcommandAsValueIsOnlyThatValue) {
  // "java" is the value of -p here, not a subcommand: only sched runs, and refuses its -d.
  auto r = run({"sched", "-p", "java", "-d", "x"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, testing::HasSubstr("ERROR: Invalid duration value."));
  EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("java_home")));
}

}  // namespace
