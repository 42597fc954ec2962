// Strict UTF-8 validation, as a decoder that refuses malformed input would apply it, where
// such a decoder stops, and the lossy decoding of a decoder that replaces what it cannot read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated sequences,
// no overlong forms, no UTF-16 surrogates (U+D800..U+DFFF) and nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// Where `text` first breaks those rules: the position of the lead byte of the first malformed
// sequence, or of the first stray byte. nullopt for well-formed text.
std::optional<size_t> utf8_fault(std::string_view text);

// `text` with every malformed part replaced by U+FFFD, one per maximal invalid part (a lead
// byte with the continuation bytes that fitted it before the sequence broke off, or a stray
// byte); well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view text);

// A name from outside (a task, process, thread or interface name, chosen by whoever started
// it) made safe to show: broken UTF-8 repaired as lossy_utf8 does, then every control
// character (C0, DEL and the C1 range U+0080..U+009F) written as a visible escape, so that a
// name can neither move the cursor nor switch a terminal's mode. Tab, line feed and carriage
// return read "\t", "\n", "\r"; any other as "\x" and two lower-case hex digits of its code
// point ("\x1b", "\x7f", "\x9b"). A backslash in the name stays as it is. Text that needs none
// of this comes back unchanged.
std::string shown_text(std::string_view text);

// How much of a text from outside an error line shows, in bytes of what is shown.
inline constexpr size_t excerpt_limit = 300;

// Text from outside (a line a tool printed, a value typed on the command line or read from a
// file) as one message shows it: shown_text of it, and when that is longer than `limit` bytes,
// its start cut to at most `limit` bytes followed by "… (<n> bytes)", n the length of the
// text as it came. The cut never splits a character or an escape, so what is shown stays
// well-formed and reads as it would whole. Only the start of the text is looked at: a line of
// many megabytes costs no more than one of `limit` bytes.
std::string shown_excerpt(std::string_view text, size_t limit = excerpt_limit);

}  // namespace support
