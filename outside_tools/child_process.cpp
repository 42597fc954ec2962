#include "outside_tools/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "outside_tools/fd_io.h"
#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace outside {

namespace {

// What a descendant still holding the output open after the child's end may add: the pipe's
// content is read at once, so this only bounds the wait for bytes that nobody owes us.
constexpr auto kGraceAfterExit = std::chrono::milliseconds(500);
// How long an interrupted child may take to write out what it collected before it is killed.
constexpr auto kKillAfterStop = std::chrono::seconds(5);
// Bulk output: the pipe's size, and the wait for output to collect. A fast writer fills a
// few hundred KiB of the pipe in the wait, well short of what makes it block.
constexpr int kBulkPipeBytes = 1 << 20;
constexpr int kBulkWaitMs = 2;

int remaining_ms(std::chrono::steady_clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// RAII for the spawn attribute objects. Each setup call returns its error rather than setting
// errno; a refused one (a descriptor out of range, no memory for the action list) would start a
// child with the wrong streams, so it fails the start as the start itself would, naming the
// program with the system's error text.
struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  const std::string& program;
  explicit spawn_setup(const std::string& program_name) : program(program_name) {
    check(posix_spawn_file_actions_init(&actions));
    if (int rc = posix_spawnattr_init(&attr)) {
      posix_spawn_file_actions_destroy(&actions);
      throw sys_error(rc, program);
    }
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
  void check(int rc) const {
    if (rc != 0) throw sys_error(rc, program);
  }
};

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) overridden = true;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

child_process child_process::start(const std::vector<std::string>& argv, const spawn_options& opts) {
  if (argv.empty()) throw sys_error(EINVAL, "");
  spawn_setup s(argv[0]);
  pipe_pair out_pipe;
  bool want_pipe = opts.out == stream_mode::pipe;
  if (want_pipe) out_pipe = make_pipe();

  // Standard input.
  pipe_pair in_pipe;
  if (opts.input) {
    in_pipe = make_pipe();
    // Non-blocking: a text larger than the pipe fails (EAGAIN) instead of waiting for a
    // reader that is not started yet.
    ::fcntl(in_pipe.write_end.get(), F_SETFL, O_NONBLOCK);
    if (int err = try_write_all(in_pipe.write_end.get(), *opts.input))
      throw sys_error(err, "standard input of " + argv[0]);
    in_pipe.write_end.reset();
    s.check(posix_spawn_file_actions_adddup2(&s.actions, in_pipe.read_end.get(), 0));
  } else if (opts.in == stream_mode::null)
    s.check(posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
  else if (opts.in == stream_mode::fd)
    s.check(posix_spawn_file_actions_adddup2(&s.actions, opts.in_fd, 0));
  // Standard output.
  if (want_pipe)
    s.check(posix_spawn_file_actions_adddup2(&s.actions, out_pipe.write_end.get(), 1));
  else if (opts.out == stream_mode::null)
    s.check(posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0));
  else if (opts.out == stream_mode::fd)
    s.check(posix_spawn_file_actions_adddup2(&s.actions, opts.out_fd, 1));
  // Standard error.
  if (opts.err == stream_mode::merge)
    s.check(posix_spawn_file_actions_adddup2(&s.actions, 1, 2));
  else if (opts.err == stream_mode::null)
    s.check(posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0));
  else if (opts.err == stream_mode::fd)
    s.check(posix_spawn_file_actions_adddup2(&s.actions, opts.err_fd, 2));
  if (!opts.cwd.empty()) s.check(posix_spawn_file_actions_addchdir_np(&s.actions, opts.cwd.c_str()));

  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigemptyset(&empty);
  s.check(posix_spawnattr_setsigdefault(&s.attr, &defaults));
  s.check(posix_spawnattr_setsigmask(&s.attr, &empty));
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.new_process_group) {
    s.check(posix_spawnattr_setpgroup(&s.attr, 0));
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  s.check(posix_spawnattr_setflags(&s.attr, flags));

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> env = child_environment(opts.env);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = opts.search_path ? posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, cargv.data(), cenv.data())
                            : posix_spawn(&pid, argv[0].c_str(), &s.actions, &s.attr, cargv.data(), cenv.data());
  if (rc != 0) throw sys_error(rc, argv[0]);

  child_process child;
  child.pid_ = pid;
  child.stops_with_run_ = opts.stops_with_run;
  child.pidfd_.reset(pidfd_open(pid));  // fails only if the child is already gone
  if (want_pipe) {
    child.out_ = std::move(out_pipe.read_end);
    // A refusal (the system's or the user's pipe limit) leaves the pipe as it was, and the
    // output is then read as it comes: waiting on a small pipe would stall the writer.
    if (opts.bulk_output) child.bulk_ = ::fcntl(child.out_.get(), F_SETPIPE_SZ, kBulkPipeBytes) >= kBulkPipeBytes;
  }
  return child;
}

