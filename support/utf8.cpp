#include "support/utf8.h"

#include <simdjson.h>

#include <algorithm>

namespace support {

namespace {

// The length of the well-formed sequence at text[i]; otherwise 0, with `bad` set to the length
// of its maximal invalid part (at least 1): the lead byte and the continuation bytes that were
// still acceptable before the sequence broke off.
size_t sequence_at(std::string_view text, size_t i, size_t& bad) {
  const size_t n = text.size();
  auto b = static_cast<unsigned char>(text[i]);
  bad = 1;
  if (b < 0x80) return 1;
  size_t len;
  // The second byte's allowed range excludes overlongs and surrogates and caps the code point.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= n) return 0;
  auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    bad = k;
    if (i + k >= n) return 0;
    auto c = static_cast<unsigned char>(text[i + k]);
    if (c < 0x80 || c > 0xBF) return 0;
  }
  return len;
}

}  // namespace

// Well-formed text, the usual case, is checked at the vector unit's speed; only broken text
// is walked sequence by sequence.
bool valid_utf8(std::string_view text) { return simdjson::validate_utf8(text); }

std::optional<size_t> utf8_fault(std::string_view text) {
  if (valid_utf8(text)) return std::nullopt;
  size_t bad = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = sequence_at(text, i, bad);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t bad = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = sequence_at(text, i, bad);
    if (len != 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string shown_text(std::string_view text) {
  std::string repaired;
  if (!valid_utf8(text)) {
    repaired = lossy_utf8(text);
    text = repaired;
  }
  static constexpr char hex[] = "0123456789abcdef";
  auto needs_escape = [&](size_t i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return 1;
    // C1 controls are U+0080..U+009F, in UTF-8 the lead 0xC2 and a second byte 0x80..0x9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return 2;
    return 0;
  };
  size_t first = 0;
  while (first < text.size() && needs_escape(first) == 0) ++first;
  if (first == text.size()) return repaired.empty() ? std::string(text) : repaired;

  std::string out(text.substr(0, first));
  for (size_t i = first; i < text.size();) {
    int len = needs_escape(i);
    if (len == 0) {
      out.push_back(text[i++]);
      continue;
    }
    auto code = len == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i + 1]);
    i += static_cast<size_t>(len);
    switch (code) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\x";
        out.push_back(hex[code >> 4]);
        out.push_back(hex[code & 0xF]);
    }
  }
  return out;
}

std::string shown_excerpt(std::string_view text, size_t limit) {
  // No byte shows shorter than it came (a control grows to an escape, a broken part of up to
  // three bytes becomes the three of U+FFFD), so one byte past the limit is all of the start
  // that can be shown. A character cut off there shows as broken, but past the limit, where
  // the cut below removes it.
  std::string shown = shown_text(text.substr(0, std::min(text.size(), limit + 1)));
  if (text.size() <= limit && shown.size() <= limit) return shown;
  size_t cut = std::min(limit, shown.size());
  // Back to the start of a character (shown text is well-formed UTF-8), then before an escape
  // the cut would split: a backslash and one letter, or "\x" and two hex digits.
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
  size_t slash = cut == 0 ? std::string::npos : shown.rfind('\\', cut - 1);
  if (slash != std::string::npos && cut - slash < 4) {
    size_t escape = slash + 1 < shown.size() && shown[slash + 1] == 'x' ? 4 : 2;
    if (slash + escape > cut) cut = slash;
  }
  shown.resize(cut);
  shown += "\u2026 (" + std::to_string(text.size()) + " bytes)";
  return shown;
}

}  // namespace support
