#include "kavel_pmustat/console.h"

#include <iostream>
#include <string>

namespace pmustat {

void say(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::cout << whole << std::flush;
}

}  // namespace pmustat
