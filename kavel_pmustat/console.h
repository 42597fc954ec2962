// Console lines of kavel_pmustat. Every message is a whole line written at once and flushed,
// so that it stands in order with what the outside tools write to the same terminal.
#pragma once

#include <string>
#include <string_view>

#include "support/strings.h"

namespace pmustat {

void say(std::string_view line);
// An error text as one line: its line breaks become blanks, final ones are dropped.
using support::one_line;

}  // namespace pmustat
