// Reading, writing and waiting on descriptors: pipes, files and the console. The loops that
// retry after EINTR and short writes live here and nowhere else, and so does the translation
// of their failures; callers decide only what a failure means to them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "outside_tools/unique_fd.h"

namespace outside {

// A close-on-exec pipe. Throws sys_error.
struct pipe_pair {
  unique_fd read_end, write_end;
};
pipe_pair make_pipe();

// One read of at most `size` bytes, repeated when a signal interrupts it: the bytes read (> 0),
// 0 at end of stream, or -errno when the read failed (never -EINTR; -EAGAIN for a non-blocking
// descriptor with nothing to read). Async-signal-safe.
ssize_t read_some(int fd, void* buffer, std::size_t size) noexcept;

// Writes all of data, going on after short writes and EINTR: 0 once everything is written,
// otherwise the errno of the write that failed (what was written before it stays written).
// Async-signal-safe, so a handler may use it; a write that takes nothing also ends it (EIO)
// rather than spin.
int try_write_all(int fd, std::string_view data) noexcept;

// As try_write_all, for a descriptor that may be non-blocking (a FIFO or a device opened with
// O_NONBLOCK): when it has no room, waits until it has, or until stop_fd turns readable, which
// ends the write with ECANCELED. A stop can thus always end a write to a reader that stalls.
int try_write_all_unless(int fd, std::string_view data, int stop_fd) noexcept;

// Writes all of data; false when the reader has gone (EPIPE, with SIGPIPE ignored through
// sigpipe_ignored). Other failures throw sys_error.
bool write_all(int fd, std::string_view data);

// Blocks until one of the descriptors is readable or has hung up (negative ones are
// skipped), or until timeout_ms passes (-1: no limit). Returns one flag per descriptor.
// A signal arriving meanwhile does not end the wait early unless it is one of a signal_pipe.
std::vector<bool> wait_readable(const std::vector<int>& fds, int timeout_ms = -1);

}  // namespace outside
