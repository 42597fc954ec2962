// Output gathered in the background from children whose output is shown only at their end.
#include "outside_tools/drained_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

TEST(DrainedChild, ChildWritingFarMoreThanAPipeHoldsNeverStalls) {
  // Without a reader the child would block on its full pipe and never end.
  auto c = outside::drained_child::start({"/bin/sh", "-c", "head -c 3000000 /dev/zero; echo; echo end >&2"});
  std::string text = c->wait_and_collect();
  EXPECT_EQ(text.size(), 3000000u + 1 + 4);
  EXPECT_EQ(text.substr(text.size() - 4), "end\n") << "standard error is merged";
  EXPECT_EQ(c->status(), 0);
}

TEST(DrainedChild, InterruptedChildStillHandsOverEverything) {
  const std::string ready = "/tmp/drained_child_ready_" + std::to_string(::getpid());
  ::unlink(ready.c_str());
  auto c = outside::drained_child::start(
      {"/bin/sh", "-c",
       "trap 'echo caught; exit 3' INT; echo before; touch " + ready + "; while :; do sleep 0.05; done"});
  // The file appears once the trap is in place.
  for (int i = 0; i < 1000 && ::access(ready.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  ASSERT_EQ(::access(ready.c_str(), F_OK), 0);
  ::unlink(ready.c_str());
  ASSERT_TRUE(c->running());
  EXPECT_TRUE(c->interrupt());
  EXPECT_EQ(c->wait_and_collect(), "before\ncaught\n");
  EXPECT_EQ(c->status(), 3);
  EXPECT_FALSE(c->running());
  EXPECT_FALSE(c->interrupt()) << "an ended child is not signalled";
}

TEST(DrainedChild, DescendantHoldingThePipeDoesNotHoldUpCollection) {
  // The background sleep keeps the pipe's write end open long after the child itself ended.
  auto c = outside::drained_child::start({"/bin/sh", "-c", "sleep 1000 & echo $!"});
  std::string text = c->wait_and_collect(std::chrono::milliseconds(100));
  pid_t sleeper = std::stoi(text);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(outside::proc_exists(sleeper));
  ::kill(sleeper, SIGKILL);
}

TEST(DrainedChild, DestructionLeavesARunningChildAlone) {
  pid_t pid;
  {
    auto c = outside::drained_child::start({"/bin/sleep", "1000"});
    pid = c->pid();
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "still running after its owner went away";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(DrainedChild, ProgramThatCannotStartThrows) {
  EXPECT_THROW(outside::drained_child::start({"/nonexistent/program"}), std::runtime_error);
}

}  // namespace
