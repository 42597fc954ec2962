// Writing into the pipe of a child process (or any descriptor).
#pragma once

#include <string_view>

namespace outside {

// Writes all of data; false when the reader has gone (EPIPE, with SIGPIPE ignored through
// sigpipe_ignored). Other failures throw sys_error.
bool write_all(int fd, std::string_view data);

}  // namespace outside
