// Small text helpers shared by both programs and the stand-in tools: cutting text into items
// or fields, joining items (as a shell command line too), trimming blanks, folding a text into
// one line.
//
// The splitters return views into the text they were given: the text must outlive them.
// They allocate only the vector, so they suit the per-line paths of the parsers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Character sets for split_blanks and trim.
inline constexpr std::string_view blanks = " \t";
// What the C locale counts as white space: blanks, line ends, vertical tab, form feed.
inline constexpr std::string_view white_space = " \t\n\v\f\r";
// trim's default: blanks and line ends.
inline constexpr std::string_view blanks_and_line_ends = " \t\r\n";

// The items of `text` cut at every `sep`. Every item is kept, empty ones too: n separators
// give n + 1 items, so empty text is one empty item and ",a,,b," is "", "a", "", "b", "".
std::vector<std::string_view> split(std::string_view text, char sep);

// Unlimited cuts for split_blanks.
inline constexpr size_t every_cut = static_cast<size_t>(-1);

// The fields of `text` separated by runs of the characters of `set`; blanks at either end
// are ignored and no field is empty (text of blanks only has none). After `max_cuts` cuts
// the last field is the rest of the text from its first non-blank on, blanks within it and
// after it kept.
std::vector<std::string_view> split_blanks(std::string_view text, std::string_view set = blanks,
                                           size_t max_cuts = every_cut);

// `text` without the characters of `set` at its start and end; empty when it holds nothing
// else.
std::string_view trim(std::string_view text, std::string_view set = blanks_and_line_ends);

// The items with `sep` between each two; no items give empty text.
template <typename Range>
std::string join(const Range& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(sep);
    out.append(std::string_view(item));
    first = false;
  }
  return out;
}

// `text` with every line break (CR or LF) turned into a blank, final ones too: one line of
// the same length.
std::string line_breaks_to_blanks(std::string text);
// An error text as one line: its final line breaks are dropped, the others become blanks.
std::string one_line(std::string_view text);

// A header or label as a machine-readable name: ASCII letters lower-cased, "%" spelt
// "percent", every other run of characters that are no letters or digits one "_", none at
// either end ("cpu-freq(GHz)" is "cpu_freq_ghz", "miss-ratio(%)" "miss_ratio_percent").
std::string snake_case(std::string_view text);

// A command line as a shell user would type it to run the same words: words joined by blanks,
// each word that holds anything beyond letters, digits and "%+,-./:=@_" (or is empty) in single
// quotes, a quote inside spelt '\''. `sleep 30` as one word is 'sleep 30'. A word with a control
// character or broken UTF-8 is spelt in the $'...' form instead, \n, \t, \r or \xHH for each
// such byte, so that what is shown is printable and names the same bytes.
std::string shell_command_line(const std::vector<std::string>& words);

// Owned copies of views, for callers that keep the items past the text.
std::vector<std::string> to_strings(const std::vector<std::string_view>& views);

// The words of `text` (runs of blanks and line ends separate them) laid out in lines of at
// most `width` characters, a word longer than that alone on its line. Empty text gives one
// empty line.
std::vector<std::string> fold_words(std::string_view text, size_t width);

}  // namespace support
