#include "kavel_pmustat/console.h"

#include <string>

#include "outside_tools/report_sink.h"
#include "support/orderly_exit.h"

namespace pmustat {

void say(std::string_view line) {
  support::note_if_error(line);
  std::string whole(line);
  whole += '\n';
  outside::report_sink().console(whole);
}

void refuse(std::string_view line) {
  say(line);
  throw support::orderly_exit{support::status_failed, std::string(line)};
}

void refuse_usage(std::string_view line) {
  say(line);
  throw support::orderly_exit{support::status_usage, std::string(line)};
}

}  // namespace pmustat
