// `kavel_hostscope java`, run from a temporary copy of the tool directory: first against a fake
// console launcher that logs what it was given and fake jps/ps on a private search path, then
// against the real console attached to a JVM that the test starts.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/sleeping_jvm.h"
#include "harness/test_files.h"
#include "outside_tools/child_process.h"
#include "outside_tools/unique_fd.h"

namespace {

using harness::slurp;
using harness::write_file;

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

const std::string kProgram = std::string(DIST_DIR) + "/kavel_hostscope";
const std::string kArchive = std::string(DIST_DIR) + "/bin/third_party/arthas.tar.gz";

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

struct outcome {
  std::string out;  // standard output and error merged
  int status;
};

// Runs argv (looked up on our PATH) with extra environment entries and the given input.
outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            const std::string& input = "") {
  auto in = outside::make_pipe();
  // Small inputs fit the pipe buffer, so writing before the start cannot block.
  if (::write(in.write_end.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("input too large for the pipe");
  in.write_end.reset();
  outside::spawn_options o;
  o.in = outside::stream_mode::fd;
  o.in_fd = in.read_end.get();
  o.env = env;
  o.search_path = true;
  auto c = outside::run_capture(argv, o);
  return {c.output, c.status.value_or(-1)};
}

// A private tool directory: the program, and below bin/third_party either the archive (not
// yet installed) or an installed console whose launcher is a fake that logs its arguments,
// its JAVA_HOME and the ignored-signal masks of itself and of the program that started it.
class tool_copy {
 public:
  tool_copy() {
    std::string tmpl = "/tmp/hostscope_java.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    fs::create_directories(base() + "/bin/third_party");
    fs::copy_file(kProgram, program());
  }
  ~tool_copy() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string base() const { return root + "/base"; }
  std::string program() const { return base() + "/kavel_hostscope"; }
  std::string console_dir() const { return base() + "/bin/third_party/arthas"; }
  std::string log() const { return root + "/launch.log"; }

  void with_archive() const { fs::copy_file(kArchive, base() + "/bin/third_party/arthas.tar.gz"); }
  // The archive with every entry recorded as owned by `uid`, as when another user built it.
  void with_archive_owned_by(uid_t uid) const {
    const std::string stage = root + "/stage";
    fs::create_directories(stage);
    const std::string id = std::to_string(uid);
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{"tar", "-xzf", kArchive, "-C", stage},
                                               {"tar", "--owner=" + id, "--group=" + id, "-czf",
                                                base() + "/bin/third_party/arthas.tar.gz", "-C", stage, "arthas"}}) {
      auto r = run(argv);
      if (r.status != 0) throw std::runtime_error(r.out);
    }
  }
  void with_fake_console() const {
    // The signal masks are read by a program that the script execs, since bash changes its own
    // handling of SIGQUIT but hands on to what it execs the dispositions it was started with.
    write_file(console_dir() + "/as.sh",
               "#!/bin/bash\n"
               "{\n"
               "  echo \"JAVA_HOME=${JAVA_HOME-<unset>}\"\n"
               "  for a in \"$0\" \"$@\"; do echo \"arg=$a\"; done\n"
               "} >>" +
                   log() +
                   "\n"
                   "exec /bin/grep -h SigIgn: /proc/self/status /proc/$PPID/status >>" +
                   log() + "\n",
               0755);
  }

  // The launcher's arguments from the log, one list per start.
  std::vector<std::vector<std::string>> launches() const {
    std::vector<std::vector<std::string>> all;
    std::istringstream in(slurp(log()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("JAVA_HOME=", 0) == 0) all.emplace_back();
      if (line.rfind("arg=", 0) == 0 && !all.empty()) all.back().push_back(line.substr(4));
    }
    return all;
  }
  std::string log_value(const std::string& key) const {
    std::istringstream in(slurp(log()));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<none>";
  }
  // The ignored-signal masks logged by the launcher: its own, then that of its parent.
  std::vector<unsigned long long> ignored_masks() const {
    std::vector<unsigned long long> masks;
    std::istringstream in(slurp(log()));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("SigIgn:", 0) == 0) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    return masks;
  }

  std::string root;
};

