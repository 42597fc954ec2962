#include "support/text_template.h"

namespace support {

text_template::text_template(std::string_view pattern) {
  size_t start = 0;
  for (;;) {
    size_t brace = pattern.find("{}", start);
    if (brace == std::string_view::npos) {
      literals_.emplace_back(pattern.substr(start));
      break;
    }
    literals_.emplace_back(pattern.substr(start, brace - start));
    start = brace + 2;
  }
}

bool text_template::match(std::string_view text, std::span<std::string_view> out) const {
  if (out.size() < placeholders()) return false;
  const std::string& head = literals_.front();
  if (text.substr(0, head.size()) != head) return false;
  if (placeholders() == 0) return text.size() == head.size();
  return match_from(text, head.size(), 0, out);
}

// Placeholder `index` starts at pos; literals_[index + 1] follows it.
bool text_template::match_from(std::string_view text, size_t pos, size_t index,
                               std::span<std::string_view> out) const {
  const std::string& next = literals_[index + 1];
  bool last = index + 1 == placeholders();
  if (last) {
    // The final literal must close the text, so the last value has exactly one extent.
    if (text.size() < pos + 1 + next.size()) return false;
    size_t end = text.size() - next.size();
    if (text.substr(end) != next) return false;
    out[index] = text.substr(pos, end - pos);
    return true;
  }
  if (next.empty()) {
    // Two placeholders side by side: the earlier one takes one character, then more.
    for (size_t end = pos + 1; end < text.size(); ++end) {
      out[index] = text.substr(pos, end - pos);
      if (match_from(text, end, index + 1, out)) return true;
    }
    return false;
  }
  for (size_t at = text.find(next, pos + 1); at != std::string_view::npos;
       at = text.find(next, at + 1)) {
    out[index] = text.substr(pos, at - pos);
    if (match_from(text, at + next.size(), index + 1, out)) return true;
  }
  return false;
}

}  // namespace support
