/*
 * Holds libbpf's latest message in one string shared by the whole process, guarded by a mutex. A
 * load calls keep first; keep_message then stores what libbpf prints, and failure_reason takes it
 * out for the error text.
 */
#include "outside_tools/bpf_messages.h"

#include <bpf/libbpf.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <unistd.h>

#include "outside_tools/host_root.h"
#include "outside_tools/sys_error.h"

namespace outside::bpf_messages {

namespace {

std::mutex said_mutex;
std::string last_said;

int keep_message(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char text[512];
  int n = std::vsnprintf(text, sizeof text, format, args);
  // vsnprintf returns the length it wanted, not what fitted: for a 600-character message n is 600
  // but text holds 511, hence the minimum.
  std::string line(text, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  std::lock_guard<std::mutex> lock(said_mutex);
  if (!line.empty()) last_said = line;
  return 0;
}

std::string take_said() {
  std::lock_guard<std::mutex> lock(said_mutex);
  std::string s;
  // The swap empties the shared string, so a message is reported with one failure only.
  s.swap(last_said);
  return s;
}

}  // namespace

void keep() {
  libbpf_set_print(&keep_message);
  take_said();
}

std::string failure_reason(const std::string& what, int err) {
  std::string said = take_said();
  std::string reason = what + ": " + errno_text(err < 0 ? -err : err);
  if (err == -EPERM || err == EPERM) reason += " (no permission for bpf(), or the kernel is locked down)";
  if (!said.empty()) reason += "; libbpf: " + said;
  return reason;
}

std::optional<std::string> missing_btf() {
  if (::access(host_path("/sys/kernel/btf/vmlinux").c_str(), R_OK) == 0) return std::nullopt;
  return "the kernel has no BTF (/sys/kernel/btf/vmlinux: " + errno_text(errno) + ")";
}

}  // namespace outside::bpf_messages
