// A child process started from an argument vector, never through a shell with user text.
//
// Output: by default standard output is a pipe we read and standard error is merged into it.
// Reading is unbuffered on our side: read_line() returns each line as soon as the child has
// written it (unless the output is read in bulk, see spawn_options). Pipes are close-on-exec,
// so no other child holds a write end and every reader sees its end of stream.
//
// Signals: the child gets SIGINT and SIGQUIT at their defaults (an ignored signal would be
// inherited across exec), and stays in our process group, so a Ctrl+C at the terminal reaches
// it too. The child is addressed through a pidfd taken at start, so a signal can never reach an
// unrelated process that reused the id after the kernel reaped the child (which it does by
// itself once SIGCHLD is ignored).
//
// Ways out: reading and waiting end once the child has ended, even when a descendant it left
// behind still holds the output pipe open (what is already in the pipe is read within a short
// grace, then reading stops). When the run is asked to stop (signals.h), the child is
// interrupted, killed if it has not ended a few seconds later, and reading goes on to its end,
// so the caller still gets what the child delivered.
//
// Ownership: the destructor closes our descriptors and nothing else. It neither kills nor
// waits, so a process the program means to leave running is left alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside_tools/fd_io.h"
#include "outside_tools/unique_fd.h"

namespace outside {

enum class stream_mode { pipe, inherit, null, merge /* stderr only: into stdout */, fd };

struct spawn_options {
  stream_mode out = stream_mode::pipe;
  stream_mode err = stream_mode::merge;
  stream_mode in = stream_mode::inherit;
  int in_fd = -1;            // with in == fd: becomes the child's standard input
  int out_fd = -1;           // with out == fd: becomes the child's standard output
  int err_fd = -1;           // with err == fd: becomes the child's standard error
  std::string cwd;           // empty: ours
  bool search_path = false;  // look argv[0] up on PATH when it holds no "/"
  // Extra environment entries "NAME=value" set for the child only.
  std::vector<std::string> env;
  // Text handed to the child on its standard input (then end of input); overrides `in`.
  // Meant for short texts: it must fit in a pipe's buffer (64 KiB).
  std::optional<std::string> input;
  // Start the child as the leader of a new process group (a terminal's Ctrl+C then no longer
  // reaches it; a caller can signal the whole group with signal_group()).
  bool new_process_group = false;
  // Whether a stop of the run (signals.h) interrupts the child while we read or wait for it.
  // Off only for a child that owns the terminal and decides itself when to end.
  bool stops_with_run = true;
  // Output read for throughput rather than promptness, for a child that writes a great deal
  // in small writes (a trace dump of millions of lines). Waking for each of them costs both
  // processes more than the reading itself, so the pipe is enlarged to 1 MiB and, while the
  // child writes less than one read takes between two reads, the reader waits a few
  // milliseconds for more to collect. The child's end and the run's stop cut the wait short.
  // Where the system refuses the larger pipe, the output is read as it comes, as without this.
  bool bulk_output = false;
};

class child_process {
 public:
  // Starts argv. Throws sys_error (with the program as its subject) when it cannot be started,
  // including when the program does not exist or is not executable.
  static child_process start(const std::vector<std::string>& argv, const spawn_options& opts = {});

  child_process() = default;
  child_process(child_process&&) noexcept = default;
  child_process& operator=(child_process&&) noexcept = default;
  ~child_process() = default;

  pid_t pid() const { return pid_; }
  int output_fd() const { return out_.get(); }
  // A descriptor that becomes readable when the process ends (-1 if none), for waiting on
  // the end of several children and other events at once (see wait_readable).
  int process_fd() const { return pidfd_.get(); }

