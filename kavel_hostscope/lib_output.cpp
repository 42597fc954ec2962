#include "kavel_hostscope/lib_output.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <span>
#include <vector>

#include "outside_tools/signals.h"
#include "support/orderly_exit.h"
#include "support/strings.h"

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

void lib_output::output_syscall_process(const std::optional<std::string>& text,
                                        outside::output_file* output_file) const {
  if (!text) return;
  auto lines = support::split(support::trim(*text, support::white_space), '\n');
  size_t first = 0;
  while (first < lines.size() && lines[first].find("strace") != std::string_view::npos) ++first;
  if (first == lines.size()) return;
  std::string log = support::join(std::span(lines).subspan(first), "\n");
  if (output_file) {
    output_file->write("Syscall Log=>\n" + log);
    return;
  }
  std::cout << "Syscall Log=>\n\n" << log << "\n" << std::flush;
}

void lib_output::output_target_process(const std::string& text) const {
  std::cout << "Command Output =>\n\n" << text << "\n" << std::flush;
}
