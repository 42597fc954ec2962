// Console lines of kavel_pmustat. Every message is a whole line written at once and flushed,
// so that it stands in order with what the outside tools write to the same terminal.
#pragma once

#include <string>
#include <string_view>

namespace pmustat {

void say(std::string_view line);
// An error text as one line: its line breaks become blanks, a final one is dropped.
std::string one_line(std::string_view text);

}  // namespace pmustat
