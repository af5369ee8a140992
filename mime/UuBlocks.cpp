// SPDX-License-Identifier: MIT
#include "UuBlocks.h"

#include <cstddef>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimEnd(std::string_view line) {
  while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Whether line (without its line end) opens a block; if so, name is set to its name.
bool ParseBeginLine(std::string_view line, std::string_view& name) {
  constexpr std::string_view kBegin = "begin ";
  if (line.substr(0, kBegin.size()) != kBegin) return false;
  std::size_t at = kBegin.size();
  std::size_t digits = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '7') {
    ++at;
    ++digits;
  }
  if (digits == 0 || digits > 4 || at >= line.size() || line[at] != ' ') return false;
  name = TrimEnd(line.substr(at + 1));
  return true;
}

}  // namespace

void FindUuBlocks(std::string_view text, const std::function<void(const TUuBlock&)>& onBlock) {
  bool inBlock = false;
  TUuBlock block;
  std::size_t linesStart = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, (end == std::string_view::npos ? next : end) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!inBlock) {
      if (ParseBeginLine(line, block.Name)) {
        block.Ended = false;
        inBlock = true;
        linesStart = next;
      }
    } else if (TrimEnd(line) == "end") {
      block.Lines = text.substr(linesStart, at - linesStart);
      block.Ended = true;
      onBlock(block);
      inBlock = false;
    }
    at = next;
  }
  if (inBlock) {
    block.Lines = text.substr(linesStart);
    onBlock(block);
  }
}
