/*
 * Runs the supervisor on real processes, with small scripts in place of the counting tools and the
 * workload, and checks what reaches the console. A test adds children and perhaps a command to the
 * plan, makes the reader setup from the options, and calls supervise(), which makes the writers
 * and runs the plan to its end. Options and report counts therefore have to be set before those
 * steps. Where the order of events between processes matters, most scripts signal it by creating a
 * file that another script polls for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kavel_pmustat/pcm_bin_supervision.h"
#include "kavel_pmustat/report_formats.h"
#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"

namespace {

using pmustat::counting_child;
using pmustat::supervision_plan;
using testing::HasSubstr;

// The value is quoted text in the record, so a test can also pass "<not counted>" in place of a
// number.
std::string record(const std::string& event, const std::string& value) {
  return "{\"counter-value\" : \"" + value + "\", \"unit\" : \"\", \"event\" : \"" + event +
         "\", \"event-runtime\" : 1000000000, \"pcnt-running\" : 100.00}";
}

// Shell lines that print one sample of the four software events.
std::string sw_sample() {
  std::string s;
  for (const char* e : {"alignment-faults", "page-faults", "context-switches", "cpu-migrations"})
    s += "echo '" + record(e, "12") + "'\n";
  return s;
}

// The console of the reader threads: like std::cout, its buffer may be written from several
// threads at once.
class shared_console_buf : public std::stringbuf {
 public:
  // Returns a copy taken under the lock, so it stays valid while other threads go on writing.
  std::string text() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return str();
  }

 protected:
  // The lock covers one call, so text written in several calls can still alternate with that of
  // another thread.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return std::stringbuf::overflow(c);
  }

 private:
  // Recursive because the base xsputn may call the virtual overflow when the buffer has to grow,
  // which locks again in the same thread; a plain mutex would deadlock there.
  std::recursive_mutex lock_;
};

// Holds the plan and the console that the tests share, with scripts and marker files in a
// directory of each test's own. console points at console_buf, so the buffer has to be declared
// first to outlive the stream.
struct supervision : testing::Test {
  std::filesystem::path dir;
  shared_console_buf console_buf;
  std::ostream console{&console_buf};
  supervision_plan plan;
  // The option texts of the report's reader setup.
  pmustat::reader_options options;

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("supervision_" + std::to_string(::getpid()) + "_" +
                                                    testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    plan.report.console = &console;
    // Defaults for the software event tests. A test that counts something else overwrites the
    // metric before it calls reader_setup_of.
    options.metric = "sw-event";
    plan.report.count_cpus = 1;
  }
  // The supervisor with the report's writers made of the plan as the test has left it.
  void supervise() {
    plan.report.writers = pmustat::format_writers(plan.report);
    pmustat::supervise(plan);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    outside::default_signal(SIGCHLD);  // supervise leaves the kernel reaping children
  }

  // A counting child that counts until it is interrupted, then prints its sample. It creates
  // `<path>.ready` once it listens, so that a workload can wait for that.
  std::string until_interrupted(const std::string& name) {
    std::string path = (dir / name).string();
    // The trap is set before the ready file appears, so an interrupt sent after that finds the
    // handler in place. The shell runs the trap only once the current sleep has ended, hence the
    // short sleeps.
    return script(name, "trap 'finish' INT\nfinish() {\n" + sw_sample() + "exit 0\n}\n: > " + path +
                            ".ready\nwhile :; do sleep 0.05; done\n");
  }
  // A shell fragment to put in front of a workload's own lines. It has no time limit: a child that
  // never becomes ready keeps the workload waiting.
  std::string wait_for(const std::string& child_path) {
    return "while [ ! -e " + child_path + ".ready ]; do sleep 0.05; done\n";
  }

  // Writes an executable script and returns its full path. Tests use that path as the start of
  // plan.command too, which is split at white space, so the directory and the name must contain
  // none.
  std::string script(const std::string& name, const std::string& body, const std::string& interpreter = "/bin/sh") {
    auto path = dir / name;
    std::ofstream(path) << "#!" << interpreter << "\n" << body;
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  counting_child sw_child(const std::string& path) {
    // The 4 is the number of records that sw_sample prints.
    return counting_child{{path}, pmustat::child_kind::sw, 4, pmustat::fabric_type::counting_tool};
  }
  bool exists(const std::string& name) { return std::filesystem::exists(dir / name); }
};

TEST_F(supervision, ChildrenWithoutWorkloadRunToTheirEndAndReport) {
  plan.children.push_back(sw_child(script("perf_sw", sw_sample())));
  int l3_started = 0;
  options.metric = "sw-event,l3";
  plan.report.l3_count_cpus = 8;
  plan.report.threads_per_ccx = 4;
  // 25 over 100 gives the 25.00 checked below. The 2 is the number of records this script prints.
  plan.children.push_back(
      counting_child{{script("perf_l3", "echo '" + record("amd_l3/event=0x1,umask=0x80/", "100") + "'\necho '" +
                                            record("amd_l3/event=0x6,umask=0x1/", "25") + "'\n")},
                     pmustat::child_kind::l3,
                     2,
                     pmustat::fabric_type::counting_tool});
  // Counts the calls: the hook must run once for the L3 child and not for the software one.
  plan.after_l3_started = [&] { ++l3_started; };
  plan.report.setup = pmustat::reader_setup_of(options);
  supervise();
  EXPECT_EQ(l3_started, 1);
  EXPECT_THAT(console_buf.text(), HasSubstr("alignment-faults"));
  EXPECT_THAT(console_buf.text(), HasSubstr("l3-cache-access"));
  EXPECT_THAT(console_buf.text(), HasSubstr("25.00"));
  EXPECT_THAT(console_buf.text(), testing::Not(HasSubstr("Command Output =>")));
}

TEST_F(supervision, WorkloadEndingFirstStopsTheChildrenAndItsOutputComesLast) {
  std::string perf = until_interrupted("perf_sw");
  plan.children.push_back(sw_child(perf));
  // Without the wait the workload could end, and the child be interrupted, before the child has
  // set its trap; the sample would then be missing.
  plan.command = script("work", wait_for(perf) + "echo hello from the workload\n");
  plan.report.setup = pmustat::reader_setup_of(options);
  supervise();
  std::string out = console_buf.text();
  EXPECT_THAT(out, HasSubstr("alignment-faults"));
  // The workload's output is held back until the reports are written, then follows its heading and
  // is closed by an empty line.
  EXPECT_TRUE(out.ends_with("\nCommand Output =>\nhello from the workload\n\n")) << out;
  EXPECT_LT(out.find("alignment-faults"), out.find("Command Output =>"));
}

TEST_F(supervision, ChildEndingFirstInterruptsTheWorkload) {
  // The pause gives the workload time to set its trap; an earlier interrupt would end it without
  // the text checked below.
  plan.children.push_back(sw_child(script("perf_sw", "sleep 0.1\n" + sw_sample())));
  plan.command = script("work", "trap 'echo interrupted; exit 0' INT\nwhile :; do sleep 0.05; done\n") + " a  b";
  plan.report.setup = pmustat::reader_setup_of(options);
  supervise();
  EXPECT_TRUE(console_buf.text().ends_with("Command Output =>\ninterrupted\n\n")) << console_buf.text();
}

TEST_F(supervision, WorkloadWritingMegabytesNeverBlocks) {
  std::string perf = until_interrupted("perf_sw");
  plan.children.push_back(sw_child(perf));
  // The numbers 1 to 1000000 with their line feeds make 6,888,896 bytes, far more than a pipe
  // holds, so the workload can finish only if its output is read while it runs. The size check
  // below rejects an output cut short in the middle.
  plan.command = script("work", wait_for(perf) + "exec seq 1 1000000\n");
  plan.report.setup = pmustat::reader_setup_of(options);
  supervise();
  std::string out = console_buf.text();
  EXPECT_TRUE(out.ends_with("\n999999\n1000000\n\n")) << out.substr(0, 200);
  EXPECT_GT(out.size(), 6800000u);
}

TEST_F(supervision, WorkloadArgumentsAreSplitAtWhiteSpaceWithoutAShell) {
  // Quotes, the dollar sign and the semicolon are ordinary characters here, and white space at
  // either end yields no empty words.
  EXPECT_EQ(pmustat::split_command("  echo 'a b'\t$HOME  ;ls "),
            (std::vector<std::string>{"echo", "'a", "b'", "$HOME", ";ls"}));
  // echo receives 'a and b' as two words and joins them with one space, so the line comes back
  // unchanged. A shell would have dropped the quotes, expanded the variable and run ls.
  plan.command = "echo 'a b' $HOME;ls";
  plan.report.setup = pmustat::reader_setup_of(options);
  supervise();
  EXPECT_TRUE(console_buf.text().ends_with("Command Output =>\n'a b' $HOME;ls\n\n")) << console_buf.text();
}

TEST_F(supervision, ChildThatCannotStartStopsWhatStartedBefore) {
  std::string pid_file = (dir / "workload.pid").string();
  // The pid is written under another name and then moved, so the file is never seen half written.
  // exec keeps the pid, so the number in the file is that of the sleep itself.
  plan.command =
      script("work", "echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file + "\nexec sleep 30\n");
  std::string perf = until_interrupted("perf_sw");
  plan.children.push_back(sw_child(perf));
  // Comes second on purpose: the workload and the first child are already there to be stopped when
  // this start fails.
  plan.children.push_back(counting_child{
      {(dir / "missing_perf").string()}, pmustat::child_kind::l3, 2, pmustat::fabric_type::counting_tool});
  try {
    plan.report.setup = pmustat::reader_setup_of(options);
    supervise();
    FAIL() << "a missing counting tool must fail the run";
  } catch (const outside::sys_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("missing_perf"));
  }
  // Interrupted and reaped: nothing of the run is left.
  std::string pid;
  std::ifstream(pid_file) >> pid;
  // The workload may be stopped before it has written its pid, and then there is nothing to look
  // up. A process that ended but was not reaped would still have its /proc entry, so the check
  // covers both.
  if (!pid.empty()) {
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "workload " << pid;
  }
  EXPECT_EQ(console_buf.text(), "");
}

TEST_F(supervision, WorkloadThatCannotStartFailsBeforeAnyChild) {
  plan.command = "no-such-program-anywhere --flag";
  // The script would leave a file behind if it ran, which shows whether a child was started before
  // the failure.
  plan.children.push_back(sw_child(script("perf_sw", "echo > " + (dir / "started").string() + "\n")));
  plan.report.setup = pmustat::reader_setup_of(options);
  EXPECT_THROW(supervise(), outside::sys_error);
  EXPECT_FALSE(exists("started"));
}

TEST_F(supervision, MultiplexingEndsOnlyItsOwnReader) {
  options.metric = "sw-event,ipc,fp";
  plan.report.count_core_events = 10;
  // The core child says "<not counted>" and then writes far more than a pipe holds.
  plan.children.push_back(counting_child{{script("perf_core", "echo '" + record("cpu-clock", "<not counted>") +
                                                                  "'\ni=0\nwhile [ $i -lt 3000 ]; do echo '" +
                                                                  record("cpu-clock", "1") + "'; i=$((i+1)); done\n")},
                                         pmustat::child_kind::cpu,
                                         10,
                                         pmustat::fabric_type::counting_tool});
  // The pause makes this sample arrive after the other reader has most likely given up, so its
  // report shows that this reader is still at work.
  plan.children.push_back(sw_child(script("perf_sw", "sleep 0.2\n" + sw_sample())));
  plan.report.setup = pmustat::reader_setup_of(options);
  supervise();
  std::string out = console_buf.text();
  // Position 0 means that the message comes before everything else on the console.
  EXPECT_EQ(out.find("ERROR: Multiplexing is not supported when process is idle.\n"), 0u) << out;
  EXPECT_THAT(out, HasSubstr("alignment-faults"));
}

TEST_F(supervision, FabricToolIsStoppedThroughTheCommandItTimes) {
  options.metric = "di";
  // The tool handles the interrupt by doing nothing and goes on waiting. A handler, unlike an
  // ignored signal, is reset to the default in the program it starts, so the timed sleep can still
  // be ended by an interrupt. The marker file is created only after that start.
  std::string tool = script("fabric_bandwidth",
                            "import signal, subprocess, sys\n"
                            "signal.signal(signal.SIGINT, lambda *a: None)\n"
                            "print('measuring', flush=True)\nprint(flush=True)\n"
                            "child = subprocess.Popen(sys.argv[sys.argv.index('--') + 1:])\n"
                            "open(sys.argv[0] + '.started', 'w').close()\n"
                            "rc = child.wait()\n"
                            "print('timed command ended with', rc)\nprint()\n",
                            "/usr/bin/python3");
  plan.children.push_back(counting_child{
      {tool, "-di", "--", "sleep", "30.0"}, pmustat::child_kind::df, 0, pmustat::fabric_type::fabric_tool});
  // The workload ends once the tool has started the command it times.
  plan.command = script("work", "while [ ! -e " + tool + ".started ]; do sleep 0.05; done\n");
  plan.report.setup = pmustat::reader_setup_of(options);
  supervise();
  // Python reports a child ended by signal 2, the interrupt, as -2. The tool's lines pass through
  // as they are, and the silent workload leaves its heading with nothing under it.
  EXPECT_EQ(console_buf.text(), "measuring\n\ntimed command ended with -2\n\n\nCommand Output =>\n\n");
}

}  // namespace
