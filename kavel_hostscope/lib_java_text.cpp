// The parsers of lib_java: pure functions from the text of jps and ps to values.
#include <string_view>

#include "kavel_hostscope/lib_java.h"
#include "support/strings.h"

std::vector<std::string> lib_java::jps_fields(const std::string& jps_output, size_t index) {
  std::vector<std::string> out;
  for (auto line : support::split(jps_output, '\n')) {
    auto fields = support::split_blanks(line);
    if (fields.empty()) continue;
    // With index 1, "4321 app.jar" gives "app.jar" and a bare "4321" gives "", so such a line
    // still yields an entry.
    out.emplace_back(index < fields.size() ? fields[index] : std::string_view{});
  }
  return out;
}

bool lib_java::java_process_listed(const std::string& ps_output, pid_t self) {
  // Compared as text with the whole field, so own id 12 does not hide process 123.
  const std::string own = std::to_string(self);
  for (auto line : support::split(ps_output, '\n')) {
    if (line.find("java") == std::string_view::npos) continue;
    if (line.find("grep") != std::string_view::npos) continue;
    if (line.find("kavel_hostscope") != std::string_view::npos) continue;
    auto fields = support::split_blanks(line);
    // The size test keeps one-field lines from being read past their end.
    if (fields.size() > 1 && fields[1] == own) continue;
    return true;
  }
  return false;
}