bool child_process::read_line(std::string& line) {
  std::string_view in_place;
  if (!next_line(in_place)) return false;
  if (!in_place.empty() && in_place.back() == '\n') in_place.remove_suffix(1);
  line.assign(in_place);
  return true;
}

bool child_process::next_line(std::string_view& line) {
  // Lines are taken from the front by moving an offset; the buffer is compacted only before
  // the next read, so a long dump costs one copy per byte instead of one per line.
  for (;;) {
    auto nl = buffer_.find('\n', consumed_);
    if (nl != std::string::npos) {
      line = std::string_view(buffer_).substr(consumed_, nl + 1 - consumed_);
      consumed_ = nl + 1;
      return true;
    }
    if (eof_ || !out_) {
      if (consumed_ >= buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
        return false;
      }
      // The last line, without a line end. It is kept apart, so that the buffer is empty
      // after it, as for every other way of reading.
      last_line_.assign(buffer_, consumed_);
      buffer_.clear();
      consumed_ = 0;
      line = last_line_;
      return true;
    }
    refill();
  }
}

void child_process::refill() {
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  char chunk[65536];
  ssize_t n = read_chunk(chunk, sizeof chunk);
  if (n <= 0) {
    eof_ = true;
    return;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
}

bool child_process::read_line(std::string& line, size_t longest, size_t& skipped) {
  // Once a line has outgrown the limit, what has been read of it is dropped and only its end
  // is looked for, so a line of any length costs no more memory than one that fits.
  bool dropping = false;
  for (;;) {
    auto nl = buffer_.find('\n', consumed_);
    if (nl != std::string::npos) {
      size_t start = consumed_;
      consumed_ = nl + 1;
      if (dropping || nl - start > longest) {
        dropping = false;
        ++skipped;
        continue;
      }
      line.assign(buffer_, start, nl - start);
      return true;
    }
    if (dropping || buffer_.size() - consumed_ > longest) {
      dropping = true;
      buffer_.clear();
      consumed_ = 0;
    }
    if (eof_ || !out_) {
      bool last = !dropping && consumed_ < buffer_.size();
      if (last) line.assign(buffer_, consumed_);
      if (dropping) ++skipped;
      buffer_.clear();
      consumed_ = 0;
      return last;
    }
    refill();
  }
}

bool child_process::read_available_lines(std::vector<std::string>& lines) {
  if (!eof_ && out_) {
    char chunk[65536];
    ssize_t n = read_some(out_.get(), chunk, sizeof chunk);
    if (n <= 0)
      eof_ = true;
    else
      buffer_.append(chunk, static_cast<size_t>(n));
  }
  size_t start = 0;
  for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.emplace_back(buffer_, start, nl - start);
  buffer_.erase(0, start);
  if (eof_ || !out_) {
    if (!buffer_.empty()) lines.push_back(std::move(buffer_));
    buffer_.clear();
    return false;
  }
  return true;
}

void child_process::read_rest(std::string* into) {
  while (out_ && !eof_) {
    char chunk[65536];
    ssize_t n = read_chunk(chunk, sizeof chunk);
    if (n <= 0) break;
    if (into) into->append(chunk, static_cast<size_t>(n));
  }
  eof_ = true;
}

int child_process::handle_stop() {
  using clock = std::chrono::steady_clock;
  if (!stop_seen_) {
    stop_seen_ = true;
    kill_at_ = clock::now() + kKillAfterStop;
    interrupt();
  }
  if (killed_) return -1;
  if (clock::now() >= kill_at_) {
    killed_ = true;
    send_signal(SIGKILL);
    return -1;
  }
  return remaining_ms(kill_at_);
}

void child_process::let_output_collect() const {
  if (exit_seen_ || stop_seen_ || (stops_with_run_ && stop_signal() != 0)) return;
  pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {stops_with_run_ ? stop_fd() : -1, POLLIN, 0}};
  ::poll(fds, 2, kBulkWaitMs);  // an interrupted wait only ends early
}

