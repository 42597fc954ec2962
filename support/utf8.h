// Strict UTF-8 validation, as a decoder that refuses malformed input would apply it.
#pragma once

#include <string_view>

namespace support {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated sequences,
// no overlong forms, no UTF-16 surrogates (U+D800..U+DFFF) and nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace support
