// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Text as Outlook's formats store it, to UTF-8. Neither function throws for malformed input:
// what cannot be decoded becomes U+FFFD, and the result is always valid UTF-8. Both run in
// time linear in their input.

// UTF-16LE (a MAPI Unicode string), without the terminating nulls it may carry.
std::string Utf16LeToUtf8(std::string_view bytes);

// ANSI text in a Windows code page (932 for Japanese, 1252 for Western, 65001 for UTF-8),
// without the terminating nulls it may carry. A code page iconv does not know reads as 1252.
std::string CodePageToUtf8(std::string_view bytes, std::uint32_t codePage);
