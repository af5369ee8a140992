// SPDX-License-Identifier: MIT
#include "MailReader.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "CpuFeatures.h"

namespace {
constexpr std::size_t kNoCr = static_cast<std::size_t>(-1);

// The index of the first byte of 32 or less among the first count bytes at text, or count.
// Such a byte is where a plain line (no CR but the one before its LF, no NUL, no 0x1A, no
// trailing blank or control to strip) ends.
std::size_t FirstControlSse2(const char* text, std::size_t count) {
  const __m128i limit = _mm_set1_epi8(32);
  std::size_t at = 0;
  for (; at + 16 <= count; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, limit), bytes));
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  if (count >= 16 && at < count) {
    // The rest, in one load that overlaps bytes already looked at.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + count - 16));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, limit), bytes));
    if (mask != 0)
      return count - 16 + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    return count;
  }
  for (; at < count; ++at) {
    if (static_cast<unsigned char>(text[at]) <= 32) return at;
  }
  return count;
}

__attribute__((target("avx2"))) std::size_t FirstControlAvx2(const char* text, std::size_t count) {
  const __m256i limit = _mm256_set1_epi8(32);
  std::size_t at = 0;
  for (; at + 32 <= count; at += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
    const unsigned mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(bytes, limit), bytes)));
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (count >= 32 && at < count) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + count - 32));
    const unsigned mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(bytes, limit), bytes)));
    if (mask != 0) return count - 32 + static_cast<std::size_t>(__builtin_ctz(mask));
    return count;
  }
  return FirstControlSse2(text + at, count - at) + at;
}

using TFirstControl = std::size_t (*)(const char*, std::size_t);
const TFirstControl FirstControl = [] {
  return CpuFeatures().Avx2 ? FirstControlAvx2 : FirstControlSse2;
}();

}  // namespace

TMailLineReader::TMailLineReader(TStringList& lines, std::shared_ptr<const TMailContent> mail)
    : FLines(lines), FMail(mail->Bytes().data()) {
  lines.AttachMail(std::move(mail));
}

bool TMailLineReader::Feed(std::string_view bytes) {
  if (FEnded) return false;
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (at < end) {
    // The common case, a line that starts here and lies whole in the block, with no CR
    // but the one before its LF, is taken straight from the block without copying it.
    if (FLength == 0 && !FAfterFullPiece) {
      const std::size_t rest = static_cast<std::size_t>(end - at);
      PrefetchAhead(at);
      // Plain lines first: the first byte of 32 or less, within a full piece and its CR LF,
      // is the LF or a CR before it. Anything else takes the exact road below.
      const std::size_t stop = FirstControl(at, std::min<std::size_t>(kPieceLength + 2, rest));
      if (stop <= kPieceLength && stop < rest) {
        const char* lf = at + stop;
        if (*lf == '\r' && stop + 1 < rest) ++lf;
        if (*lf == '\n') {
          AddPlainLine(at, stop, lf + 1);
          at = lf + 1;
          continue;
        }
      }
      // A full piece, then its CR and LF, at the most.
      const std::size_t window = std::min<std::size_t>(kPieceLength + 2, rest);
      const auto* lf = static_cast<const char*>(std::memchr(at, '\n', window));
      std::size_t length = lf != nullptr ? static_cast<std::size_t>(lf - at) : kPieceLength;
      if (lf != nullptr && length > 0 && at[length - 1] == '\r') --length;
      if (length <= kPieceLength && (lf != nullptr || rest >= kPieceLength) &&
          std::memchr(at, '\r', length) == nullptr && std::memchr(at, '\x1A', length) == nullptr) {
        AddPiece(at, length, lf != nullptr ? lf + 1 : nullptr);
        if (lf != nullptr) {
          // Ended by its LF, which also completes a full piece (it gives no entry).
          at = lf + 1;
        } else {
          at += kPieceLength;
          FAfterFullPiece = true;
        }
        continue;
      }
    }
    const char c = *at++;
    switch (c) {
      case '\r':
        if (FLength > 0 && FFirstCr == kNoCr) FFirstCr = FLength;
        continue;
      case '\x1A':
        FEnded = true;
        return false;
      case '\n':
        if (FAfterFullPiece) {
          FAfterFullPiece = false;
          continue;
        }
        EmitPiece();
        continue;
      default:
        FAfterFullPiece = false;
        if (FLength == 0) {
          FPieceStart = FMail != nullptr ? static_cast<std::size_t>(at - 1 - FMail) : 0;
          FFirstCr = kNoCr;
        }
        FPiece[FLength++] = c;
        if (FLength == kPieceLength) {
          EmitPiece();
          FAfterFullPiece = true;
        }
    }
  }
  return true;
}

