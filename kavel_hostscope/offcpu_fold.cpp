/*
 * Builds one text line per stack, root first, and sums the times of equal lines in a map whose
 * order is also the output order. append_frame puts a semicolon before each name, so fold can add
 * names in sequence without caring which is first.
 */
#include "kavel_hostscope/offcpu_fold.h"

#include <map>

namespace {

void append_frame(std::string& line, const std::string& name) {
  line.push_back(';');
  if (name.empty()) {
    line += "[unknown]";
    return;
  }
  for (char c : name) {
    if (c == ';')
      line.push_back(':');
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      line.push_back('?');
    else
      line.push_back(c);
  }
}

bool tracing_frame(const std::string& name) {
  for (const char* prefix : {"bpf_prog_", "bpf_trace_run", "__traceiter_", "__bpf_trace_"})
    if (name.starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::string offcpu_fold::fold(const std::vector<stack>& stacks) {
  std::map<std::string, std::uint64_t> ns_of;
  for (const auto& s : stacks) {
    std::string line;
    append_frame(line, s.comm);
    for (auto f = s.user_frames.rbegin(); f != s.user_frames.rend(); ++f) append_frame(line, *f);
    auto innermost = s.kernel_frames.begin();
    while (innermost != s.kernel_frames.end() && tracing_frame(*innermost)) ++innermost;
    // A reverse iterator's base() is one past its element, so the walk ends after writing the
    // frame at innermost; if tracing frames fill the list, nothing is written.
    for (auto f = s.kernel_frames.rbegin(); f.base() != innermost; ++f) append_frame(line, *f);
    // substr(1) drops the semicolon that append_frame put before the root.
    ns_of[line.substr(1)] += s.ns;
  }
  std::string out;
  for (const auto& [line, ns] : ns_of) {
    std::uint64_t ms = ns / 1000000;
    if (ms == 0) continue;
    out += line;
    out.push_back(' ');
    out += std::to_string(ms);
    out.push_back('\n');
  }
  return out;
}
