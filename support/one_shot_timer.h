// A one-shot timer: runs an action once on its own thread after a delay, unless it is
// cancelled first. cancel() (and the destructor) waits for the thread, so once it returns the
// action has either run to its end or will never run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace support {

class one_shot_timer {
 public:
  // Delays beyond a year are treated as a year: the clock arithmetic must not overflow, and
  // such a timer is cancelled long before anyway.
  one_shot_timer(std::chrono::duration<double> delay, std::function<void()> action);
  ~one_shot_timer() { cancel(); }
  one_shot_timer(const one_shot_timer&) = delete;
  one_shot_timer& operator=(const one_shot_timer&) = delete;

  // Stops the timer if it has not fired; returns true when the action ran.
  bool cancel();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace support
