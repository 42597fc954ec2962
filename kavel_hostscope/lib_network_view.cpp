// The full-screen view of the network report and the interrupt that ends it.
#include "kavel_hostscope/lib_network.h"
#include "outside_tools/signals.h"

#include <curses.h>
#include <term.h>  // after our own headers: it defines a macro for every capability name
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>

#include "outside_tools/terminal_state.h"
#include "support/orderly_exit.h"

namespace {

std::string* capture_sink = nullptr;

int capture_byte(int c) {
  capture_sink->push_back(static_cast<char>(c));
  return c;
}

// The bytes that take the terminal out of what the view switched on: attributes off, cursor
// shown, keypad transmit mode off, alternate screen left. Rendered once through the terminal
// description (padding included) so that the interrupt handler only has to write() them.
std::string leave_sequence() {
  std::string bytes;
  capture_sink = &bytes;
  for (const char* cap : {"sgr0", "cnorm", "rmkx", "rmcup"}) {
    char* s = tigetstr(cap);
    if (s != nullptr && s != reinterpret_cast<char*>(-1)) tputs(s, 1, capture_byte);
  }
  capture_sink = nullptr;
  return bytes;
}

int terminal_fd() {
  if (::isatty(STDOUT_FILENO)) return STDOUT_FILENO;
  if (::isatty(STDIN_FILENO)) return STDIN_FILENO;
  return -1;
}

}  // namespace

void lib_network::curses_init() {
  // SIGINT waits until the restore is armed in full; a Ctrl+C meanwhile ends the program
  // right after, with the terminal put back.
  outside::sigint_block hold;
  outside::arm_terminal_restore(terminal_fd());

  // Report lines are UTF-8; the screen library measures and draws them in the locale's
  // character set, so the view works in UTF-8 whatever the environment says.
  const char* before = std::setlocale(LC_CTYPE, nullptr);
  locale_before_screen = before ? before : "C";
  std::setlocale(LC_CTYPE, "C.UTF-8");

  if (newterm(nullptr, stdout, stdin) == nullptr) {
    outside::disarm_terminal_restore();
    std::setlocale(LC_CTYPE, locale_before_screen.c_str());
    out.sink().console("ERROR: cannot start the screen view on this terminal; use -o to write the report to a file.\n");
    throw support::orderly_exit{support::status_failed};
  }
  screen_active = true;
  outside::set_terminal_leave_bytes(STDOUT_FILENO, leave_sequence());
  noecho();
  cbreak();
  keypad(stdscr, TRUE);
  // Row 0 holds the first line, the bottom row the keys; the report pages through the rows
  // between them.
  height = report_rows(LINES);
}

void lib_network::leave_screen() {
  if (!screen_active) return;
  outside::sigint_block hold;
  endwin();
  delscreen(set_term(nullptr));
  screen_active = false;
  outside::disarm_terminal_restore();
  std::setlocale(LC_CTYPE, locale_before_screen.c_str());
}

void lib_network::display() {
  // erase() rather than clear(): a refresh every interval then sends only what changed, not a
  // whole new screen that would flicker.
  erase();
  int screen_rows = getmaxy(stdscr);
  int screen_columns = getmaxx(stdscr);
  // A line that fills the bottom row moves the cursor past the last cell, which curses
  // reports as an error although every character was drawn.
  auto draw = [&](int row, const std::string& line, bool bold) {
    if (bold) attron(A_BOLD);
    (void)mvaddstr(row, 0, fit_to_width(line, screen_columns).c_str());
    if (bold) attroff(A_BOLD);
  };
  draw(0, overview, true);
  size_t first = static_cast<size_t>(height) * static_cast<size_t>(page);
  size_t last = std::min(first + static_cast<size_t>(height), total_length);
  for (size_t i = first; i < last; ++i) {
    int row = 1 + static_cast<int>(i - first);
    if (row >= screen_rows - 1) break;  // the screen shrank since the height was read
    const std::string& line = total_array[i];
    draw(row, line, !line.empty() && line[0] != '\t');  // group titles stand out
  }
  if (screen_rows > 2) {
    attron(A_REVERSE);
    (void)mvaddstr(screen_rows - 1, 0, fit_to_width(key_line(page, pages), screen_columns).c_str());
    attroff(A_REVERSE);
  }
  refresh();
}

void lib_network::screen_view() {
  curses_init();
  // The terminal is given back on every way out, a failed refresh included.
  struct leave_guard {
    lib_network* self;
    ~leave_guard() { self->leave_screen(); }
  } guard{this};

  pages = page_count(total_length, height);
  display();
  using clock = std::chrono::steady_clock;
  const auto every = std::chrono::milliseconds(interval_milliseconds());
  auto due = clock::now() + every;
  int early_ends = 0;
  auto go_to = [&](int wanted) {
    wanted = std::max(0, std::min(wanted, pages - 1));
    if (wanted == page) return;
    page = wanted;
    display();
  };
  for (;;) {
    // The key wait ends at the next read, so the view refreshes itself without a key.
    auto asked_at = clock::now();
    auto left = std::max<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(due - asked_at).count(), 0);
    timeout(static_cast<int>(left));
    errno = 0;
    int key = getch();
    if (key != ERR) early_ends = 0;
    switch (key) {
      case KEY_DOWN:
      case KEY_NPAGE:
      case ' ':
      case 'j':
        // The page number only grows up to the last page; one left past it by a shorter
        // report stays until the user moves back.
        if (page < pages - 1) go_to(page + 1);
        break;
      case KEY_UP:
      case KEY_PPAGE:
      case 'k':
        if (page > 0) {
          --page;
          display();
        }
        break;
      case KEY_HOME:
      case 'g':
        go_to(0);
        break;
      case KEY_END:
      case 'G':
        go_to(pages - 1);
        break;
      case KEY_RIGHT:
        collect_data();
        display();
        due = clock::now() + every;
        break;
      case 'q':
        return;
      case KEY_RESIZE: {
        // The pages are counted anew for the new height, so that every row stays reachable,
        // and the view goes on from the page that holds the row it showed at the top.
        std::size_t top = static_cast<std::size_t>(height) * static_cast<std::size_t>(page);
        height = report_rows(getmaxy(stdscr));
        pages = page_count(total_length, height);
        page = page_of_row(top, height, pages);
        display();
        break;
      }
      case ERR:
        if (clock::now() + std::chrono::milliseconds(5) >= due) {
          early_ends = 0;
          collect_data();
          display();
          // A collection slower than the interval moves the schedule on rather than piling up.
          due += every;
          if (due <= clock::now()) due = clock::now() + every;
          break;
        }
        // Interrupted and short waits are taken up again. A wait that ends at once, again and
        // again, means the input is gone for good, and waiting on would spin.
        if (errno == EINTR) break;
        if (left >= 5 && clock::now() - asked_at < std::chrono::milliseconds(1)) {
          if (++early_ends >= 3) return;
        }
        break;
      default:
        break;
    }
  }
}

void lib_network::signal_handler(int, siginfo_t*, void*) {
  outside::restore_terminal();
  ::_exit(1);
}

void lib_network::stop_handler(int signum, siginfo_t*, void*) {
  outside::restore_terminal();
  outside::die_of(signum);
}
