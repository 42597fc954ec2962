/*
 * Finds processes by reading the text files under /proc, and signals them through pidfds. The two
 * text parsers open no file: parent_of and await_handler read the text and hand it over, so a
 * process that has vanished shows up as a failed read. Nothing is kept between calls, so each
 * answer holds only for the moment it was read.
 */
#include "outside_tools/process_tree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "outside_tools/proc_files.h"
#include "outside_tools/sys_error.h"
#include "outside_tools/unique_fd.h"

namespace outside {

pid_t parent_in_stat(std::string_view stat_text) {
  // "<pid> (<comm>) <state> <ppid> ..."; comm may hold ") ", so the last ")" ends it.
  auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return -1;
  std::string rest(stat_text.substr(close + 1));
  char state = 0;
  int ppid = -1;
  // Both fields must convert. For "7 (a) b) S 1" the rest is " S 1", which gives state S and
  // parent 1.
  if (std::sscanf(rest.c_str(), " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

namespace {

pid_t parent_of(pid_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  return text ? parent_in_stat(*text) : -1;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) throw sys_error(errno, "/proc");
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not process ids: "self" converts to 0, and a name with trailing
    // letters leaves *end set.
    if (pid <= 0 || *end != '\0') continue;
    // A process that ended since it was listed gives -1 here and so matches no real parent id.
    if (parent_of(static_cast<pid_t>(pid)) == parent) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

bool signal_child_of(pid_t pid, pid_t parent, int sig) {
  unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return false;
  // The pidfd pins this very process: if it is still the child of `parent` now, the signal
  // below reaches it and no other.
  if (parent_of(pid) != parent) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

bool signal_existing(pid_t pid, int sig) {
  if (pid <= 0) return false;
  // Parentage is not checked here: the signal goes to whichever process holds the id when the
  // pidfd is opened.
  unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

std::optional<bool> catches_in_status(std::string_view status_text, int sig) {
  static constexpr std::string_view key = "\nSigCgt:";
  auto at = status_text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest(status_text.substr(at + key.size()));
  char* end = nullptr;
  errno = 0;
  unsigned long long mask = std::strtoull(rest.c_str(), &end, 16);
  // The range check also keeps the shift below within 0 to 63.
  if (end == rest.c_str() || errno != 0 || sig < 1 || sig > 64) return std::nullopt;
  // Signal n is bit n-1: a mask of 4002 (hex) has bits 1 and 14 set, so signals 2 and 15 are
  // caught.
  return ((mask >> (sig - 1)) & 1) != 0;
}

bool await_handler(pid_t pid, int sig, std::chrono::steady_clock::time_point deadline) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    auto text = read_file(path);
    if (!text) return true;  // gone
    // A zombie has given up its handlers along with everything else.
    if (text->find("\nState:\tZ") != std::string::npos) return true;
    if (catches_in_status(*text, sig).value_or(false)) return true;
    // Tested after the look at /proc, so even a deadline already past gets one real check.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace outside
