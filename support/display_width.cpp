#include "support/display_width.h"

#include <locale.h>
#include <wchar.h>

namespace support {

namespace {

// The width table of the C library is that of its UTF-8 locale. The program itself runs in
// the "C" locale (its LANG is emptied), so the table is consulted through a locale object of
// its own, set for the calling thread only for the lookup.
locale_t utf8_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

int columns_of(char32_t cp) {
  locale_t loc = utf8_locale();
  if (!loc) return 1;  // no UTF-8 table on this host: one column is the best guess
  locale_t before = ::uselocale(loc);
  int w = ::wcwidth(static_cast<wchar_t>(cp));
  ::uselocale(before);
  return w;
}

}  // namespace

glyph glyph_at(std::string_view text, size_t pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    if (b == 0) return {1, 0, true};
    if (b < 0x20 || b == 0x7f) return {1, 1, false};
    return {1, 1, true};
  }
  size_t len;
  char32_t cp;
  // The second byte's range excludes overlong forms and surrogates and caps the code point.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, 1, false};
  }
  if (pos + len > text.size()) return {1, 1, false};
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[pos + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {1, 1, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  int w = columns_of(cp);
  if (w < 0) return {len, 1, false};
  return {len, w, true};
}

size_t display_width(std::string_view text) {
  size_t columns = 0;
  size_t i = 0;
  // Plain ASCII, by far the most common text, is one column a byte.
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80 || b == 0) {
      glyph g = glyph_at(text, i);
      columns += static_cast<size_t>(g.columns);
      i += g.bytes;
    } else {
      ++columns;
      ++i;
    }
  }
  return columns;
}

}  // namespace support
