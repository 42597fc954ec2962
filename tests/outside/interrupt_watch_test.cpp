// Ctrl+C taken in a thread of its own: the callback runs for each SIGINT, and children
// started meanwhile still react to SIGINT themselves.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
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

TEST(interrupt_watch, an_interrupt_the_watch_thread_has_not_taken_yet_is_answered_where_the_run_stands) {
  // The run settles at a point of its own, or ends, right after the interrupt came: the
  // callback has run by then whether or not the watch's thread has been scheduled, and no
  // interrupt is left pending to end the program by default once SIGINT is unblocked.
  std::atomic<int> seen{0};
  {
    outside::interrupt_watch watch([&] { ++seen; });
    for (int expected = 1; expected <= 3; ++expected) {
      ::kill(::getpid(), SIGINT);
      outside::interrupt_watch::settle();
      ASSERT_EQ(seen.load(), expected) << "answered before settle() returned";
    }
  }
  for (int round = 0; round < 20; ++round) {
    seen = 0;
    {
      outside::interrupt_watch watch([&] { ++seen; });
      ::kill(::getpid(), SIGINT);
    }
    ASSERT_EQ(seen.load(), 1) << "an interrupt that came just before the end, round " << round;
  }
  outside::interrupt_watch::settle();  // without a watch: nothing
}
