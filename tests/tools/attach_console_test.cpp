// The attach console as it ships: unpacked from the tool directory's archive, prepared by its
// install script, then attached to a real JVM that runs under another user (so root's attach
// across users is what is exercised), with each attach tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "harness/sleeping_jvm.h"
#include "outside_tools/child_process.h"
#include "tool_run.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using tool_test::run_tool;

// Given to the target JVM as its user when the test runs as root and setpriv is on the search
// path; otherwise the JVM starts under whatever the options default to.
constexpr uid_t kOtherUser = 65534;

// One unpacked directory and one JVM serve the whole suite through the static pointers, so a test
// must leave both as it found them: no command that ends the JVM, no change to the installed
// files.
class AttachConsole : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new harness::temp_dir();
    auto unpack = run_tool(
        {{"/usr/bin/tar", "-xzf", tool_test::dist_tool("third_party/arthas.tar.gz"), "-C", dir_->path()}, "", ""});
    ASSERT_EQ(unpack.status, 0) << unpack.output;
    // The script is named relative to its working directory, the second field of the run_tool
    // request, so it must be started from inside the unpacked arthas directory.
    auto install = run_tool({{"/bin/bash", "./install-local.sh"}, dir_->file("arthas"), ""});
    ASSERT_EQ(install.status, 0) << install.output;
    // Unpacking and installing are checked even without a JDK. Returning here leaves jvm_ null,
    // which SetUp turns into a skip for each test.
    if (!test_jvm::jdk_available()) return;
    test_jvm::sleeping_jvm::options o;
    // The process id keeps the JAR name apart from that of a test process running at the same
    // time, which --select needs in order to find exactly one JVM.
    o.jar_stem = "attach-console-target-" + std::to_string(::getpid());
    // Changing the user takes both root rights and setpriv.
    if (::geteuid() == 0 && outside::which("setpriv")) o.run_as = kOtherUser;
    jvm_ = new test_jvm::sleeping_jvm(o);
  }
  static void TearDownTestSuite() {
    // The JVM goes before the directory. Without a JDK jvm_ is null, and deleting a null pointer
    // does nothing.
    delete jvm_;
    jvm_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!jvm_) GTEST_SKIP() << "no JDK (java, javac, jar) on the search path";
  }

  static std::string console() { return dir_->file("arthas/as.sh"); }
  // as.sh with extra environment entries, fed `input` on its standard input.
  static tool_test::run_result run(std::vector<std::string> env, std::vector<std::string> args,
                                   const std::string& input = "") {
    // env reads leading NAME=VALUE words as environment entries and runs the first other word, so
    // the entries must come before the script. For example {"AS_ATTACH_TOOL=jcmd"} and {"-c",
    // "version", "42"} become: env AS_ATTACH_TOOL=jcmd .../as.sh -c version 42.
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(console());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool({argv, "", input});
  }

  static harness::temp_dir* dir_;
  static test_jvm::sleeping_jvm* jvm_;
};

harness::temp_dir* AttachConsole::dir_ = nullptr;
test_jvm::sleeping_jvm* AttachConsole::jvm_ = nullptr;

TEST_F(AttachConsole, ThreadDumpThroughEitherAttachTool) {
  for (std::string tool : {"jattach", "jcmd"}) {
    // A tool that is not installed is passed over, so the host decides which of the two get
    // exercised.
    if (!outside::which(tool)) continue;
    auto r = run({"AS_ATTACH_TOOL=" + tool}, {"-c", "thread; version", jvm_->pid_text()});
    EXPECT_EQ(r.status, 0) << tool << "\n" << r.output;
    EXPECT_THAT(r.output, HasSubstr("[" + jvm_->pid_text() + "]> thread\n")) << tool;
    EXPECT_THAT(r.output, HasSubstr("\"main\"")) << tool;
    // This frame belongs to the target's own class, which shows that the dump came from the chosen
    // JVM.
    EXPECT_THAT(r.output, HasSubstr("SleepingTarget.holdStill")) << tool;
    // The leading line end ties the match to the start of a line, where the second command,
    // version, prints its answer.
    EXPECT_THAT(r.output, HasSubstr("\nJDK ")) << tool;
    EXPECT_THAT(r.output, Not(HasSubstr("JVM response code"))) << tool << ": attach tool chatter is dropped";
  }
}

