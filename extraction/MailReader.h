// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "Classes.h"
#include "FileStream.h"
#include "MailContent.h"

// Longest piece of a line that one entry takes.
inline constexpr std::size_t kPieceLength = 127;

// Splits a mail's bytes into entries by the text-mode reading rules: every CR is dropped,
// LF ends a line, 0x1A ends the input; a line is taken in pieces of at most kPieceLength
// bytes, each cut at its first NUL and stripped of trailing bytes 0 to 32, and each piece
// is one entry. An LF right after a full piece completes that piece's line and gives no
// entry of its own (it would be an empty entry that ends a body or header block early).
// Bytes may be fed in blocks of any size; the entries do not depend on where blocks end.
class TMailLineReader {
 public:
  // Entries are copied into lines.
  explicit TMailLineReader(TStringList& lines) : FLines(lines) {}
  // Entries point into mail, which lines keeps alive (TStringList::AttachMail): every
  // block fed must be the part of mail->Bytes() that follows the previous one, from its
  // start on. Only entries whose bytes do not stand together in the mail are copied.
  TMailLineReader(TStringList& lines, std::shared_ptr<const TMailContent> mail);

  // Appends the entries completed by bytes. Returns false once the input has ended at a
  // 0x1A byte; everything fed after that is ignored.
  bool Feed(std::string_view bytes);

  // Ends the input: a last line without an LF still becomes an entry.
  void Finish();

 private:
  void EmitPiece();
  // Appends a line that stands whole in the fed bytes and needs none of the rules: length
  // bytes above 32, then LF or CR LF; lineEnd is just past its LF.
  void AddPlainLine(const char* line, std::size_t length, const char* lineEnd);
  // Appends a piece that stands whole in the fed bytes (its LF, if any, left out); lineEnd
  // is just past its LF, or null when no LF ends it.
  void AddPiece(const char* piece, std::size_t length, const char* lineEnd);
  // Appends the entry made of length bytes of piece (cut at a NUL and stripped).
  void AddEntry(const char* piece, std::size_t length, std::size_t kept, bool contiguous,
                bool hadNul, std::size_t position);

  TStringList& FLines;
  const char* FMail = nullptr;  // the start of the mail's bytes, when entries point into it
  char FPiece[kPieceLength];
  std::size_t FLength = 0;
  std::size_t FPieceStart = 0;  // where the piece's first byte stands in the mail
  std::size_t FFirstCr = 0;     // bytes of the piece before the first CR dropped inside it
  bool FJoinable = false;       // the last entry stands in the mail, followed by bytes 1-32
  bool FAfterFullPiece = false;
  bool FEnded = false;
};

// Empties lines and fills them with the entries of the whole of mail (see TMailContent):
// the entries point into the mapped or read mail, which lines keeps. Raises EReadError
// naming the mail when it cannot be read to its end, or when it was cut short while it
// was read; lines then hold no complete reading.
void ReadMailLines(TFileStream& mail, TStringList& lines);
// The same for a mail already loaded.
void ReadMailLines(std::shared_ptr<const TMailContent> content, TStringList& lines);