  // Next line of the merged output without its line end; false at end of stream.
  // A last line without a line end is still returned.
  bool read_line(std::string& line);
  // The same for output whose lines may be of any length: a line longer than `longest` bytes
  // (its line end not counted) is never held whole. It is read to its end and dropped, no
  // more than `longest` bytes and one read chunk being kept at any time, `skipped` grows by
  // one, and the next line that fits is returned instead. False at end of stream, after
  // counting an over-long last line.
  bool read_line(std::string& line, size_t longest, size_t& skipped);
  // The same without a copy: the next line with its line end ("\n"; a last line without one
  // as it is), viewed in place. The view holds until the next read from this process.
  bool next_line(std::string_view& line);
  // One read of what the child has written so far (blocks only while nothing is there):
  // every complete line, without its line end, is appended to `lines`. At end of stream an
  // unfinished last line is appended too and the result is false; true while it goes on.
  // Meant for callers that first learn from wait_readable() that output is waiting.
  bool read_available_lines(std::vector<std::string>& lines);
  // Everything left of the output.
  std::string read_all();
  // Reads the output to its end and drops it, holding no more than one chunk in memory.
  void discard_output();
  // Stops reading: closes our read end (the child sees a broken pipe if it writes on).
  void close_output() { out_.reset(); }

  // True while the process has not ended (also false once it has been reaped by anyone).
  bool running() const;
  // SIGINT, only if /proc/<pid> still exists and the process is still ours. True if sent.
  bool interrupt() const;
  bool send_signal(int sig) const;
  // Sends sig to the child's process group (only for a child started as a group leader that
  // has not been waited for).
  bool signal_group(int sig) const;
  // Waits for the end (stopping the child as above when the run is asked to stop). Returns the exit status, 128+signal
  // for a killed child, or nullopt when the child was reaped elsewhere (SIGCHLD ignored) so that its status is unknown.
  std::optional<int> wait();

 private:
  // Reads the pipe to its end, appending to `into` when given, dropping the bytes otherwise.
  void read_rest(std::string* into);
  // One read of the output: bytes read, or 0 at end of stream. Watches the child's end (then
  // allows the grace) and the run's stop (then interrupts, and kills past the deadline).
  ssize_t read_chunk(char* chunk, size_t size);
  // Moves the unread rest of the buffer to its front and appends what the pipe gives next;
  // sets eof_ at the end of the output.
  void refill();
  // The reaction to the run's stop while reading or waiting: interrupt once, kill once the
  // deadline has passed. Returns the time poll() may wait before the next step (-1: none).
  int handle_stop();
  // Bulk output: the wait before a read that would find less than a read's worth.
  void let_output_collect() const;
  pid_t pid_ = -1;
  unique_fd pidfd_;
  unique_fd out_;
  std::string buffer_;
  size_t consumed_ = 0;    // bytes at the front of buffer_ already returned
  std::string last_line_;  // the last line when it has no line end, as next_line() returned it
  bool eof_ = false;
  std::optional<int> status_;
  bool waited_ = false;
  bool stops_with_run_ = true;
  bool stop_seen_ = false;
  bool killed_ = false;
  std::chrono::steady_clock::time_point kill_at_{};
  bool exit_seen_ = false;
  std::chrono::steady_clock::time_point give_up_at_{};
  bool bulk_ = false;        // bulk output with the enlarged pipe
  bool last_short_ = false;  // the last read found less than it had room for

 public:
  // Blocks until the process has ended or the run is asked to stop, without reaping it or
  // changing this object, so one thread may wait here while another reads the same process.
  void await_exit() const;
  // The same, but not past `deadline`; true when the process has ended by then.
  bool await_exit_until(std::chrono::steady_clock::time_point deadline) const;
};

// Runs argv to its end and returns its exit status (nullopt as for wait()). Output streams
// follow opts (by default standard output and error go to our terminal).
spawn_options inherit_all();
std::optional<int> run_and_wait(const std::vector<std::string>& argv, const spawn_options& opts = inherit_all());

struct captured {
  std::string output;  // standard output and error merged
  std::optional<int> status;
};
// Runs argv to its end, capturing its merged output.
captured run_capture(const std::vector<std::string>& argv, spawn_options opts = {});

struct captured_split {
  std::string output;  // standard output
  std::string error;   // standard error
  std::optional<int> status;
};
// Runs argv to its end, capturing standard output and standard error apart. Both pipes are
// drained together, so a child that fills one while we wait on the other cannot stall.
// opts.out, opts.err and their descriptors are set here.
captured_split run_capture_split(const std::vector<std::string>& argv, spawn_options opts = {});

// The full path of `name` on PATH (or name itself when it holds a "/" and is executable),
// nullopt when not found.
std::optional<std::string> which(const std::string& name);

// Whether /proc/<pid> exists.
bool proc_exists(pid_t pid);

}  // namespace outside