TEST_F(AttachConsole, BatchRunsEveryCommandAndReportsAnUnknownOneWithoutStopping) {
  // The batch string mixes leading blanks, an empty command between two semicolons, and a missing
  // blank after one. Three commands must come out of it: nosuch, histo 2 and heap. The unknown one
  // sets the final status to 1 while the other two still run.
  auto r = run({}, {"-c", " nosuch ;; histo 2;heap ", jvm_->pid_text()});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Error: unknown command 'nosuch'; type 'help' for the list\n"));
  // Histogram rows carry a rank, so a cut after two classes shows as a row 2 without a row 3.
  EXPECT_THAT(r.output, HasSubstr("   2:"));
  EXPECT_THAT(r.output, Not(HasSubstr("   3:"))) << "histo 2 keeps two classes";
  EXPECT_THAT(r.output, HasSubstr("more classes\nTotal"));
  EXPECT_THAT(r.output, HasSubstr("Metaspace"));
}

TEST_F(AttachConsole, InteractiveConsoleReadsUntilQuitOrEndOfInput) {
  // The empty line must be passed over without an error. version stands after quit on purpose: its
  // answer would begin a line with "JDK ", and that must be missing.
  auto quit = run({}, {jvm_->pid_text()}, "help\n\nflags\nquit\nversion\n");
  EXPECT_EQ(quit.status, 0) << quit.output;
  EXPECT_THAT(quit.output, HasSubstr("Attached to JVM " + jvm_->pid_text()));
  EXPECT_THAT(quit.output, HasSubstr("histo [N|all]"));
  EXPECT_THAT(quit.output, HasSubstr("-XX:MaxHeapSize="));
  EXPECT_THAT(quit.output, Not(HasSubstr("\nJDK "))) << "nothing runs after quit";

  // sysprop has no line end. A plain shell read loop drops such a last line, because read reports
  // failure even though it has filled its variable.
  auto eof = run({}, {jvm_->pid_text()}, "gc\nsysprop");
  EXPECT_EQ(eof.status, 0) << eof.output;
  EXPECT_THAT(eof.output, HasSubstr("Command executed successfully"));
  EXPECT_THAT(eof.output, HasSubstr("java.vm.name=")) << "a last line without line end still runs";
}

TEST_F(AttachConsole, WithoutTargetListsTheJvmsAndTakesTheChosenOne) {
  // With no process id among the arguments the choice is read from standard input. A listed
  // process id is accepted there as well as a position in the list.
  auto chosen = run({}, {"-c", "version"}, jvm_->pid_text() + "\n");
  EXPECT_EQ(chosen.status, 0) << chosen.output;
  EXPECT_THAT(chosen.output, HasSubstr("Running JVMs:\n"));
  EXPECT_THAT(chosen.output, HasSubstr(jvm_->pid_text() + " "));
  EXPECT_THAT(chosen.output, HasSubstr(jvm_->jar_stem() + ".jar"));
  EXPECT_THAT(chosen.output, HasSubstr("[" + jvm_->pid_text() + "]> version\n"));

  auto unlisted = run({}, {"-c", "version"}, "999999\n");
  EXPECT_EQ(unlisted.status, 1);
  EXPECT_THAT(unlisted.output, HasSubstr("Error: '999999' is neither a number of the list nor a listed process id\n"));
  // Input that ends before any choice gets an error of its own, distinct from that for a wrong
  // choice.
  auto none = run({}, {"-c", "version"}, "");
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.output, HasSubstr("Error: no JVM chosen\n"));
}

