#include "outside_tools/report_sink.h"

#include <unistd.h>

#include <atomic>

#include "outside_tools/signals.h"

namespace outside {

namespace {
// Read by every thread that reports; changed only by the entry before any reader starts.
std::atomic<bool> console_is_errors{false};
}  // namespace

std::ostream& default_console() { return console_is_errors.load() ? std::cerr : std::cout; }

void console_to_standard_error() {
  std::cout.flush();
  console_is_errors.store(true);
}

int console_fd() { return console_is_errors.load() ? STDERR_FILENO : STDOUT_FILENO; }

void report_sink::report(std::string_view piece) const {
  if (file_)
    file_->write(piece);
  else
    write_console(console_stream(), piece);
}

void report_sink::report_whole(output_file file, std::string_view piece) const {
  with_file(&file).report(piece);
  file.commit();
}

void report_sink::report_whole(const std::string& path, std::string_view piece) const {
  report_whole(output_file::open(path, output_file::shape::whole), piece);
}

void report_sink::error(const support::orderly_exit& e) const {
  // Noted before the line is written: a console that cannot take it stops the run, and the
  // status must still tell the error.
  support::note_status(e.status);
  std::string line = e.reason;
  line += '\n';
  console(line);
}

void report_sink::console(std::string_view piece) const { write_console(console_stream(), piece); }

void report_sink::errors(std::string_view piece) const {
  std::cerr.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  std::cerr.flush();
}

}  // namespace outside
