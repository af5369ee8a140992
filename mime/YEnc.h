// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// yEnc, as news and some mail carry files: a line "=ybegin ... size=N ... name=NAME", for a
// piece of a file split in parts a line "=ypart begin=B end=E" after it, the encoded lines,
// then "=yend size=N ..." with "crc32=" (of the whole file) or, for a part, "pcrc32=" (of
// the part). Every byte is stored as (byte + 42) mod 256; "=" escapes a byte stored as
// (byte + 106) mod 256; line ends are not data. The bytes are 8-bit: read them from the mail as
// it is, never through a conversion of its text.

struct TYEncBlock {
  std::string_view Name;   // from "name=", the rest of the =ybegin line, raw bytes
  std::uint64_t Size = 0;  // "size=" of =ybegin: the whole file's
  int Part = 0;            // "part=" of =ybegin; 0 for a file in one piece
  int Total = 0;           // "total=" of =ybegin; 0 when not given
  // "begin=" and "end=" of =ypart, counted from 1, both included; 0 without =ypart.
  std::uint64_t Begin = 0;
  std::uint64_t End = 0;
  std::string_view Data;                 // the encoded lines between the header lines and =yend
  bool Ended = false;                    // whether the =yend line came
  std::optional<std::uint64_t> EndSize;  // "size=" of =yend: this piece's
  std::optional<std::uint32_t> Crc32;
  std::optional<std::uint32_t> PartCrc32;
};

// Calls onBlock for each yEnc block of text in order; a block whose =yend never comes runs to
// the end of the text (Ended false). A =ybegin line without a size or a name is not one. Line
// ends may be LF or CRLF. One pass over text.
void FindYEncBlocks(std::string_view text, const std::function<void(const TYEncBlock&)>& onBlock);

// Decodes a block's Data and hands the bytes to sink in order, when given; returns how many,
// and their CRC-32 into crc when given. One pass.
std::uint64_t DecodeYEnc(std::string_view data,
                         const std::function<void(const char*, std::size_t)>* sink,
                         std::uint32_t* crc = nullptr);

// Decodes block without handing anything over and checks it whole: its =yend came, the bytes
// number what =yend (or, without its size, =ypart or =ybegin) says, and the CRCs given agree
// (for a piece, pcrc32; crc32 too when it is a file in one piece). Empty when it holds; else
// why not, in words ("its CRC-32 does not match").
std::string CheckYEncBlock(const TYEncBlock& block);

// CRC-32 (the one of zip and PNG) of bytes, continued from crc (0 to start).
std::uint32_t YEncCrc32(std::uint32_t crc, std::string_view bytes);
