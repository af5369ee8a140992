// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string_view>

// Fast scans over runs of Base64 text in a mail, by the vector units where the processor has
// them.

// The offset of the first byte of text at or after from that is not a Base64 letter, "=",
// CR or LF; text.size() if there is none.
std::size_t Base64RunEnd(std::string_view text, std::size_t from) noexcept;

// The offset of the first byte at or after from that ends a stretch of lines each made of
// Base64 letters and "=" only, ended by LF or CR LF: a byte of any other kind, a CR that no
// LF follows, or the first byte of an empty line (one that follows an LF, the byte before
// from included). text.size() if there is none. Such lines look alike to a MIME parser:
// none is a header field, a continuation, a delimiter or the end of a header.
std::size_t Base64LinesEnd(std::string_view text, std::size_t from) noexcept;
