// The cancellable one-shot timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/one_shot_timer.h"

namespace {

using namespace std::chrono_literals;

// The action runs while this thread sleeps in the loop, hence the atomic counter. cancel() answers
// true once the action has run, false while it was still waiting.
TEST(OneShotTimer, FiresOnceAfterItsDelay) {
  std::atomic<int> runs{0};
  support::one_shot_timer t(20ms, [&] { ++runs; });
  while (runs.load() == 0) std::this_thread::sleep_for(1ms);  // the test's own timeout bounds this
  EXPECT_TRUE(t.cancel());
  EXPECT_EQ(runs.load(), 1);
}

TEST(OneShotTimer, CancelledBeforeItsDelayNeverFires) {
  std::atomic<int> runs{0};
  {
    support::one_shot_timer t(std::chrono::duration<double>(3600), [&] { ++runs; });
    EXPECT_FALSE(t.cancel());
  }
  // 1e300 seconds overflows a clock's integer count, so the delay cannot simply be converted.
  support::one_shot_timer huge(std::chrono::duration<double>(1e300), [&] { ++runs; });
  EXPECT_FALSE(huge.cancel());
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
