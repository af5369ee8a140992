// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// GMime's parser reads its stream this many bytes at a time, and carries a line cut off at
// the end of its buffer over to the next read when the line holds this many bytes or fewer;
// a longer one it scans in pieces, each piece as if it started a line, so where its reads
// fall changes what it finds in such a line (a "--boundary" there, say). The parse of a
// shortened mail watches that every read is of kGMimeReadBytes at a multiple of it, and
// falls back to the mail when one is not (see TMimeReading).
inline constexpr std::size_t kGMimeReadBytes = 4096;
inline constexpr std::size_t kGMimeCarriedLine = 128;

// A copy of a mail for GMime's parser to read in place of the mail, with stretches of its
// long runs of Base64 lines (see Base64Runs.h) left out, and where each stretch stood.
//
// A stretch is left out of a run only when
// - the run starts on the line after an empty line: a header block ends at its first empty
//   line, so such a run lies in a body as a rule (a forwarded message may start with one as
//   its header, a multipart's prologue may hold one: the parse shows those, see below);
// - every line the stretch touches holds kGMimeCarriedLine bytes or fewer, so the parser
//   carries each one whole from one read to the next; the stretch starts at the start of the
//   run's second line or later and ends before the start of the last line of the run's part
//   made of such short lines;
// - the stretch is a whole number of kGMimeReadBytes long, so the parser's reads after it
//   fall on the same bytes of the mail as they would without it.
// A run holds no "-", so no boundary line starts inside it, and a content scanned for
// boundaries ends where it would have ended with the stretch in it. The parse of the copy
// is kept only when it shows each stretch strictly inside the content of a part (neither a
// header, a prologue or epilogue, nor a forwarded message's header): FindMimeMidiParts then
// takes each content from the mail, at the range the copy's range stands for.
struct TShortenedMail {
  struct TCut {
    std::size_t At = 0;      // where the stretch was left out, as an offset of Bytes
    std::size_t Before = 0;  // the bytes left out up to and including this stretch
  };
  std::string Bytes;
  std::vector<TCut> Cuts;  // in the order of At, which rises strictly

  // The offset in the mail of the byte at offset at of Bytes (at < Bytes.size()), or of the
  // end of the mail for Bytes.size().
  std::size_t MailOffset(std::size_t at) const noexcept;
  // The bytes left out, all stretches together.
  std::size_t LeftOut() const noexcept { return Cuts.empty() ? 0 : Cuts.back().Before; }
};

// The shortened copy of mail, when the stretches it leaves out add up to minimum bytes or
// more and the copy holds at most kMaxShortenedBytes; nullopt otherwise. Linear in the
// mail's size: one pass over its bytes, and a copy of what is kept.
std::optional<TShortenedMail> ShortenBase64Runs(std::string_view mail, std::size_t minimum);
inline constexpr std::size_t kMaxShortenedBytes = std::size_t{8} << 20;
