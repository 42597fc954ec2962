/*
 * Prints the program's messages through the run's report sink and turns refusals into exceptions.
 * A refusal is printed first, then thrown as support::orderly_exit carrying its status and the
 * same line. The value checks go through refuse, so a bad value ends with status_failed, not
 * status_usage.
 */
#include "kavel_pmustat/console.h"

#include <string>

#include "outside_tools/report_sink.h"
#include "support/number_format.h"
#include "support/orderly_exit.h"
#include "support/utf8.h"

namespace pmustat {

void say(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  outside::report_sink().console(whole);
}

void say_error(std::string_view line) { outside::report_sink().error({support::status_failed, std::string(line)}); }

void refuse(std::string_view line) {
  say(line);
  throw support::orderly_exit{support::status_failed, std::string(line)};
}

void refuse_usage(std::string_view line) {
  say(line);
  throw support::orderly_exit{support::status_usage, std::string(line)};
}

void refuse_value(std::string_view option, std::string_view value, std::string_view why) {
  refuse("ERROR: Invalid Input. (" + std::string(option) + ": \"" + support::shown_excerpt(value) + "\" " +
         std::string(why) + ")");
}

long long whole_between(std::string_view option, std::string_view value, long long low, long long high) {
  // The refusal does not return, so n holds a number when the range test reads it. Both ends are
  // accepted: for 1 to 8, 8 passes and 9 is refused.
  auto n = support::parse_whole(value);
  if (!n) refuse_value(option, value, "is not a whole number");
  if (*n < low || *n > high)
    refuse_value(option, value, "is not between " + std::to_string(low) + " and " + std::to_string(high));
  return *n;
}

}  // namespace pmustat
