// Ignores some signals in this process for the lifetime of the object and then puts back the
// dispositions that were there before, as system() does around the command it waits for.
// Children started meanwhile by child_process get these signals at their defaults again.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace outside {

class ignored_signals {
 public:
  // Throws sys_error when a disposition cannot be changed (after restoring those it changed).
  explicit ignored_signals(std::initializer_list<int> signals);
  ~ignored_signals();
  ignored_signals(const ignored_signals&) = delete;
  ignored_signals& operator=(const ignored_signals&) = delete;

 private:
  void restore() noexcept;
  std::vector<std::pair<int, struct sigaction>> saved_;
};

}  // namespace outside
