// Putting a terminal back the way the program found it, also from a signal handler.
//
// A full-screen view changes the terminal's modes (no echo, no line editing) and switches it
// to its alternate screen. A program that ends on a signal cannot run the screen library's own
// end, which is not async-signal-safe. So the view arms this module when it starts: the modes
// the terminal had before, and the bytes that leave the alternate screen and show the cursor
// again, are kept in static storage; restore_terminal() then puts them back with write() and
// tcsetattr() only, both of which are async-signal-safe.
//
// Arming and disarming are not async-signal-safe; callers keep the signal that restores blocked
// around them (sigint_block in signals.h), and install the handler that calls
// restore_terminal() through signals.h too.
#pragma once

#include <string_view>

namespace outside {

// Saves the current modes of `tty_fd` (when it is a terminal; -1: none) and arms the restore.
// Call it before the modes change. Replaces an earlier arming and its leave bytes.
void arm_terminal_restore(int tty_fd);
// Sets the bytes (cut to a few hundred) that restore_terminal() writes to `out_fd` before it
// sets the modes back.
void set_terminal_leave_bytes(int out_fd, std::string_view leave);
// Forgets the arming; restore_terminal() then does nothing.
void disarm_terminal_restore();
// Async-signal-safe. When armed: writes the leave bytes and sets the saved modes back.
// Keeps errno.
void restore_terminal() noexcept;

}  // namespace outside
