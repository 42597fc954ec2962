// Reading what a process catches, and waiting for a child to be ready for an interrupt.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "outside_tools/child_process.h"
#include "outside_tools/process_tree.h"

namespace {

TEST(ProcessTree, CaughtSignalsFromTheStatusText) {
  // Lines as /proc/<pid>/status has them, around the mask.
  const std::string head = "Name:\tperf\nState:\tS (sleeping)\nSigPnd:\t0000000000000000\n";
  const std::string tail = "\nCapInh:\t0000000000000000\n";
  struct Case {
    const char* name;
    std::string text;
    int sig;
    std::optional<bool> expected;
  } cases[] = {
      {"counting tool with its handlers", head + "SigIgn:\t0000000000000004\nSigCgt:\t0000000000012022" + tail, SIGINT,
       true},
      {"shell that catches only SIGCHLD", head + "SigIgn:\t0000000000000000\nSigCgt:\t0000000000010000" + tail, SIGINT,
       false},
      {"ignored is not caught", head + "SigIgn:\t0000000000000002\nSigCgt:\t0000000000000000" + tail, SIGINT, false},
      {"highest real-time signal", head + "SigCgt:\t8000000000000000" + tail, 64, true},
      {"no mask line", head + tail, SIGINT, std::nullopt},
      {"mask that is not hexadecimal", head + "SigCgt:\tzz" + tail, SIGINT, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(outside::catches_in_status(c.text, c.sig), c.expected) << c.name;
}

outside::spawn_options quiet() {
  outside::spawn_options o;
  o.in = outside::stream_mode::null;
  return o;
}

TEST(ProcessTree, AwaitHandlerReturnsOnceTheChildCatchesTheSignal) {
  // The handler goes in only after a pause: an interrupt sent at once would end the child by the
  // default action instead of its own handling. (Not a shell script: a shell catches SIGINT
  // of its own accord while it waits for a command.)
  auto child = outside::child_process::start(
      {"/usr/bin/perl", "-e",
       "select(undef, undef, undef, 0.2); $| = 1; $SIG{INT} = sub { print qq(handled\\n); exit 0 }; sleep 1 while 1"},
      quiet());
  bool ready = outside::await_handler(child.pid(), SIGINT, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  child.interrupt();  // also when not ready: the default action then ends the child
  EXPECT_TRUE(ready);
  EXPECT_EQ(child.read_all(), "handled\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessTree, AwaitHandlerGivesUpAtTheDeadlineAndIsDoneForAnEndedProcess) {
  auto sleeper = outside::child_process::start({"/bin/sleep", "30"}, quiet());
  EXPECT_FALSE(
      outside::await_handler(sleeper.pid(), SIGINT, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
      << "sleep never handles SIGINT itself";
  sleeper.interrupt();
  sleeper.wait();
  EXPECT_TRUE(outside::await_handler(sleeper.pid(), SIGINT, std::chrono::steady_clock::now()))
      << "a reaped process has nothing left to wait for";
}

}  // namespace