// A search path holding only the system tools the launcher and the install use, plus fake
// `ps` and, when asked, fake `jps` that print fixed text.
class fake_path {
 public:
  fake_path(const std::string& root, const std::optional<std::string>& jps_output, const std::string& ps_output)
      : dir(root + "/path") {
    fs::create_directories(dir);
    for (const char* tool : {"bash", "tar", "gzip", "chmod", "cat", "dirname", "mv"}) {
      auto real = outside::which(tool);
      if (real) fs::create_symlink(*real, dir + "/" + tool);
    }
    write_file(root + "/ps.out", ps_output);
    write_file(dir + "/ps", "#!/bin/bash\nexec /bin/cat " + root + "/ps.out\n", 0755);
    if (jps_output) {
      write_file(root + "/jps.out", *jps_output);
      write_file(dir + "/jps", "#!/bin/bash\nexec /bin/cat " + root + "/jps.out\n", 0755);
    }
  }
  std::string env() const { return "PATH=" + dir; }
  std::string dir;
};

const std::string kJps = "4242 shop.jar\n77 Jps\n1234 com.example.Batch\n";
const std::string kPsWithJava =
    "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
    "app 4242 1.0 2.0 1 1 ? Sl 10:00 0:01 /usr/bin/java -jar shop.jar\n";
const std::string kPsWithoutJava =
    "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
    "root 1 0.0 0.0 1 1 ? Ss 10:00 0:01 /sbin/init\n"
    "root 50 0.0 0.0 1 1 pts/0 S+ 10:00 0:00 grep java\n"
    "root 51 0.0 0.0 1 1 pts/0 S+ 10:00 0:00 ./kavel_hostscope java\n";

class HostscopeJava : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program refuses to run otherwise";
  }
};

TEST_F(HostscopeJava, LaunchListsForEachWayOfChoosingTheTarget) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string ps;
    std::vector<std::string> launch;  // after the launcher path
  } cases[] = {
      {"no choice while a java process runs", {}, kPsWithJava, {}},
      {"a java process known by its user name only",
       {},
       "javauser 99 0.0 0.0 1 1 ? S 10:00 0:00 /opt/app/server\n",
       {}},
      {"pid listed by jps", {"-p", "4242"}, "", {"4242"}},
      {"JAR name listed by jps", {"-s", "shop"}, "", {"--select", "shop"}},
      {"commands and pid", {"-c", "thread; heap \"x\" ;", "-p", "1234"}, "", {"-c", "thread; heap \"x\" ;", "1234"}},
      {"commands and JAR name", {"-c", "gc", "-s", "shop"}, "", {"-c", "gc", "--select", "shop"}},
      {"commands without target", {"-c", "gc"}, kPsWithJava, {"-c", "gc"}},
  };
  for (const auto& c : cases) {
    tool_copy tools;
    tools.with_fake_console();
    fake_path path(tools.root, kJps, c.ps);
    std::vector<std::string> argv{tools.program(), "java"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto r = run(argv, {path.env()});
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    std::vector<std::string> expected{tools.console_dir() + "/as.sh"};
    expected.insert(expected.end(), c.launch.begin(), c.launch.end());
    auto launches = tools.launches();
    ASSERT_EQ(launches.size(), 1u) << c.name;
    EXPECT_EQ(launches[0], expected) << c.name;
  }
}

TEST_F(HostscopeJava, ConsoleGetsInterruptAndQuitWhileTheLauncherIgnoresThem) {
  tool_copy tools;
  tools.with_fake_console();
  fake_path path(tools.root, kJps, "");
  auto r = run({tools.program(), "java", "-p", "4242"}, {path.env()});
  ASSERT_EQ(r.status, 0) << r.out;
  const unsigned long long both = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1));
  auto masks = tools.ignored_masks();
  ASSERT_EQ(masks.size(), 2u) << slurp(tools.log());
  EXPECT_EQ(masks[0] & both, 0u) << "the console must get Ctrl+C and Ctrl+\\";
  EXPECT_EQ(masks[1] & both, both) << "the launcher must ignore both while the console runs";
}

