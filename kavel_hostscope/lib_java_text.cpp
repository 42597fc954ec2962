// The parsers of lib_java: pure functions from the text of jps and ps to values.
#include <string_view>

#include "kavel_hostscope/lib_java.h"

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t begin = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > begin) fields.push_back(line.substr(begin, i - begin));
  }
  return fields;
}

}  // namespace

std::vector<std::string> lib_java::jps_fields(const std::string& jps_output, size_t index) {
  std::vector<std::string> out;
  for (auto line : split_lines(jps_output)) {
    auto fields = split_fields(line);
    if (fields.empty()) continue;
    out.emplace_back(index < fields.size() ? fields[index] : std::string_view{});
  }
  return out;
}

bool lib_java::java_process_listed(const std::string& ps_output, pid_t self) {
  const std::string own = std::to_string(self);
  for (auto line : split_lines(ps_output)) {
    if (line.find("java") == std::string_view::npos) continue;
    if (line.find("grep") != std::string_view::npos) continue;
    if (line.find("kavel_hostscope") != std::string_view::npos) continue;
    auto fields = split_fields(line);
    if (fields.size() > 1 && fields[1] == own) continue;
    return true;
  }
  return false;
}
