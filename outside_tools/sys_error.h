// The one place where errno becomes text. Every OS failure the programs report goes through
// sys_error, whose what() reads "[Errno <n>] <strerror>: '<subject>'" so that a message names
// both the cause and the file or program concerned. The subject is often a name someone else
// chose (a command word, a file name from a configuration): it is shown as support::shown_excerpt
// shows outside text, so that it cannot reach a terminal raw nor fill it.
#pragma once

#include <stdexcept>
#include <string>

namespace outside {

std::string errno_text(int err);

class sys_error : public std::runtime_error {
 public:
  sys_error(int err, const std::string& subject);
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace outside