TEST_F(HostscopeJava, JavaHomeOptionSetsTheJpsAndTheConsoleEnvironment) {
  tool_copy tools;
  tools.with_fake_console();
  // jps on the search path does not list the pid; the one of the given JAVA_HOME does.
  fake_path path(tools.root, "1 Other\n", "");
  const std::string home = tools.root + "/jdk dir";
  write_file(home + "/bin/java", "", 0755);
  write_file(home + "/bin/jps", "#!/bin/bash\necho '4242 shop.jar'\n", 0755);
  auto r = run({tools.program(), "java", "-d", home, "-p", "4242"}, {path.env(), "JAVA_HOME=/elsewhere"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tools.log_value("JAVA_HOME"), home);
  ASSERT_EQ(tools.launches().size(), 1u);
  EXPECT_EQ(tools.launches()[0].back(), "4242");
}

TEST_F(HostscopeJava, RefusalsInTheOrderOfTheChecks) {
  const std::string pid_refused = "Error: pid does not exist!\n";
  const std::string name_refused = "Error: classname or JAR filename does not exist!\n";
  const std::string both_refused = "Error: Only one pid or classname or JAR filename can be specified!\n";
  const std::string home_refused = "Error: The specified JAVA_HOME does not exist!\n";
  const std::string no_jps = "Error: Can not find JAVA_HOME, please set \\$JAVA_HOME bash env first.\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;  // "@home" is replaced by a JDK directory with bin/java only
    bool jps_on_path;
    std::string ps;
    std::string output;
  } cases[] = {
      {"-d without bin/java, jps on the path", {"-d", "/nonexistent", "-p", "4242"}, true, "", home_refused},
      {"-d checked before jps", {"-d", "/nonexistent"}, false, "", home_refused},
      {"no jps, no choice", {}, false, kPsWithJava, no_jps},
      {"no jps comes before both options", {"-p", "1", "-s", "x"}, false, "", no_jps},
      {"-d without jps in it: nothing lists the pid", {"-d", "@home", "-p", "4242"}, false, "", pid_refused},
      {"unknown pid", {"-p", "999"}, true, "", pid_refused},
      {"pid with a leading zero", {"-p", "04242"}, true, "", pid_refused},
      {"pid with a blank", {"-p", " 4242"}, true, "", pid_refused},
      {"empty pid", {"-p", ""}, true, "", pid_refused},
      {"name that jps lists without .jar", {"-s", "Jps"}, true, "", name_refused},
      {"name given with .jar", {"-s", "shop.jar"}, true, "", name_refused},
      {"both pid and name", {"-p", "4242", "-s", "shop"}, true, "", both_refused},
      {"no java process", {}, true, kPsWithoutJava, "Error: no available java process to attach.\n"},
  };
  for (const auto& c : cases) {
    tool_copy tools;
    tools.with_fake_console();
    fake_path path(tools.root, c.jps_on_path ? std::optional<std::string>(kJps) : std::nullopt, c.ps);
    const std::string home = tools.root + "/jdk";
    write_file(home + "/bin/java", "", 0755);
    std::vector<std::string> argv{tools.program(), "java"};
    for (const auto& o : c.options) argv.push_back(o == "@home" ? home : o);
    auto r = run(argv, {path.env()});
    EXPECT_EQ(r.out, c.output) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(tools.launches().empty()) << c.name;
  }
}

TEST_F(HostscopeJava, WordJavaAsAnotherSubcommandsValueStartsNoLauncher) {
  tool_copy tools;
  tools.with_archive();
  fake_path path(tools.root, kJps, kPsWithJava);
  auto r = run({tools.program(), "sched", "-p", "java", "-d", "x"}, {path.env()});
  EXPECT_THAT(r.out, testing::Not(HasSubstr("java_home")));
  EXPECT_FALSE(fs::exists(tools.console_dir())) << "nothing is unpacked when java is only a value";
  EXPECT_TRUE(tools.launches().empty());
}

