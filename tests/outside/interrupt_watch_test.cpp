// Ctrl+C taken in a thread of its own: the callback runs for each SIGINT, and children
// started meanwhile still react to SIGINT themselves.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "outside_tools/child_process.h"
#include "outside_tools/signals.h"

TEST(interrupt_watch, calls_back_for_each_interrupt_and_leaves_children_interruptible) {
  std::mutex m;
  std::condition_variable cv;
  int seen = 0;
  {
    outside::interrupt_watch watch([&] {
      std::lock_guard<std::mutex> lock(m);
      ++seen;
      cv.notify_all();
    });
    for (int expected = 1; expected <= 2; ++expected) {
      ::kill(::getpid(), SIGINT);
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen == expected; }));
    }
    auto child = outside::child_process::start({"/bin/sh", "-c", "exec sleep 30"});
    ASSERT_TRUE(child.interrupt());
    EXPECT_EQ(child.wait(), 128 + SIGINT) << "the child does not inherit the blocked interrupt";
  }
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGINT)) << "the interrupt is unblocked again after the watch";
}
