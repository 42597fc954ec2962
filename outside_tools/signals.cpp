#include "outside_tools/signals.h"

namespace outside {

void install_handler(int sig, signal_action action) {
  struct sigaction sa {};
  sa.sa_sigaction = action;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

sigpipe_ignored::sigpipe_ignored() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous_);
}

sigpipe_ignored::~sigpipe_ignored() { ::sigaction(SIGPIPE, &previous_, nullptr); }

}  // namespace outside
