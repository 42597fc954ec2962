/*
 * Sets signals to SIG_IGN and records each old disposition in saved_, which the destructor and a
 * failing constructor both play back through restore().
 */
#include "outside_tools/ignored_signals.h"

#include <cerrno>
#include <string>

#include "outside_tools/sys_error.h"

namespace outside {

ignored_signals::ignored_signals(std::initializer_list<int> signals) {
  for (int sig : signals) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(sig, &ignore, &previous) != 0) {
      // restore() may overwrite errno, so it is saved first; a constructor that throws gets no
      // destructor call, so the undoing happens here.
      int err = errno;
      restore();
      throw sys_error(err, "sigaction " + std::to_string(sig));
    }
    saved_.emplace_back(sig, previous);
  }
}

ignored_signals::~ignored_signals() { restore(); }

void ignored_signals::restore() noexcept {
  // Last changed first, so a signal named twice ends with its original disposition.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
  saved_.clear();
}

}  // namespace outside