TEST_F(AttachConsole, SelectTakesTheOneJvmOfThatJarName) {
  auto r = run({}, {"-c", "thread", "--select", jvm_->jar_stem()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("SleepingTarget.holdStill"));

  // A JDK whose jps shows two JVMs of one JAR: the choice is refused.
  harness::temp_dir jdk;
  // Only jps is laid into this JDK, and its two lines are fixed, so no processes 411 and 412 need
  // to exist. The JARs lie in different directories but share the base name dup, which is what
  // --select compares.
  std::filesystem::create_directories(jdk.file("bin"));
  harness::write_file(jdk.file("bin/jps"), "#!/bin/sh\necho '411 /srv/a/dup.jar'\necho '412 /srv/b/dup.jar'\n");
  ::chmod(jdk.file("bin/jps").c_str(), 0755);
  auto twice = run({"JAVA_HOME=" + jdk.path()}, {"--select", "dup"});
  EXPECT_EQ(twice.output, "Error: 2 JVMs run 'dup' (411 412); give the process id instead\n");
  EXPECT_EQ(twice.status, 1);
}

TEST_F(AttachConsole, RefusalsAreOneLine) {
  // A process that is no JVM must survive: the attach handshake would send it SIGQUIT.
  auto bystander = outside::child_process::start({"/bin/sleep", "300"}, outside::inherit_all());
  auto ended = outside::child_process::start({"/bin/true"}, outside::inherit_all());
  // Waiting reaps the child, so its id no longer names a process when the console looks it up.
  ended.wait();
  const std::string gone = std::to_string(ended.pid());
  const std::string alive = std::to_string(bystander.pid());
  // Whole outputs are compared, so a list, prompt or second message printed beside the error would
  // fail the case. The id with a leading zero has the same numeric value as the JVM's id and is
  // refused for its spelling.
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{gone}, "Error: no such process: " + gone + "\n"},
      {{alive}, "Error: process " + alive + " is not a Java virtual machine\n"},
      {{"0" + jvm_->pid_text()}, "Error: '0" + jvm_->pid_text() + "' is not a process id\n"},
      {{"12ab"}, "Error: '12ab' is not a process id\n"},
      {{"1", "2"}, "Error: more than one process id given\n"},
      {{"1", "--select", "x"}, "Error: give either a process id or --select, not both\n"},
      {{"--select", "no-such-jar-anywhere"}, "Error: no JVM runs 'no-such-jar-anywhere'\n"},
      {{"-c"}, "Error: -c needs the commands as its argument\n"},
      {{"--select"}, "Error: --select needs a name\n"},
      {{"--bogus"}, "Error: unknown option '--bogus'; see as.sh --help\n"},
  };
  for (const auto& c : cases) {
    auto r = run({}, c.args);
    EXPECT_EQ(r.output, c.output) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
  }
  // The process id is valid here, which leaves the tool name as the sole reason to refuse.
  auto forced = run({"AS_ATTACH_TOOL=gdb"}, {jvm_->pid_text()});
  EXPECT_EQ(forced.output, "Error: AS_ATTACH_TOOL must be jattach or jcmd, not 'gdb'\n");
  // SIGQUIT ends a sleep by default, so a bystander still running after the whole table shows that
  // none of the cases signalled it.
  EXPECT_TRUE(bystander.running()) << "a process that is no JVM got a signal";
  bystander.send_signal(SIGKILL);
  bystander.wait();
}

// It works on a directory of its own, since it alters file modes, and it needs neither a JDK nor a
// JVM.
TEST(AttachConsoleInstall, InstallScriptIsRepeatableAndLeavesNothingWritableByOthers) {
  harness::temp_dir dir;
  auto unpack =
      run_tool({{"/usr/bin/tar", "-xzf", tool_test::dist_tool("third_party/arthas.tar.gz"), "-C", dir.path()}, "", ""});
  ASSERT_EQ(unpack.status, 0) << unpack.output;
  const std::string home = dir.file("arthas");
  ::chmod((home + "/as.sh").c_str(), 0664);
  // as.sh now has mode 0664, writable by its group and not executable, so the script has to repair
  // it.
  std::string first_state;
  for (int round = 1; round <= 2; ++round) {
    auto r = run_tool({{"/bin/bash", "./install-local.sh"}, home, ""});
    EXPECT_EQ(r.status, 0) << "round " << round << "\n" << r.output;
    std::string state = harness::slurp(home + "/install.state");
    EXPECT_THAT(state, HasSubstr("console=" + home + "/as.sh\n"));
    // Round 1 sets the reference and round 2 is compared with it, so a second install must write
    // the same state byte for byte.
    if (round == 1) first_state = state;
    EXPECT_EQ(state, first_state) << "round " << round;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
      struct stat st;
      // lstat looks at the entry itself instead of what a link points to. On Linux a symbolic link
      // reports mode 0777, so a link in the tree would fail the next check.
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      // 022 picks the write bits of group and others: 0755 & 022 is 0, while 0664 & 022 leaves
      // 020.
      EXPECT_EQ(st.st_mode & 022, 0u) << entry.path() << " round " << round;
    }
    struct stat st;
    ASSERT_EQ(::stat((home + "/as.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "round " << round;
  }
}

}  // namespace