TEST_F(HostscopeJava, FirstRunInstallsAndMendsModesSecondRunDoesNotInstallAgain) {
  tool_copy tools;
  tools.with_archive_owned_by(4321);
  fake_path path(tools.root, kJps, "");
  // Files of the tool base directory that the launcher did not unpack keep their modes.
  struct kept {
    std::string path;
    mode_t mode;
  } others[] = {{tools.base() + "/bin/dependency/private.conf", 0600},
                {tools.base() + "/bin/dependency/helper", 04755},
                {tools.base() + "/bin/dependency", 0750},
                {tools.program(), 0775}};
  for (const auto& k : others) {
    if (!fs::exists(k.path)) write_file(k.path, "#!/bin/sh\n", 0644);
    ::chmod(k.path.c_str(), k.mode);
  }

  // Both -p and -s: refused after the install and the mend of the modes.
  auto first = run({tools.program(), "java", "-p", "4242", "-s", "shop"}, {path.env()});
  // The install script may warn that no attach tool is on this bare search path.
  EXPECT_THAT(first.out, testing::EndsWith("Error: Only one pid or classname or JAR filename can be specified!\n"));
  ASSERT_TRUE(fs::is_directory(tools.console_dir()));
  EXPECT_TRUE(fs::exists(tools.console_dir() + "/install.state")) << "the install script ran";
  EXPECT_EQ(mode_of(tools.console_dir() + "/as.sh"), 0755u);
  for (const auto& k : others) {
    EXPECT_EQ(mode_of(k.path), k.mode) << k.path;
  }
  for (const auto& entry : fs::recursive_directory_iterator(tools.console_dir())) {
    if (entry.is_symlink()) continue;
    EXPECT_EQ(mode_of(entry.path().string()), 0755u) << entry.path();
  }
  for (const auto& entry : fs::recursive_directory_iterator(tools.console_dir())) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    EXPECT_EQ(st.st_uid, ::geteuid()) << entry.path() << ": the owner recorded in the archive must not be kept";
  }

  // Second run: an unpack or install would log, and would overwrite the fake launcher.
  write_file(tools.root + "/tar.log", "");
  write_file(path.dir + "/tar.fake", "#!/bin/bash\necho tar >>" + tools.root + "/tar.log\n", 0755);
  fs::remove(path.dir + "/tar");
  fs::rename(path.dir + "/tar.fake", path.dir + "/tar");
  write_file(tools.console_dir() + "/install-local.sh", "echo install >>" + tools.root + "/tar.log\n", 0755);
  tools.with_fake_console();
  auto second = run({tools.program(), "java", "-p", "4242"}, {path.env()});
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(slurp(tools.root + "/tar.log"), "") << "unpacked or installed again";
  ASSERT_EQ(tools.launches().size(), 1u);
  EXPECT_EQ(tools.launches()[0].back(), "4242");
}

TEST_F(HostscopeJava, LauncherThatCannotStartIsOneLine) {
  tool_copy tools;
  fs::create_directories(tools.console_dir());  // installed, but its launcher is missing
  fake_path path(tools.root, kJps, "");
  auto r = run({tools.program(), "java", "-p", "4242"}, {path.env()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[Errno 2] No such file or directory: '" + tools.console_dir() + "/as.sh'\n");
}

// --- against a real JVM ----------------------------------------------------------------------

class HostscopeJavaAttach : public HostscopeJava {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !test_jvm::jdk_available() || !outside::which("jps")) return;
    test_jvm::sleeping_jvm::options o;
    o.jar_stem = "hostscope-java-target-" + std::to_string(::getpid());
    jvm_ = new test_jvm::sleeping_jvm(o);
  }
  static void TearDownTestSuite() {
    delete jvm_;
    jvm_ = nullptr;
  }
  void SetUp() override {
    HostscopeJava::SetUp();
    if (!jvm_) GTEST_SKIP() << "no JDK (java, javac, jar, jps) on the search path";
    tools_.with_archive();
  }

  static test_jvm::sleeping_jvm* jvm_;
  tool_copy tools_;
};

test_jvm::sleeping_jvm* HostscopeJavaAttach::jvm_ = nullptr;

TEST_F(HostscopeJavaAttach, CommandsByPidShowTheMainThread) {
  auto r = run({tools_.program(), "java", "-p", jvm_->pid_text(), "-c", "thread"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\"main\""));
  EXPECT_THAT(r.out, HasSubstr("at SleepingTarget.holdStill("));
}

