#include "outside_tools/terminal_state.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "outside_tools/fd_io.h"

namespace outside {

namespace {

// Read by a signal handler: plain static storage, published through `armed` last.
struct termios saved_modes;
bool modes_saved = false;
int saved_tty_fd = -1;
int leave_fd = -1;
char leave_bytes[512];
size_t leave_length = 0;
volatile sig_atomic_t armed = 0;

}  // namespace

void arm_terminal_restore(int tty_fd) {
  armed = 0;
  modes_saved = tty_fd >= 0 && ::tcgetattr(tty_fd, &saved_modes) == 0;
  saved_tty_fd = tty_fd;
  leave_fd = -1;
  leave_length = 0;
  armed = 1;
}

void set_terminal_leave_bytes(int out_fd, std::string_view leave) {
  sig_atomic_t was_armed = armed;
  armed = 0;
  leave_fd = out_fd;
  leave_length = std::min(leave.size(), sizeof leave_bytes);
  std::memcpy(leave_bytes, leave.data(), leave_length);
  armed = was_armed;
}

void disarm_terminal_restore() { armed = 0; }

void restore_terminal() noexcept {
  if (!armed) return;
  int saved_errno = errno;
  // A terminal that has gone away cannot be put back; nothing is left to do about it here.
  if (leave_fd >= 0) (void)try_write_all(leave_fd, std::string_view(leave_bytes, leave_length));
  if (modes_saved) ::tcsetattr(saved_tty_fd, TCSADRAIN, &saved_modes);
  errno = saved_errno;
}

}  // namespace outside
