// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

// Runs of Base64 lines, as a mail's long Base64 bodies stand in it. A run starts at a line
// that starts with a Base64 letter and goes on to the first byte that is neither in the
// alphabet nor "=", CR or LF: it never holds "-" (so no MIME boundary line starts inside one),
// a blank, a colon or NUL.

// Whether c may stand in a run.
bool InBase64Run(unsigned char c) noexcept;

// The offset of the first byte in [at, end) of text that a run may not hold, or end.
std::size_t Base64RunEnd(const char* text, std::size_t at, std::size_t end) noexcept;

// As Base64RunEnd from at, the start of a line, but stops as well at the start of the first
// line that holds more than maxLine bytes (its LF counted; a line cut off by the byte that
// ends the run, or by end, counts the bytes it has), which it then returns. Every line that
// lies wholly before the offset returned holds maxLine bytes or fewer.
std::size_t Base64ShortLinesEnd(const char* text, std::size_t at, std::size_t end,
                                std::size_t maxLine) noexcept;

// The offset of the first line start in [at, end) of text that comes right after an empty
// line ("\n" or "\r\n") and starts with a Base64 letter, or end. The bytes before at are
// looked at to tell.
std::size_t NextRunAfterEmptyLine(const char* text, std::size_t at, std::size_t end) noexcept;