void TMailLineReader::Finish() {
  if (FLength > 0) EmitPiece();
  FEnded = true;
}

void TMailLineReader::EmitPiece() {
  std::size_t kept = FLength;
  const void* nul = std::memchr(FPiece, '\0', FLength);
  if (nul != nullptr) kept = static_cast<std::size_t>(static_cast<const char*>(nul) - FPiece);
  while (kept > 0 && static_cast<unsigned char>(FPiece[kept - 1]) <= 32) --kept;
  // The entry stands as it is in the mail when no CR was dropped before its last byte.
  const bool contiguous = FLength == 0 || FFirstCr == kNoCr || FFirstCr >= kept;
  AddEntry(FPiece, FLength, kept, contiguous, nul != nullptr, FPieceStart);
  FLength = 0;
  FFirstCr = kNoCr;
}

void TMailLineReader::AddPlainLine(const char* line, std::size_t length, const char* lineEnd) {
  if (FMail == nullptr) {
    FLines.Add(std::string_view(line, length));
  } else if (length == 0) {
    FLines.AddEmpty();
    FJoinable = false;
  } else if (static_cast<std::size_t>(lineEnd - line) <= TStringList::kShortLine + 1 &&
             *line != '-') {
    FLines.AddMailLine(static_cast<std::size_t>(line - FMail),
                       static_cast<std::size_t>(lineEnd - FMail), FJoinable);
    FJoinable = true;
  } else {
    FLines.AddMailEntry(static_cast<std::size_t>(line - FMail), length, FJoinable);
    FJoinable = true;
  }
}

void TMailLineReader::AddPiece(const char* piece, std::size_t length, const char* lineEnd) {
  std::size_t kept = length;
  const void* nul = std::memchr(piece, '\0', length);
  if (nul != nullptr) kept = static_cast<std::size_t>(static_cast<const char*>(nul) - piece);
  while (kept > 0 && static_cast<unsigned char>(piece[kept - 1]) <= 32) --kept;
  if (FMail != nullptr && nul == nullptr && kept > 0 && lineEnd != nullptr && *piece != '-' &&
      static_cast<std::size_t>(lineEnd - piece) <= TStringList::kShortLine + 1) {
    FLines.AddMailLine(static_cast<std::size_t>(piece - FMail),
                       static_cast<std::size_t>(lineEnd - FMail), FJoinable);
    FJoinable = true;
    return;
  }
  AddEntry(piece, length, kept, true, nul != nullptr,
           FMail != nullptr ? static_cast<std::size_t>(piece - FMail) : 0);
}

void TMailLineReader::AddEntry(const char* piece, std::size_t, std::size_t kept, bool contiguous,
                               bool hadNul, std::size_t position) {
  if (FMail == nullptr) {
    FLines.Add(std::string_view(piece, kept));
    return;
  }
  if (kept == 0) {
    FLines.AddEmpty();
    FJoinable = false;
  } else if (contiguous) {
    FLines.AddMailEntry(position, kept, FJoinable);
    FJoinable = !hadNul;
  } else {
    FLines.Add(std::string_view(piece, kept));
    FJoinable = false;
  }
}

void ReadMailLines(TFileStream& mail, TStringList& lines) {
  ReadMailLines(TMailContent::Load(mail), lines);
}

void ReadMailLines(std::shared_ptr<const TMailContent> content, TStringList& lines) {
  lines.Clear();
  const std::string_view bytes = content->Bytes();
  const TMailContent& whole = *content;
  TMailLineReader reader(lines, std::move(content));
  // Lines of a mail run to about 76 characters, which makes a fair first guess at the
  // number of entries.
  lines.Reserve(0, bytes.size() / 64);
  // In steps, so that a mail whose entries are mostly copies (CR alone ends its lines)
  // need not stay resident beside them: such a mail's pages are let go behind the reader.
  constexpr std::size_t kStep = std::size_t{16} << 20;
  std::size_t released = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kStep) {
    if (!reader.Feed(bytes.substr(at, kStep))) break;
    const std::size_t read = std::min(bytes.size(), at + kStep);
    if (lines.StoredApartBytes() > read / 4) {
      whole.DropResident(released, read - released);
      released = read;
    }
  }
  reader.Finish();
  whole.CheckWhole();
}
