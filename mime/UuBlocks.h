// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string_view>

// One uuencoded (or xxencoded: the two share their begin and end lines) block found in a
// text: the name on its begin line, as raw bytes, and the encoded lines between the begin
// line and its end line (or the end of the text).
struct TUuBlock {
  std::string_view Name;
  std::string_view Lines;
  bool Ended = false;  // whether its end line came
};

// Calls onBlock for each uuencoded block of text in order: a line "begin MODE NAME" (MODE
// one to four octal digits) opens one, a line "end" closes it; a block whose end line never
// comes runs to the end of the text. Line ends may be LF or CRLF. One pass over text.
void FindUuBlocks(std::string_view text, const std::function<void(const TUuBlock&)>& onBlock);
