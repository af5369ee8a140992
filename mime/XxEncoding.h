// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// Decodes the encoded lines of an xxencoded block (the lines between "begin MODE NAME" and
// "end", as FindUuBlocks gives them) and hands the bytes to sink in order; returns how many.
// Each line is a length character then groups of four characters of the alphabet
// "+-0-9A-Za-z", each group three bytes; a line of length zero ends the data. Characters
// outside the alphabet count as its first one; line ends may be LF or CRLF. One pass.
std::uint64_t DecodeXxLines(std::string_view lines,
                            const std::function<void(const char*, std::size_t)>& sink);

// Whether the encoded lines of a block are xxencoded rather than uuencoded, judged by its
// first line that holds data: one of xx's lower-case letters (which uuencoding never writes),
// else the only alphabet of the two whose length character fits the line's length. One pass
// over that line.
bool LooksXxEncoded(std::string_view lines);
