// How many terminal columns UTF-8 text takes, the same whatever locale the program runs in:
// a wide character (CJK, most emoji) takes two, a combining mark none, anything else one.
#pragma once

#include <cstddef>
#include <string_view>

namespace support {

// One character of a text.
struct glyph {
  size_t bytes = 1;       // its length in the text, at least 1
  int columns = 1;        // columns it takes when shown
  bool printable = true;  // false for a control character and for a byte that starts no
                          // well-formed UTF-8 character; such a glyph counts one column
};

// The character that starts at text[pos] (pos < text.size()).
glyph glyph_at(std::string_view text, size_t pos);

// Columns of the whole text, glyph by glyph.
size_t display_width(std::string_view text);

}  // namespace support
