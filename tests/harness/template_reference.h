// The meaning of a "{}" template match, written the slow and obvious way: the text must start
// with the first literal and end with the last, each value holds at least one character, and
// earlier values take the shortest text that lets the rest match, a "{*}" the longest
// (backtracking over every split). Exponential in the number of placeholders, so only for short texts; the unit tests
// and the fuzz target hold support::text_template to it.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_reference {

// The literals of a pattern around its placeholders: one more than there are placeholders.
// longest, when given, receives per placeholder whether it is a "{*}".
inline std::vector<std::string> literals(std::string_view pattern, std::vector<bool>* longest = nullptr) {
  std::vector<std::string> lits;
  for (size_t start = 0;;) {
    size_t brace = std::min(pattern.find("{}", start), pattern.find("{*}", start));
    lits.emplace_back(pattern.substr(start, brace == std::string_view::npos ? std::string_view::npos : brace - start));
    if (brace == std::string_view::npos) return lits;
    bool star = pattern.substr(brace, 3) == "{*}";
    if (longest) longest->push_back(star);
    start = brace + (star ? 3 : 2);
  }
}

inline bool match_from(const std::vector<std::string>& lits, const std::vector<bool>& longest, std::string_view text,
                       size_t pos, size_t index, std::vector<std::string_view>& out) {
  const std::string& next = lits[index + 1];
  if (index + 1 == lits.size() - 1) {
    if (text.size() < pos + 1 + next.size() || text.substr(text.size() - next.size()) != next) return false;
    out[index] = text.substr(pos, text.size() - next.size() - pos);
    return true;
  }
  std::vector<size_t> ends;
  for (size_t end = pos + 1; end + next.size() <= text.size(); ++end)
    if (text.substr(end, next.size()) == next) ends.push_back(end);
  if (longest[index]) std::reverse(ends.begin(), ends.end());
  for (size_t end : ends) {
    out[index] = text.substr(pos, end - pos);
    if (match_from(lits, longest, text, end + next.size(), index + 1, out)) return true;
  }
  return false;
}

// The values of the placeholders when `text` matches `pattern`; none when it does not.
inline std::optional<std::vector<std::string_view>> match(std::string_view pattern, std::string_view text) {
  std::vector<bool> longest;
  const auto lits = literals(pattern, &longest);
  const size_t k = lits.size() - 1;
  if (text.substr(0, lits[0].size()) != lits[0]) return std::nullopt;
  if (k == 0) {
    if (text.size() != lits[0].size()) return std::nullopt;
    return std::vector<std::string_view>{};
  }
  std::vector<std::string_view> values(k);
  if (!match_from(lits, longest, text, lits[0].size(), 0, values)) return std::nullopt;
  return values;
}

}  // namespace template_reference
