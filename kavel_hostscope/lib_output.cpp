#include "kavel_hostscope/lib_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "outside_tools/signals.h"
#include "outside_tools/sys_error.h"
#include "support/orderly_exit.h"

void lib_output::Error(const std::string& text) const {
  std::cout << "ERROR: " << text << std::endl;
  throw support::orderly_exit{0};
}

void lib_output::signal_handler(int, siginfo_t*, void*) {
  static const char warning[] = "\nWARNING: Signal Catched! You have just type Ctrl+C!\n\n";
  int saved = errno;
  ssize_t ignored = ::write(STDOUT_FILENO, warning, sizeof warning - 1);
  (void)ignored;
  errno = saved;
}

void lib_output::install_signal_handler() { outside::install_handler(SIGINT, &lib_output::signal_handler); }

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

void lib_output::output_syscall_process(const std::optional<std::string>& text,
                                        const std::optional<std::string>& output_file) const {
  if (!text) return;
  std::string body = trim(*text);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    lines.push_back(body.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  size_t first = 0;
  while (first < lines.size() && lines[first].find("strace") != std::string::npos) ++first;
  if (first == lines.size()) return;
  std::string log;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) log += "\n";
    log += lines[i];
  }
  if (output_file) {
    std::ofstream out(*output_file, std::ios::app | std::ios::binary);
    if (!out) throw outside::sys_error(errno, *output_file);
    out << "Syscall Log=>\n" << log;
    return;
  }
  std::cout << "Syscall Log=>\n\n" << log << "\n" << std::flush;
}

void lib_output::output_target_process(const std::string& text) const {
  std::cout << "Command Output =>\n\n" << text << "\n" << std::flush;
}
