// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Decoding of the names a mail declares for its parts, shared by both ways of reading. Every
// function takes bytes as they stand in the mail and returns UTF-8; none throws for malformed
// input, and each runs in time linear in its input.

// The small rules of header text that every reader of fields shares.
inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// text without the blanks and tabs at both ends.
inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The value of the parameter named name in a header field's value (what follows the colon,
// such as `attachment; filename="song.mid"`, unfolded), decoded to UTF-8: RFC 2231 forms
// (name*=, and numbered pieces name*0*=, name*1=, ...) win over the plain one; a plain value
// is a quoted string or a token and may hold RFC 2047 encoded words. nullopt when the
// parameter is absent, empty or cannot be decoded.
std::optional<std::string> ParameterValue(std::string_view fieldValue, std::string_view name);

// Decodes RFC 2047 encoded words (B and Q) in text to UTF-8, keeping the text around them
// and dropping blanks between two encoded words. Raw bytes outside encoded words are kept
// when they are valid UTF-8, else read as CP932. nullopt when something cannot be decoded.
std::optional<std::string> DecodeHeaderText(std::string_view text);

// The name a part declares through its header fields, given their unfolded values (nullopt
// for a field the part lacks): the "filename" parameter of Content-Disposition, else the
// "name" parameter of Content-Type, decoded to UTF-8. Empty when neither gives a usable
// name. The result is not yet safe to use as a file name.
std::string DeclaredNameFromFields(std::optional<std::string_view> contentDisposition,
                                   std::optional<std::string_view> contentType);
