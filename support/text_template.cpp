#include "support/text_template.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace support {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The last place in [from, to) where lit starts and ends by `to`, or npos. What follows a
// task name in a line is short, so the walk back is a few bytes, each step found by memrchr.
size_t last_at(std::string_view text, const std::string& lit, size_t from, size_t to) {
  if (to < from + lit.size()) return std::string_view::npos;
  if (lit.empty()) return to;
  const char* base = text.data();
  size_t end = to - lit.size() + 1;  // candidates start below end
  while (end > from) {
    const void* hit = ::memrchr(base + from, lit[0], end - from);
    if (!hit) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    if (std::memcmp(base + at, lit.data(), lit.size()) == 0) return at;
    end = at;
  }
  return std::string_view::npos;
}

}  // namespace

text_template::text_template(std::string_view pattern) {
  size_t start = 0;
  for (;;) {
    size_t shortest = pattern.find("{}", start);
    size_t longest = pattern.find("{*}", start);
    size_t brace = std::min(shortest, longest);
    if (brace == std::string_view::npos) {
      literals_.emplace_back(pattern.substr(start));
      break;
    }
    literals_.emplace_back(pattern.substr(start, brace - start));
    bool takes_longest = brace == longest;
    longest_.push_back(takes_longest);
    start = brace + (takes_longest ? 3 : 2);
  }
}

// The first way backtracking tries: each value up to the nearest place where the literal
// after it stands, or for a "{*}" the farthest one before the end. When that covers the text
// it is the answer backtracking gives (its first leaf is a success), so the table below is
// built only for the lines where it does not, such as a task name that holds a literal of the
// template.
bool text_template::match_nearest(std::string_view text, size_t end, std::span<std::string_view> out) const {
  const size_t k = placeholders();
  size_t pos = literals_.front().size();
  for (size_t i = 0; i + 1 < k; ++i) {
    const std::string& lit = literals_[i + 1];
    // A value holds at least one character.
    // For a "{*}" the literal ends a character before the end at the latest: a value follows.
    size_t at = !longest_[i] ? text.find(lit, pos + 1)
                : end > 0    ? last_at(text, lit, pos + 1, end - 1)
                             : std::string_view::npos;
    if (at == std::string_view::npos || at >= end) return false;
    out[i] = text.substr(pos, at - pos);
    pos = at + lit.size();
  }
  if (pos >= end) return false;
  out[k - 1] = text.substr(pos, end - pos);
  return true;
}

// Trying the extents of each value in turn and backtracking on failure costs time exponential
// in the number of places where a literal recurs, and a trace line is text that any user can
// fill with such literals (a task name is free text). Instead, one pass from the right per
// placeholder records, for every position, the nearest place where the value starting before
// it may end so that everything after it can still match. The walk from the left then takes,
// for each value, the shortest extent that keeps the rest matchable: the same choice that
// shortest-first backtracking arrives at, in time linear in the text's length.
bool text_template::match(std::string_view text, std::span<std::string_view> out) const {
  const size_t k = placeholders();
  if (out.size() < k) return false;
  const std::string& head = literals_.front();
  if (text.substr(0, head.size()) != head) return false;
  if (k == 0) return text.size() == head.size();
  const std::string& tail = literals_.back();
  // Every value holds at least one character.
  if (text.size() < head.size() + tail.size() + k) return false;
  if (text.substr(text.size() - tail.size()) != tail) return false;
  if (text.size() >= kNone) return false;

  const size_t n = text.size();
  const size_t end = n - tail.size();  // where the last value ends
  if (match_nearest(text, end, out)) return true;
  // ends[i][p]: the smallest position e >= p at which value i may end (literals_[i + 1]
  // stands at e and the values after it can still be placed), or kNone; for i < k - 1.
  thread_local std::vector<uint32_t> table;
  const size_t width = n + 2;
  table.assign((k - 1) * width, kNone);
  auto ends = [&](size_t i) { return table.data() + i * width; };
  // True when value i can start at q and the rest of the template can cover the rest of the text.
  auto can_start = [&](size_t i, size_t q) -> bool {
    if (i == k - 1) return q < end;
    return q + 1 <= n && ends(i)[q + 1] != kNone;
  };
  for (size_t i = k - 1; i-- > 0;) {
    const std::string& lit = literals_[i + 1];
    uint32_t* row = ends(i);
    for (size_t e = n + 1; e-- > 0;) {
      bool good = e + lit.size() <= n &&
                  (lit.empty() || (text[e] == lit[0] && std::memcmp(text.data() + e, lit.data(), lit.size()) == 0)) &&
                  can_start(i + 1, e + lit.size());
      row[e] = good ? static_cast<uint32_t>(e) : row[e + 1];
    }
  }

  size_t pos = head.size();
  for (size_t i = 0; i + 1 < k; ++i) {
    uint32_t at = ends(i)[pos + 1];
    if (at == kNone) return false;
    // The farthest end that still lets the rest match: the last position of the row that is
    // its own nearest.
    if (longest_[i])
      for (size_t e = n + 1; e-- > pos + 1;)
        if (ends(i)[e] == e) {
          at = static_cast<uint32_t>(e);
          break;
        }
    out[i] = text.substr(pos, at - pos);
    pos = at + literals_[i + 1].size();
  }
  if (pos >= end) return false;
  out[k - 1] = text.substr(pos, end - pos);
  return true;
}

}  // namespace support
