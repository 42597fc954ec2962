// Child processes: merged output read as it comes, close-on-exec pipes, interrupt and wait,
// working directory, standard input text, and the error of a program that cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>

#include "outside_tools/child_process.h"
#include "outside_tools/sys_error.h"

using outside::child_process;
using testing::HasSubstr;

namespace {

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

}  // namespace

TEST(child_process, standard_error_is_merged_into_the_output) {
  // One shell writes the three lines in turn, so this exact order shows that both streams go
  // through the same pipe; separate pipes would lose it.
  auto r = outside::run_capture(sh("echo out; echo err >&2; echo again"));
  EXPECT_EQ(r.output, "out\nerr\nagain\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(outside::run_capture(sh("exit 7")).status, 7);
}

TEST(child_process, lines_arrive_while_the_child_still_runs_and_interrupt_ends_it) {
  // The second line is written in two pieces, so read_line has to hold "no end" back until the
  // line end comes. With exec, sleep takes over the shell's pid and the interrupt reaches it
  // directly.
  auto c = child_process::start(sh("echo first; printf 'no end'; echo ' of line'; exec sleep 30"));
  std::string line;
  ASSERT_TRUE(c.read_line(line));
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(c.read_line(line));
  EXPECT_EQ(line, "no end of line");
  EXPECT_TRUE(c.running()) << "the child still sleeps: the lines came as they were written";
  EXPECT_TRUE(c.interrupt());
  EXPECT_FALSE(c.read_line(line));
  // Death by a signal is reported as 128 plus its number, as shells do: SIGINT is 2, so 130.
  EXPECT_EQ(c.wait(), 128 + SIGINT);
  EXPECT_FALSE(c.interrupt()) << "an ended child is not signalled";
}

TEST(child_process, last_line_without_line_end_is_still_returned) {
  auto c = child_process::start(sh("printf 'a\\nb'"));
  std::string line;
  ASSERT_TRUE(c.read_line(line));
  EXPECT_EQ(line, "a");
  ASSERT_TRUE(c.read_line(line));
  EXPECT_EQ(line, "b");
  EXPECT_FALSE(c.read_line(line));
  c.wait();
}

TEST(child_process, a_later_child_holds_no_write_end_of_an_earlier_pipe) {
  auto first = child_process::start(sh("echo done"));
  auto second = child_process::start(sh("exec sleep 30"));
  // With an inherited write end, this would block until the second child ends.
  EXPECT_EQ(first.read_all(), "done\n");
  // Shows that the read above ended while the second child was alive, not because it had exited.
  EXPECT_TRUE(second.running());
  second.interrupt();
  second.wait();
  first.wait();
}

TEST(child_process, wait_after_the_system_reaped_the_child_means_it_ended) {
  // The disposition belongs to the whole process, so the old one is saved here and put back at the
  // end; other tests need their children's exit statuses.
  struct sigaction ignore {
  }, old{};
  // With SIGCHLD ignored the kernel reaps children itself and drops the status, so the 3 below
  // can't be recovered and wait gives nullopt. This must be set before the child starts.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  auto c = child_process::start(sh("exit 3"));
  c.read_all();
  EXPECT_EQ(c.wait(), std::nullopt);
  EXPECT_FALSE(c.running());
  ::sigaction(SIGCHLD, &old, nullptr);
}

TEST(child_process, working_directory_and_input_text) {
  outside::spawn_options o;
  o.cwd = "/usr";
  EXPECT_EQ(outside::run_capture({"/bin/pwd"}, o).output, "/usr\n");
  outside::spawn_options in;
  in.input = "0\n1\n";
  // cat exits only at the end of its input, so this also needs standard input to be closed after
  // the text.
  EXPECT_EQ(outside::run_capture({"/bin/cat"}, in).output, "0\n1\n");
}

TEST(child_process, program_that_cannot_start_names_itself_and_the_cause) {
  try {
    // The failure surfaces as an exception from start itself, not as an exit status from wait.
    child_process::start({"/nonexistent/tool", "x"});
    FAIL() << "started";
  } catch (const outside::sys_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/tool"));
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
  }
  outside::spawn_options on_path;
  on_path.search_path = true;
  EXPECT_THROW(child_process::start({"no-such-tool-anywhere"}, on_path), outside::sys_error);
  EXPECT_EQ(outside::run_capture({"echo", "found"}, on_path).output, "found\n");
}

TEST(child_process, destruction_leaves_a_running_child_alone) {
  // Declared outside the block because the child is killed and reaped by pid after its object is
  // gone.
  pid_t pid;
  {
    auto c = child_process::start(sh("exec sleep 30"), outside::inherit_all());
    pid = c.pid();
  }
  EXPECT_TRUE(outside::proc_exists(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(child_process, group_leader_can_be_signalled_with_its_children) {
  outside::spawn_options o;
  // Keeps the signal to the shell and its two sleeps; the test process stays in its own group.
  o.new_process_group = true;
  auto c = child_process::start(sh("sleep 30 & sleep 30; echo unreachable"), o);
  std::string line;
  EXPECT_TRUE(c.signal_group(SIGTERM));
  EXPECT_EQ(c.read_all(), "");  // the background sleep died too, or the pipe would stay open
  EXPECT_EQ(c.wait(), 128 + SIGTERM);
}

TEST(child_process, reading_ends_soon_after_the_child_even_when_a_descendant_holds_the_output) {
  // The child leaves a background process behind that keeps the pipe open for half a minute;
  // each way of reading takes what the child wrote and stops without waiting for it.
  const std::string script = "sleep 30 & echo $! > \"$0\"; echo done";
  struct reader_case {
    const char* name;
    std::function<std::string(child_process&)> read;
  } cases[] = {
      {"lines",
       [](child_process& c) {
         std::string all, line;
         while (c.read_line(line)) all += line + "\n";
         return all;
       }},
      {"all at once", [](child_process& c) { return c.read_all(); }},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.name);
    std::string pid_file = testing::TempDir() + "descendant.pid";
    // The argument after the script becomes $0, which is where the script writes the background
    // sleep's pid, before it echoes "done".
    auto c = child_process::start({"/bin/sh", "-c", script, pid_file});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rc.read(c), "done\n");
    // Ten seconds leaves room for a slow machine yet stays well below the 30 the descendant
    // sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "waited for the descendant";
    c.wait();
    std::ifstream in(pid_file);
    pid_t descendant = 0;
    in >> descendant;
    // A pid that could not be read leaves 0, and kill with 0 would hit the test's own process
    // group.
    if (descendant > 0) ::kill(descendant, SIGKILL);
  }
}

// A stream the child cannot be given fails the start, as a program that does not exist does:
// the system's text for the refused setup call names the program, and nothing is started with
// the caller's own streams in its place.
TEST(child_process, stream_setup_that_the_system_refuses_fails_the_start_with_its_error_text) {
  int closed_under_it = ::dup(2);
  ASSERT_GE(closed_under_it, 0);
  ::close(closed_under_it);
  struct stream_case {
    const char* name;
    std::function<void(outside::spawn_options&)> set;
  };
  const stream_case cases[] = {
      {"output descriptor out of range",
       [](outside::spawn_options& o) {
         o.out = outside::stream_mode::fd;
         o.out_fd = -1;
       }},
      {"output descriptor closed under it",
       [&](outside::spawn_options& o) {
         o.out = outside::stream_mode::fd;
         o.out_fd = closed_under_it;
       }},
      {"error descriptor out of range",
       [](outside::spawn_options& o) {
         o.err = outside::stream_mode::fd;
         o.err_fd = 1 << 30;
       }},
      {"input descriptor out of range",
       [](outside::spawn_options& o) {
         o.in = outside::stream_mode::fd;
         o.in_fd = -5;
       }},
  };
  for (const auto& c : cases) {
    outside::spawn_options opts;
    c.set(opts);
    try {
      child_process::start(sh("echo started"), opts);
      ADD_FAILURE() << c.name << ": started";
    } catch (const outside::sys_error& e) {
      EXPECT_EQ(e.code(), EBADF) << c.name;
      EXPECT_EQ(std::string(e.what()), outside::sys_error(EBADF, "/bin/sh").what()) << c.name;
    }
  }
}
