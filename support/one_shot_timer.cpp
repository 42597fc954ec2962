/*
 * Runs an action on a waiting thread, where a flag under one mutex decides whether cancellation or
 * the deadline wins.
 */
#include "support/one_shot_timer.h"

#include <algorithm>
#include <cmath>

namespace support {

one_shot_timer::one_shot_timer(std::chrono::duration<double> delay, std::function<void()> action) {
  double seconds = delay.count();
  if (!(seconds > 0)) seconds = 0;  // also NaN
  seconds = std::min(seconds, 365.0 * 24 * 3600);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(seconds));
  thread_ = std::thread([this, deadline, action = std::move(action)] {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping too, so a cancel that came before this wait still
    // counts.
    if (wake_.wait_until(lock, deadline, [this] { return cancelled_; })) return;
    fired_ = true;
    // With the lock released, cancel() can set its flag while the action runs, then waits in
    // join().
    lock.unlock();
    action();
  });
}

bool one_shot_timer::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return fired_;
}

}  // namespace support
