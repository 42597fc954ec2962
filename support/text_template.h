// A text template with "{}" placeholders, matched against a whole text.
//
// Each "{}" stands for one or more characters. The template must cover the whole text, and
// earlier placeholders take the shortest text that still lets the rest of the template match,
// so a value may hold blanks and a field the template does not name lands in the neighbouring
// value: "{}: a={} b={}" reads "ev: a=1 x=2 b=3" as "ev", "1 x=2", "3".
//
// A "{*}" takes the longest text instead that still lets the rest match: the place for a free
// text (a task name, which may hold " b=" itself) followed by fields that never hold the
// literal after it. "a={*} b={}" reads "a=x b=1 b=2" as "x b=1", "2". Values are chosen from
// the left, each given the choices before it.
//
// Matching takes time linear in the text's length (times the template's size), however
// often a literal recurs inside the values. Captures are views into the matched text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class text_template {
 public:
  explicit text_template(std::string_view pattern);

  size_t placeholders() const { return literals_.size() - 1; }

  // True when the whole text matches; then out[i] holds the text of placeholder i.
  // out must have room for placeholders() views.
  bool match(std::string_view text, std::span<std::string_view> out) const;

 private:
  // The values when each ends at the nearest place its literal follows; false when that does
  // not cover the text up to `end`, where the last literal starts.
  bool match_nearest(std::string_view text, size_t end, std::span<std::string_view> out) const;

  // literals_[0] before the first placeholder, literals_[i] after placeholder i-1.
  std::vector<std::string> literals_;
  // Per placeholder: whether it takes the longest text ("{*}") rather than the shortest.
  std::vector<unsigned char> longest_;
};

}  // namespace support
