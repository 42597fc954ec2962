// Signals in this program: every handler it installs, every signal it ignores or blocks, and
// every way a signal is turned into something a loop can wait for. Nothing else in the
// programs calls sigaction() or changes a signal mask.
//
// Children started through child_process get SIGINT, SIGQUIT, SIGPIPE and SIGCHLD back at
// their defaults and an empty signal mask, whatever this unit has set for the program.
//
// The run's stop: how a program learns that it must end early and then ends the way its caller
// expects. Ctrl+C keeps the reaction each subcommand defines for it. SIGTERM, SIGHUP and
// SIGQUIT (what `timeout`, a service manager or a closed session send) and a closed standard
// output instead ask the run to stop: every child being read or waited for through
// child_process is interrupted (and killed if it does not end), what was collected is still
// reported, the host is restored by the entry's clean-up, and the program then ends by the
// signal that asked (for a closed output: SIGPIPE), so its caller sees status 128+N as if
// the signal had ended it at once. The stop's handler does nothing but record the signal and
// make stop_fd() readable, so every waiting loop can watch it with poll(); no host setting is
// restored from a handler.
//
// Sources: signals.cpp (dispositions, guards, masks), signals_stop.cpp (the run's stop),
// signals_watch.cpp (signals as readable descriptors and the interrupt thread).
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "outside_tools/unique_fd.h"

namespace outside {

// --- Dispositions -------------------------------------------------------------------------

using signal_action = void (*)(int, siginfo_t*, void*);

// Installs action for sig (SA_SIGINFO | SA_RESTART, nothing else blocked while it runs).
void install_handler(int sig, signal_action action);

// Sets a signal to be ignored for the whole process (SIGCHLD: ended children are reaped by
// the kernel, nobody waits for their status). Throws sys_error.
void ignore_signal(int sig);
// Back to the default action of a signal. Throws sys_error.
void default_signal(int sig);

// Ignores some signals in this process for the lifetime of the object and then puts back the
// dispositions that were there before, as system() does around the command it waits for.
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

// While a guard lives, SIGPIPE is ignored: a write into a pipe whose reader has ended fails
// with EPIPE instead of ending the program.
class sigpipe_ignored {
 public:
  sigpipe_ignored();
  ~sigpipe_ignored();
  sigpipe_ignored(const sigpipe_ignored&) = delete;
  sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;

 private:
  struct sigaction previous_ {};
};

// --- Masks --------------------------------------------------------------------------------

// Blocks SIGINT in the calling thread for its lifetime; a SIGINT that arrives meanwhile is
// delivered when it ends.
class sigint_block {
 public:
  sigint_block();
  ~sigint_block();
  sigint_block(const sigint_block&) = delete;
  sigint_block& operator=(const sigint_block&) = delete;

 private:
  sigset_t old_;
};

// --- Signals as events --------------------------------------------------------------------

// Turns the given signals into bytes on a close-on-exec pipe while it lives, so that a loop
// waiting with wait_readable() learns of them without doing work inside a signal handler.
// The previous dispositions come back at destruction. One instance at a time per program.
class signal_pipe {
 public:
  explicit signal_pipe(std::initializer_list<int> signals);
  ~signal_pipe();
  signal_pipe(const signal_pipe&) = delete;
  signal_pipe& operator=(const signal_pipe&) = delete;

  int fd() const { return read_end_.get(); }
  // Whether a signal arrived since the last call; empties the pipe.
  bool take();

 private:
  unique_fd read_end_, write_end_;
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
};

// Ctrl+C handled in a thread of its own instead of a signal handler, so that the reaction
// may do anything a program does (print, start and wait for processes, end the program).
//
// While a watch exists SIGINT is blocked in the thread that created it and in every thread
// started afterwards (threads inherit the mask), and the watch thread takes each SIGINT from a
// signalfd and calls the callback there. A Ctrl+C at the terminal still reaches children.
// Create the watch in the main thread before any other thread exists.
//
// The watch thread may be slow to run on a busy host while the rest of the run, ended by the
// same Ctrl+C reaching its children, goes on to its end; settle() answers such an interrupt
// where the run stands, and the destructor answers one still waiting, so no Ctrl+C goes
// unanswered, and none is left pending to end the program by default once SIGINT is unblocked.
class interrupt_watch {
 public:
  explicit interrupt_watch(std::function<void()> on_interrupt);
  // Stops and joins the watch thread, answers an interrupt still waiting, then unblocks
  // SIGINT again.
  ~interrupt_watch();
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;

  // In the calling thread: answers every interrupt that has arrived and that the watch thread
  // has not taken yet, and waits for one it is answering. Nothing without a watch.
  static void settle();

 private:
  void loop();
  void answer_waiting();

  std::function<void()> on_interrupt_;
  unique_fd signal_fd_;
  unique_fd stop_fd_;
  bool was_blocked_ = false;
  std::mutex answering_;
  std::thread thread_;
};

// --- The run's stop -----------------------------------------------------------------------

// Called once by a program's entry, before any other thread exists: SIGPIPE is ignored for
// the rest of the program, and SIGTERM, SIGHUP and SIGQUIT request the stop.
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

// For a report written whole to standard output: when that is a pipe, waits until its reader
// has read everything in it, or has gone (then the run is asked to stop as a SIGPIPE would),
// or the run is asked to stop. A report that fits into the pipe would otherwise end the run
// as a success even when the reader took only its first byte, where a longer one, or one
// written in parts, meets the reader's end. Returns at once for anything but a pipe.
void wait_for_standard_output_reader();

// For the entry, after its clean-up: when a stop was asked for, flushes standard output and
// ends the program by that signal (at its default action). Returns otherwise.
void end_if_stopped();
// Ends the program by sig at its default action (the parent sees a death by sig); falls back
// to _Exit(128 + sig) should the signal not end it. A signal handler may call it: it uses
// nothing but sigaction(), the signal mask, raise() and _Exit().
[[noreturn]] void die_of(int sig);

}  // namespace outside
