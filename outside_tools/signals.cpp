// Dispositions, the guards that change them for a while, and masks.
#include "outside_tools/signals.h"

#include <pthread.h>

#include <cerrno>
#include <string>

#include "outside_tools/sys_error.h"

namespace outside {

namespace {

void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(sig, &sa, nullptr) != 0) throw sys_error(errno, "sigaction");
}

}  // namespace

void install_handler(int sig, signal_action action) {
  struct sigaction sa {};
  sa.sa_sigaction = action;
  // SA_SIGINFO makes the kernel call the three-argument form stored in sa_sigaction.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

void ignore_signal(int sig) { set_disposition(sig, SIG_IGN); }

void default_signal(int sig) { set_disposition(sig, SIG_DFL); }

ignored_signals::ignored_signals(std::initializer_list<int> signals) {
  for (int sig : signals) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(sig, &ignore, &previous) != 0) {
      // Kept before restore(), whose own sigaction() calls may overwrite errno.
      int err = errno;
      // No destructor runs for an object whose constructor throws, so the signals changed so far
      // are put back here.
      restore();
      throw sys_error(err, "sigaction " + std::to_string(sig));
    }
    // Saved only after the change succeeded. For {SIGINT, SIGINT} the list holds the original
    // disposition and then SIG_IGN; restore() walks it backwards, so the original is set last.
    saved_.emplace_back(sig, previous);
  }
}

ignored_signals::~ignored_signals() { restore(); }

void ignored_signals::restore() noexcept {
  // Last changed first, so a signal named twice ends with its original disposition.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
  saved_.clear();
}

sigpipe_ignored::sigpipe_ignored() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous_);
}

// Puts back what this guard found, so nested guards must end in reverse order of their creation.
sigpipe_ignored::~sigpipe_ignored() { ::sigaction(SIGPIPE, &previous_, nullptr); }

sigint_block::sigint_block() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_);
}

// Sets the whole earlier mask instead of unblocking SIGINT, so a SIGINT that was already blocked
// stays blocked.
sigint_block::~sigint_block() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace outside
