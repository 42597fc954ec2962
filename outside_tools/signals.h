// Signal dispositions of the program itself.
#pragma once

#include <signal.h>

namespace outside {

using signal_action = void (*)(int, siginfo_t*, void*);

// Installs action for sig (SA_SIGINFO | SA_RESTART, nothing else blocked while it runs).
void install_handler(int sig, signal_action action);

// While a guard lives, SIGPIPE is ignored: a write into a pipe whose reader has ended fails
// with EPIPE instead of ending the program. Children started meanwhile still get SIGPIPE at
// its default (child_process resets it for them).
class sigpipe_ignored {
 public:
  sigpipe_ignored();
  ~sigpipe_ignored();
  sigpipe_ignored(const sigpipe_ignored&) = delete;
  sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace outside
