/*
 * Cuts text into fields, normalises it and quotes it, with no state kept between calls. split(),
 * split_blanks() and trim() return views into their argument, while the rest build new strings;
 * fold_words() gets its words from split_blanks(), and one_line() hands its shortened text to
 * line_breaks_to_blanks(). shell_command_line() picks one of three spellings for each word: bare,
 * in single quotes, or in the $'...' form.
 */
#include "support/strings.h"

#include <fmt/format.h>

#include "support/display_width.h"

namespace support {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> items;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    items.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return items;
    // May equal text.size() after a final separator; find() then gives npos and substr() an empty
    // view, which is the last item of "a,".
    start = at + 1;
  }
}

std::vector<std::string_view> split_blanks(std::string_view text, std::string_view set, size_t max_cuts) {
  std::vector<std::string_view> fields;
  size_t pos = text.find_first_not_of(set);
  while (pos != std::string_view::npos) {
    // Tested before the cut, so max_cuts 1 turns "a b c" into "a" and "b c", and 0 gives
    // everything from the first non-blank.
    if (fields.size() == max_cuts) {
      fields.push_back(text.substr(pos));
      break;
    }
    size_t end = text.find_first_of(set, pos);
    fields.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = text.find_first_not_of(set, end);
  }
  return fields;
}

std::string_view trim(std::string_view text, std::string_view set) {
  size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::string line_breaks_to_blanks(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return line_breaks_to_blanks(std::string(text));
}

std::vector<std::string> to_strings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<std::string> fold_words(std::string_view text, size_t width) {
  std::vector<std::string> lines(1);
  for (auto word : split_blanks(text, blanks_and_line_ends)) {
    std::string& line = lines.back();
    // The 1 is the joining blank: at width 7, "ab cd" (5) plus "efg" makes 9 and starts a new
    // line. An empty line takes a word of whatever length, which keeps an overlong first word from
    // leaving an empty line before it.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.emplace_back(word);
      // emplace_back may have moved the strings, so line must not be used after it.
      continue;
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  return lines;
}

std::string snake_case(std::string_view text) {
  std::string out;
  bool gap = false;
  auto add = [&](std::string_view word) {
    // The underscore is written only when a word follows, so none ends up at either end; "5%x"
    // becomes "5_percent_x".
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += word;
  };
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      add(std::string_view(&c, 1));
    } else if (c == '%') {
      gap = true;
      add("percent");
      gap = true;
    } else {
      gap = true;
    }
  }
  return out;
}

namespace {

// Whether every character of `word` shows as itself: no control character, no broken UTF-8.
bool printable(std::string_view word) {
  for (size_t i = 0; i < word.size();) {
    const glyph g = glyph_at(word, i);
    if (!g.printable) return false;
    i += g.bytes;
  }
  return true;
}

// `word` in the shell's $'...' form, which spells every byte: a control character or a byte of
// broken UTF-8 inside plain quotes would be typed back as something else.
std::string ansi_c_quoted(std::string_view word) {
  std::string out = "$'";
  for (size_t i = 0; i < word.size();) {
    const glyph g = glyph_at(word, i);
    if (g.printable) {
      // Inside $'...' a backslash starts an escape, so it needs one of its own, unlike in plain
      // single quotes.
      if (word[i] == '\\' || word[i] == '\'') out += '\\';
      out.append(word.substr(i, g.bytes));
    } else {
      for (char c : word.substr(i, g.bytes)) {
        if (c == '\n')
          out += "\\n";
        else if (c == '\t')
          out += "\\t";
        else if (c == '\r')
          out += "\\r";
        else
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      }
    }
    i += g.bytes;
  }
  return out + "'";
}

}  // namespace

std::string shell_command_line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    if (!printable(word)) {
      out += ansi_c_quoted(word);
      continue;
    }
    // An empty word fails this test and comes out as '', otherwise it would vanish from the
    // command line.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789%+,-./:=@_") == std::string::npos;
    if (plain) {
      out += word;
      continue;
    }
    out += '\'';
    // it's becomes 'it'\''s': close the quotes, add an escaped quote, open them again.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

}  // namespace support
