#include "kavel_pmustat/console.h"

#include <iostream>
#include <string>

#include "outside_tools/signals.h"
#include "support/orderly_exit.h"

namespace pmustat {

void say(std::string_view line) {
  support::note_if_error(line);
  std::string whole(line);
  whole += '\n';
  outside::write_console(std::cout, whole);
}

}  // namespace pmustat
