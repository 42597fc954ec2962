#include "kavel_pmustat/console.h"

#include <iostream>
#include <string>

#include "outside_tools/signals.h"

namespace pmustat {

void say(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  outside::write_console(std::cout, whole);
}

std::string one_line(std::string_view text) {
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace pmustat
