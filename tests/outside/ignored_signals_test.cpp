// Ignoring signals around a child that owns the terminal, as system() does.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "outside_tools/child_process.h"
#include "outside_tools/signals.h"

namespace {

void (*disposition(int sig))(int) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

void marker(int) {}

// The ignored-signal mask a child is started with, as the kernel shows it.
unsigned long long child_ignored_mask() {
  auto r = outside::run_capture({"/bin/grep", "SigIgn:", "/proc/self/status"});
  return std::stoull(r.output.substr(r.output.find(':') + 1), nullptr, 16);
}

TEST(IgnoredSignals, IgnoresForItsScopeThenRestoresWhatWasThere) {
  struct sigaction handler {
  }, before_int{}, before_quit{};
  handler.sa_handler = marker;
  sigemptyset(&handler.sa_mask);
  ::sigaction(SIGINT, &handler, &before_int);
  ::sigaction(SIGQUIT, nullptr, &before_quit);
  {
    outside::ignored_signals quiet({SIGINT, SIGQUIT, SIGINT});
    EXPECT_EQ(disposition(SIGINT), SIG_IGN);
    EXPECT_EQ(disposition(SIGQUIT), SIG_IGN);
    // A child started meanwhile gets both at their defaults, so the terminal's keys reach it.
    const unsigned long long both = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1));
    EXPECT_EQ(child_ignored_mask() & both, 0u);
  }
  EXPECT_EQ(disposition(SIGINT), marker) << "a signal named twice must end with its first disposition";
  EXPECT_EQ(disposition(SIGQUIT), before_quit.sa_handler);
  ::sigaction(SIGINT, &before_int, nullptr);
}

TEST(IgnoredSignals, InvalidSignalThrowsAndRestoresTheOthers) {
  auto before = disposition(SIGINT);
  EXPECT_THROW(outside::ignored_signals({SIGINT, SIGKILL}), std::exception);
  EXPECT_EQ(disposition(SIGINT), before);
}

}  // namespace