TEST_F(HostscopeJavaAttach, CommandsByJarName) {
  auto r = run({tools_.program(), "java", "-s", jvm_->jar_stem(), "-c", "version;heap"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nJDK "));
  EXPECT_THAT(r.out, HasSubstr("Metaspace"));
}

TEST_F(HostscopeJavaAttach, InteractiveConsoleRunsACommandAndQuits) {
  auto r = run({tools_.program(), "java", "-p", jvm_->pid_text()}, {}, "help\nthread\nquit\nversion\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Attached to JVM " + jvm_->pid_text()));
  EXPECT_THAT(r.out, HasSubstr("histo [N|all]"));
  EXPECT_THAT(r.out, HasSubstr("at SleepingTarget.holdStill("));
  EXPECT_THAT(r.out, Not(HasSubstr("\nJDK "))) << "nothing runs after quit";
}

TEST_F(HostscopeJavaAttach, WithoutTargetTheUserPicksFromTheList) {
  auto r = run({tools_.program(), "java", "-c", "version"}, {}, jvm_->pid_text() + "\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr(jvm_->jar_stem() + ".jar"));
  EXPECT_THAT(r.out, HasSubstr("[" + jvm_->pid_text() + "]> version\nOpenJDK"));
}

TEST_F(HostscopeJavaAttach, TerminalSignalsReachTheConsoleNotTheLauncher) {
  // The launcher leads its own process group, as a shell job would; the signal goes to the
  // whole group, as the terminal sends it.
  struct Case {
    int sig;
    const char* then_input;
    const char* expected;  // in the output after the signal
  } cases[] = {
      {SIGINT, "version\nquit\n", "\nJDK "},  // the console goes on with the next command
      {SIGQUIT, "", ""},                      // the console ends; the launcher returns normally
  };
  for (const auto& c : cases) {
    auto in = outside::make_pipe();
    outside::spawn_options o;
    o.in = outside::stream_mode::fd;
    o.in_fd = in.read_end.get();
    o.search_path = true;
    auto child = outside::child_process::start({"setsid", tools_.program(), "java", "-p", jvm_->pid_text()}, o);
    in.read_end.reset();
    std::string line, seen;
    while (child.read_line(line)) {
      seen += line + "\n";
      if (line.rfind("Type 'help'", 0) == 0) break;
    }
    ASSERT_THAT(seen, HasSubstr("Type 'help'")) << strsignal(c.sig);
    ASSERT_EQ(::kill(-child.pid(), c.sig), 0);
    std::string input = c.then_input;
    if (!input.empty()) {
      ASSERT_EQ(::write(in.write_end.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    in.write_end.reset();
    std::string rest = child.read_all();
    auto status = child.wait();
    EXPECT_EQ(status, 0) << strsignal(c.sig) << ": the launcher must survive\n" << seen << rest;
    EXPECT_THAT(rest, HasSubstr(c.expected)) << strsignal(c.sig);
  }
}

}  // namespace

namespace {

// A terminal for the console: a detached tmux session on a private server.
class terminal {
 public:
  explicit terminal(const std::string& shell_command) : server_("hostscope-java-" + std::to_string(::getpid())) {
    tmux({"new-session", "-d", "-x", "160", "-y", "50", shell_command});
  }
  ~terminal() { tmux({"kill-server"}); }

  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "0", "-S", "-200"}); }
  // Polls the screen until it shows `text`; false after a generous deadline.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      ::usleep(100'000);
    }
    return false;
  }

 private:
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", server_});
    return run(args).out;
  }
  std::string server_;
};

TEST_F(HostscopeJavaAttach, OnATerminalCtrlCEmptiesThePromptAndTheTerminalIsRestored) {
  if (!outside::which("tmux")) GTEST_SKIP() << "tmux not installed";
  terminal t(tools_.program() + " java -p " + jvm_->pid_text() +
             "; echo EXIT=$?; stty -a | grep -o 'intr = [^;]*'; sleep 600");
  // Keys typed before the prompt would meet the terminal's usual line editing instead.
  ASSERT_TRUE(t.wait_for("[" + jvm_->pid_text() + "]>")) << t.screen();  // trailing blanks are not captured
  t.keys({"bogus"});
  t.keys({"C-c"});
  t.keys({"version", "Enter"});
  ASSERT_TRUE(t.wait_for("\nJDK ")) << t.screen();
  EXPECT_EQ(t.screen().find("bogus"), std::string::npos) << "Ctrl+C must drop the typed text\n" << t.screen();
  t.keys({"C-\\"});
  ASSERT_TRUE(t.wait_for("EXIT=")) << t.screen();
  EXPECT_NE(t.screen().find("EXIT=0"), std::string::npos) << "Ctrl+\\ ends the console, not the launcher\n"
                                                          << t.screen();
  // The terminal's modes are printed after the status line: wait for them, not only for it.
  t.wait_for("intr = ");
  EXPECT_NE(t.screen().find("intr = ^C"), std::string::npos) << "the interrupt key must be back\n" << t.screen();
}

}  // namespace