ssize_t child_process::read_chunk(char* chunk, size_t size) {
  using clock = std::chrono::steady_clock;
  if (bulk_ && last_short_) let_output_collect();
  for (;;) {
    int timeout = -1;
    if (stops_with_run_ && stop_signal() != 0 && !exit_seen_) timeout = handle_stop();
    if (exit_seen_) {
      if (clock::now() >= give_up_at_) return 0;
      timeout = remaining_ms(give_up_at_);
    }
    // The output first: bytes already written are read before the child's end is acted on.
    pollfd fds[3] = {{out_.get(), POLLIN, 0},
                     {exit_seen_ ? -1 : pidfd_.get(), POLLIN, 0},
                     {stops_with_run_ && !stop_seen_ ? stop_fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) throw sys_error(errno, "poll");
    if (n <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read_some(out_.get(), chunk, size);
      last_short_ = got < static_cast<ssize_t>(size);
      return got < 0 ? 0 : got;
    }
    if (fds[1].revents) {
      exit_seen_ = true;
      give_up_at_ = clock::now() + kGraceAfterExit;
    }
  }
}

std::string child_process::read_all() {
  std::string all = buffer_.substr(std::min(consumed_, buffer_.size()));
  buffer_.clear();
  consumed_ = 0;
  read_rest(&all);
  return all;
}

void child_process::discard_output() {
  buffer_.clear();
  consumed_ = 0;
  read_rest(nullptr);
}

bool child_process::running() const {
  if (waited_ || pid_ <= 0) return false;
  if (!pidfd_) return false;
  pollfd p{pidfd_.get(), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

bool child_process::send_signal(int sig) const {
  if (waited_ || !pidfd_ || !proc_exists(pid_)) return false;
  return pidfd_send_signal(pidfd_.get(), sig) == 0;
}

bool child_process::signal_group(int sig) const {
  if (waited_ || pid_ <= 0) return false;
  return ::kill(-pid_, sig) == 0;
}

bool child_process::interrupt() const { return send_signal(SIGINT); }

std::optional<int> child_process::wait() {
  if (waited_) return status_;
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  int rc;
  if (pidfd_) {
    for (;;) {
      int timeout = -1;
      if (stops_with_run_ && stop_signal() != 0) timeout = handle_stop();
      pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {stops_with_run_ && !stop_seen_ ? stop_fd() : -1, POLLIN, 0}};
      int n = ::poll(p, 2, timeout);
      if (n > 0 && p[0].revents) break;
    }
    waited_ = true;
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
  } else {
    waited_ = true;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
  }
  if (rc < 0) return status_ = std::nullopt;  // reaped by the kernel: it has ended
  if (info.si_code == CLD_EXITED) return status_ = info.si_status;
  return status_ = 128 + info.si_status;
}

spawn_options inherit_all() {
  spawn_options o;
  o.out = stream_mode::inherit;
  o.err = stream_mode::inherit;
  return o;
}

std::optional<int> run_and_wait(const std::vector<std::string>& argv, const spawn_options& opts) {
  auto child = child_process::start(argv, opts);
  if (opts.out == stream_mode::pipe) child.read_all();
  return child.wait();
}

captured run_capture(const std::vector<std::string>& argv, spawn_options opts) {
  opts.out = stream_mode::pipe;
  auto child = child_process::start(argv, opts);
  captured c;
  c.output = child.read_all();
  c.status = child.wait();
  return c;
}

captured_split run_capture_split(const std::vector<std::string>& argv, spawn_options opts) {
  pipe_pair out_pipe = make_pipe();
  pipe_pair err_pipe = make_pipe();
  opts.out = stream_mode::fd;
  opts.out_fd = out_pipe.write_end.get();
  opts.err = stream_mode::fd;
  opts.err_fd = err_pipe.write_end.get();
  auto child = child_process::start(argv, opts);
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  captured_split c;
  pollfd fds[2] = {{out_pipe.read_end.get(), POLLIN, 0}, {err_pipe.read_end.get(), POLLIN, 0}};
  std::string* sinks[2] = {&c.output, &c.error};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno, "poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      ssize_t n = read_some(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
        continue;
      }
      sinks[i]->append(chunk, static_cast<size_t>(n));
    }
  }
  c.status = child.wait();
  return c;
}

std::optional<std::string> which(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

void child_process::await_exit() const {
  if (pid_ <= 0) return;
  if (!pidfd_) {
    // Without a pidfd: wait without reaping (ECHILD once the kernel has reaped it).
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return;
  }
  for (;;) {
    pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {stops_with_run_ ? stop_fd() : -1, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n > 0) return;
  }
}

bool child_process::await_exit_until(std::chrono::steady_clock::time_point deadline) const {
  if (pid_ <= 0 || !pidfd_) return !running();
  for (;;) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
  }
}

bool proc_exists(pid_t pid) {
  if (pid <= 0) return false;
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

}  // namespace outside
