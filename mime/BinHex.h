// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// BinHex 4.0, as Macintosh files were mailed: a line "(This file must be converted ...)",
// then, from a colon at the start of a line to the next colon, characters of a 64-letter
// alphabet (line ends and blanks between them do not count). They decode to bytes in which
// 0x90 repeats the byte before it (0x90 0x00 stands for 0x90 itself), and those bytes hold a
// header (name, type, creator, flags, the lengths of the two forks, a CRC), the data fork and
// its CRC, then the resource fork and its CRC. The CRCs are CRC-16/XMODEM (polynomial 0x1021,
// start 0) of what they follow.

// Calls onBlock, in order, with the encoded characters of each BinHex text in text: those
// after the opening colon, up to the closing colon or, when it never comes, to the end of
// the text. With introRequired (text in a text part), only a colon line after the
// "(This file must be converted" line opens one; without it (a part labelled as BinHex), the
// first colon at the start of a line does too. One pass over text.
void FindBinHex(std::string_view text, bool introRequired,
                const std::function<void(std::string_view encoded)>& onBlock);

struct TBinHexFile {
  std::string Name;  // the Macintosh file name as stored (raw bytes, often Mac Roman)
  std::string Type;  // four bytes each, e.g. "Midi"
  std::string Creator;
  std::uint32_t DataLength = 0;
  // Empty when the header and the data fork read whole and their CRCs agree; else why not,
  // in words ("the data fork's CRC does not match", "it ends before its data fork does").
  std::string Error;
};

// Reads encoded (as FindBinHex gives it) up to the data fork's CRC; the resource fork is not
// read. When sink is given, hands it the data fork's bytes in order as they decode, before
// its CRC is checked: check first (without a sink) and decode only what read whole. Time is
// linear in encoded's length and the data fork's (which the run-length coding lets grow to
// at most about 96 times encoded's length).
TBinHexFile ReadBinHex(std::string_view encoded,
                       const std::function<void(const char*, std::size_t)>* sink = nullptr);

// CRC-16/XMODEM of bytes, continued from crc.
std::uint16_t BinHexCrc(std::uint16_t crc, std::string_view bytes);
