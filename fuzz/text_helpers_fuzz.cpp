// Number, duration and template helpers: round trips and agreement with a plain reference.
#include <cmath>
#include <optional>
#include <span>

#include "fuzz/fuzz_input.h"
#include "support/number_format.h"
#include "support/text_template.h"
#include "support/utf8.h"

namespace {

// Shortest-first backtracking, the meaning of a template match; exponential, so only for
// short texts.
bool reference_match(const std::vector<std::string>& lits, std::string_view text, size_t pos, size_t index,
                     std::vector<std::string_view>& out) {
  const std::string& next = lits[index + 1];
  if (index + 1 == lits.size() - 1) {
    if (text.size() < pos + 1 + next.size() || text.substr(text.size() - next.size()) != next) return false;
    out[index] = text.substr(pos, text.size() - next.size() - pos);
    return true;
  }
  for (size_t end = pos + 1; end + next.size() <= text.size(); ++end) {
    if (text.substr(end, next.size()) != next) continue;
    out[index] = text.substr(pos, end - pos);
    if (reference_match(lits, text, end + next.size(), index + 1, out)) return true;
  }
  return false;
}

void check_template(std::string_view pattern, std::string_view text) {
  if (pattern.size() > 24 || text.size() > 48) return;
  support::text_template t(pattern);
  std::vector<std::string> lits;
  for (size_t start = 0;;) {
    size_t brace = pattern.find("{}", start);
    lits.emplace_back(pattern.substr(start, brace == std::string_view::npos ? std::string_view::npos : brace - start));
    if (brace == std::string_view::npos) break;
    start = brace + 2;
  }
  size_t k = lits.size() - 1;
  // The reference tries every split of the text among the placeholders: beyond a few of them
  // that is too many to try within the fuzzer's time limit.
  if (k > 4) return;
  std::vector<std::string_view> got(k + 1), want(k + 1);
  bool matched = t.match(text, std::span<std::string_view>(got.data(), got.size()));
  bool expected;
  if (text.substr(0, lits[0].size()) != lits[0]) {
    expected = false;
  } else if (k == 0) {
    expected = text.size() == lits[0].size();
  } else {
    expected = reference_match(lits, text, lits[0].size(), 0, want);
  }
  FUZZ_CHECK(matched == expected);
  for (size_t i = 0; matched && i < k; ++i) FUZZ_CHECK(got[i] == want[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz_input::text(data, size);

  if (auto v = support::parse_whole(in)) FUZZ_CHECK(support::parse_whole(std::to_string(*v)) == v);
  if (auto v = support::parse_whole_between_blanks(in)) FUZZ_CHECK(support::parse_whole(std::to_string(*v)) == v);
  if (auto v = support::parse_number(in); v && std::isfinite(*v)) {
    std::string shortest = support::shortest_repr(*v);
    auto back = support::parse_number(shortest);
    FUZZ_CHECK(back && *back == *v);
    (void)support::fixed2(*v);
  }

  std::string lossy = support::lossy_utf8(in);
  FUZZ_CHECK(support::valid_utf8(lossy));
  FUZZ_CHECK(support::valid_utf8(in) == (lossy == in));
  std::string shown = support::shown_text(in);
  FUZZ_CHECK(support::valid_utf8(shown));
  for (unsigned char b : shown) FUZZ_CHECK(b >= 0x20 && b != 0x7f);

  // "pattern\ntext": the template against a text.
  size_t cut = in.find('\n');
  if (cut != std::string_view::npos) check_template(in.substr(0, cut), in.substr(cut + 1));
  return 0;
}
