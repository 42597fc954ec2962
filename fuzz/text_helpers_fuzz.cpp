// Number, duration and template helpers: round trips and agreement with a plain reference.
#include <cmath>
#include <optional>
#include <span>

#include "fuzz/fuzz_input.h"
#include "support/number_format.h"
#include "support/text_template.h"
#include "support/utf8.h"
#include "tests/harness/template_reference.h"

namespace {

void check_template(std::string_view pattern, std::string_view text) {
  if (pattern.size() > 24 || text.size() > 48) return;
  // The reference tries every split of the text among the placeholders: beyond a few of them
  // that is too many to try within the fuzzer's time limit.
  const size_t k = template_reference::literals(pattern).size() - 1;
  if (k > 4) return;
  support::text_template t(pattern);
  std::vector<std::string_view> got(k + 1);
  bool matched = t.match(text, std::span<std::string_view>(got.data(), got.size()));
  auto want = template_reference::match(pattern, text);
  FUZZ_CHECK(matched == want.has_value());
  for (size_t i = 0; matched && i < k; ++i) FUZZ_CHECK(got[i] == (*want)[i]);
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
  // An excerpt is the start of what shown_text shows, whole when that fits.
  for (size_t limit : {size_t{0}, size_t{7}, support::excerpt_limit}) {
    std::string excerpt = support::shown_excerpt(in, limit);
    FUZZ_CHECK(support::valid_utf8(excerpt));
    if (shown.size() <= limit) {
      FUZZ_CHECK(excerpt == shown);
    } else {
      std::string said = "\u2026 (" + std::to_string(in.size()) + " bytes)";
      FUZZ_CHECK(excerpt.size() >= said.size() && excerpt.ends_with(said));
      std::string_view start = std::string_view(excerpt).substr(0, excerpt.size() - said.size());
      FUZZ_CHECK(start.size() <= limit && shown.starts_with(start));
    }
  }

  // "pattern\ntext": the template against a text.
  size_t cut = in.find('\n');
  if (cut != std::string_view::npos) check_template(in.substr(0, cut), in.substr(cut + 1));
  return 0;
}
