/*
 * Sends each piece on unchanged: report() prefers the output file when one is set, console()
 * ignores it.
 */
#include "outside_tools/report_sink.h"

#include "outside_tools/signals.h"

namespace outside {

void report_sink::report(std::string_view piece) const {
  if (file_)
    file_->write(piece);
  else
    write_console(*console_, piece);
}

void report_sink::console(std::string_view piece) const { write_console(*console_, piece); }

}  // namespace outside
