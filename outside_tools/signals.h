// Signal dispositions of the program itself, and the run's stop: how a program learns that it
// must end early and then ends the way its caller expects.
//
// Ways out. Ctrl+C keeps the reaction each subcommand defines for it. SIGTERM, SIGHUP and
// SIGQUIT (what `timeout`, a service manager or a closed session send) and a closed standard
// output instead ask the run to stop: every child being read or waited for through
// child_process is interrupted (and killed if it does not end), what was collected is still
// reported, the host is restored by the entry's clean-up, and the program then ends by the
// signal that asked (for a closed output: SIGPIPE), so its caller sees status 128+N as if
// the signal had ended it at once.
//
// The signal handler does nothing but record the signal and make stop_fd() readable, so every
// waiting loop can watch it with poll(); no host setting is restored from a handler.
#pragma once

#include <signal.h>

#include <chrono>
#include <ostream>
#include <string_view>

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

// Called once by a program's entry, before any other thread exists: SIGPIPE is ignored for
// the rest of the program, and SIGTERM, SIGHUP and SIGQUIT request the stop. Children get
// all of them back at their defaults (child_process).
void catch_stop_signals();

// Asks the run to stop because of sig; the first request wins. Async-signal-safe.
void request_stop(int sig) noexcept;
// 0 while no stop was asked for, otherwise the signal that asked.
int stop_signal() noexcept;
// Readable once a stop was asked for, and from then on; -1 before catch_stop_signals().
int stop_fd() noexcept;

// Thrown where a run cannot sensibly go on once a stop was asked for (before the next phase
// starts). Only entries catch it; it is no std::exception, so failure handlers let it pass.
struct run_stopped {
  int sig = 0;
};
void throw_if_stopped();

// Waits for `d`, or less when a stop is asked for meanwhile. False when it was cut short.
bool pause_unless_stopped(std::chrono::duration<double> d);

// A write to the console that failed (its reader has gone, the terminal hung up) asks the run
// to stop as a SIGPIPE would. For every write of a report or message to standard output.
void write_console(std::ostream& out, std::string_view text);

// For the entry, after its clean-up: when a stop was asked for, flushes standard output and
// ends the program by that signal (at its default action). Returns otherwise.
void end_if_stopped();
// Ends the program by sig at its default action (the parent sees a death by sig); falls back
// to _Exit(128 + sig) should the signal not end it.
[[noreturn]] void die_of(int sig);

}  // namespace outside
