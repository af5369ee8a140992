// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 and the old character sets of names, in one place for every reader: mail headers,
// archive members, Outlook stores.

// Appends the UTF-8 bytes of the code point code (at most U+10FFFF, not a surrogate: the
// caller keeps those out) to out.
inline void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Length of the valid UTF-8 sequence that starts text (1 to 4), with its code point in
// codePoint; 0 when text is empty or does not start with one (overlong forms, surrogates and
// code points past U+10FFFF are not valid).
std::size_t Utf8SequenceLength(std::string_view text, char32_t& codePoint);

// Whether text is valid UTF-8 throughout. Checked by hand rather than with iconv: most names
// are plain ASCII, and opening a converter costs more than a small mail's whole extraction.
bool IsValidUtf8(std::string_view text);

// bytes in the character set charset (a MIME or iconv name; Shift_JIS and its aliases are
// read as CP932, the Windows variant that mail and archives of Japanese systems use) as
// UTF-8; nullopt when the charset is unknown or the bytes are not valid in it.
std::optional<std::string> ToUtf8(std::string_view bytes, std::string_view charset);

// A name in no declared character set: kept when it is UTF-8 already, else read as CP932,
// which is what Japanese systems of the time wrote; nullopt when it is neither.
std::optional<std::string> UndeclaredToUtf8(std::string_view bytes);
