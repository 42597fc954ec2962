// Console lines of kavel_pmustat. Every message is a whole line written at once and flushed,
// so that it stands in order with what the outside tools write to the same terminal.
#pragma once

#include <string>
#include <string_view>

#include "support/strings.h"

namespace pmustat {

void say(std::string_view line);
// Says an error line that the run goes on past; the run still ends with the failure status.
void say_error(std::string_view line);
// Says the line, then ends the run in order with the failure status: the refusal of a run that
// cannot go on.
[[noreturn]] void refuse(std::string_view line);
// The same for a command line that asks for what cannot be (options that make no sense
// together): the status of bad usage.
[[noreturn]] void refuse_usage(std::string_view line);
// The refusal of a value an option cannot take, in the form both programs use:
// "ERROR: Invalid Input. (<option>: "<value>" <why>)", the value shown as outside text is
// (support::shown_excerpt).
[[noreturn]] void refuse_value(std::string_view option, std::string_view value, std::string_view why);
// A whole number from `low` to `high` typed for `option`; anything else is refused as above.
long long whole_between(std::string_view option, std::string_view value, long long low, long long high);
// An error text as one line: its line breaks become blanks, final ones are dropped.
using support::one_line;

}  // namespace pmustat
