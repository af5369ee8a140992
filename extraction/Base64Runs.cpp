// SPDX-License-Identifier: MIT
#include "Base64Runs.h"

#include <immintrin.h>

#include <algorithm>

#include "Base64.h"
#include "CpuFeatures.h"
#include "MailContent.h"

bool InBase64Run(unsigned char c) noexcept {
  return base64_detail::kTable[c] >= 0 || c == '=' || c == '\r' || c == '\n';
}

namespace {

using TBytes = const unsigned char*;

std::size_t RunEndBytes(TBytes text, std::size_t at, std::size_t end) {
  while (at < end && InBase64Run(text[at])) ++at;
  return at;
}

// A mask of the bytes a run may hold among 16: letters (folded to lower case), digits,
// "+", "/", "=", CR and LF. Bytes from 0x80 on compare as negative and are never in.
int InRunMask(__m128i c) {
  const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
  const __m128i sign =
      _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('+')), _mm_cmpeq_epi8(c, _mm_set1_epi8('/')));
  const __m128i other = _mm_or_si128(
      _mm_cmpeq_epi8(c, _mm_set1_epi8('=')),
      _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(c, _mm_set1_epi8('\n'))));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(sign, other)));
}

std::size_t RunEndSse2(TBytes text, std::size_t at, std::size_t end) {
  for (; end - at >= 16; at += 16) {
    PrefetchAhead(text + at);
    const int outside =
        ~InRunMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at))) & 0xFFFF;
    if (outside != 0) return at + static_cast<std::size_t>(__builtin_ctz(outside));
  }
  return RunEndBytes(text, at, end);
}

#define TONBRIX_AVX2 __attribute__((target("avx2")))
TONBRIX_AVX2 inline __m256i Above(__m256i c, char limit) {
  return _mm256_cmpgt_epi8(c, _mm256_set1_epi8(limit));
}
TONBRIX_AVX2 inline __m256i Below(__m256i c, char limit) {
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(limit), c);
}
TONBRIX_AVX2 inline __m256i Is(__m256i c, char value) {
  return _mm256_cmpeq_epi8(c, _mm256_set1_epi8(value));
}

// As InRunMask, 32 bytes at a time, by two table lookups: a bit for each group of bytes sharing a
// high half (LF and CR; "+" and "/"; digits and "="; "A" to "O" and "a" to "o"; "P" to "Z" and "p"
// to "z"), set in the table of the high half and in that of each low half the group holds.
TONBRIX_AVX2 inline unsigned InRunMaskByTables(__m256i c) {
  const __m256i low =
      _mm256_setr_epi8(0x14, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x19, 0x0A, 0x08,
                       0x0D, 0x08, 0x0A, 0x14, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C,
                       0x19, 0x0A, 0x08, 0x0D, 0x08, 0x0A);
  const __m256i high =
      _mm256_setr_epi8(0x01, 0, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0,
                       0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i groups = _mm256_and_si256(
      _mm256_shuffle_epi8(low, _mm256_and_si256(c, nibble)),
      _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble)));
  return ~static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(groups, _mm256_setzero_si256())));
}

TONBRIX_AVX2 std::size_t RunEndAvx2(TBytes text, std::size_t at, std::size_t end) {
  for (; end - at >= 32; at += 32) {
    PrefetchAhead(text + at);
    const unsigned outside =
        ~InRunMaskByTables(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at)));
    if (outside != 0) return at + static_cast<std::size_t>(__builtin_ctz(outside));
  }
  return RunEndSse2(text, at, end);
}

// Base64ShortLinesEnd a byte at a time; lineStart is the start of the line at at.
std::size_t ShortLinesEndBytes(TBytes text, std::size_t at, std::size_t end, std::size_t maxLine,
                               std::size_t lineStart) {
  for (; at < end; ++at) {
    if (!InBase64Run(text[at])) return at - lineStart > maxLine ? lineStart : at;
    if (text[at] == '\n') {
      if (at - lineStart >= maxLine) return lineStart;
      lineStart = at + 1;
    } else if (at + 1 - lineStart > maxLine) {
      return lineStart;
    }
  }
  return end - lineStart > maxLine ? lineStart : end;
}

TONBRIX_AVX2 std::size_t ShortLinesEndAvx2(TBytes text, std::size_t at, std::size_t end,
                                           std::size_t maxLine) {
  std::size_t lineStart = at;
  // Two line ends within 32 bytes are closer than any limit this is asked for: only the
  // first and the last of a block's are looked at.
  if (maxLine < 32) return ShortLinesEndBytes(text, at, end, maxLine, lineStart);
  for (; end - at >= 32; at += 32) {
    PrefetchAhead(text + at);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
    const unsigned outside = ~InRunMaskByTables(c);
    auto lf = static_cast<unsigned>(_mm256_movemask_epi8(Is(c, '\n')));
    if (outside != 0) lf &= (1u << __builtin_ctz(outside)) - 1;
    if (lf != 0) {
      if (at + static_cast<std::size_t>(__builtin_ctz(lf)) - lineStart >= maxLine) {
        return lineStart;
      }
      lineStart = at + static_cast<std::size_t>(32 - __builtin_clz(lf));
    }
    if (outside != 0) {
      const std::size_t stop = at + static_cast<std::size_t>(__builtin_ctz(outside));
      return stop - lineStart > maxLine ? lineStart : stop;
    }
    if (at + 32 - lineStart > maxLine) return lineStart;
  }
  return ShortLinesEndBytes(text, at, end, maxLine, lineStart);
}

bool IsLetter(unsigned char c) { return base64_detail::kTable[c] >= 0; }

bool StartsAfterEmptyLine(TBytes text, std::size_t at) {
  if (at == 0 || text[at - 1] != '\n') return false;
  if (at == 1 || text[at - 2] == '\n') return true;
  return text[at - 2] == '\r' && (at == 2 || text[at - 3] == '\n');
}

std::size_t NextRunAfterEmptyLineBytes(TBytes text, std::size_t at, std::size_t end) {
  for (; at < end; ++at) {
    if (IsLetter(text[at]) && StartsAfterEmptyLine(text, at)) return at;
  }
  return end;
}

// A mask of the letters of the Base64 alphabet among 32 bytes.
TONBRIX_AVX2 inline unsigned LetterMask32(__m256i c) {
  const __m256i lower = _mm256_or_si256(c, _mm256_set1_epi8(0x20));
  const __m256i letter = _mm256_and_si256(Above(lower, 'a' - 1), Below(lower, 'z' + 1));
  const __m256i digit = _mm256_and_si256(Above(c, '0' - 1), Below(c, '9' + 1));
  const __m256i sign = _mm256_or_si256(Is(c, '+'), Is(c, '/'));
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(letter, digit), sign)));
}

TONBRIX_AVX2 inline __m256i Load(TBytes text, std::size_t at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
}

TONBRIX_AVX2 std::size_t NextRunAfterEmptyLineAvx2(TBytes text, std::size_t at, std::size_t end) {
  // The first bytes, whose line ends before them lie before the text, one at a time.
  const std::size_t head = std::min(end, std::max<std::size_t>(at, 3));
  if (const std::size_t found = NextRunAfterEmptyLineBytes(text, at, head); found < head) {
    return found;
  }
  at = head;
  for (; end - at >= 32; at += 32) {
    PrefetchAhead(text + at);
    const unsigned letter = LetterMask32(Load(text, at));
    if (letter == 0) continue;
    const unsigned afterLf =
        static_cast<unsigned>(_mm256_movemask_epi8(Is(Load(text, at - 1), '\n')));
    if ((letter & afterLf) == 0) continue;
    const __m256i two = Load(text, at - 2);
    const unsigned emptyLf = static_cast<unsigned>(_mm256_movemask_epi8(Is(two, '\n')));
    const unsigned emptyCrLf = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(Is(two, '\r'), Is(Load(text, at - 3), '\n'))));
    const unsigned found = letter & afterLf & (emptyLf | emptyCrLf);
    if (found != 0) return at + static_cast<std::size_t>(__builtin_ctz(found));
  }
  return NextRunAfterEmptyLineBytes(text, at, end);
}
#undef TONBRIX_AVX2

}  // namespace

std::size_t Base64RunEnd(const char* text, std::size_t at, std::size_t end) noexcept {
  static const auto run = CpuFeatures().Avx2 ? RunEndAvx2 : RunEndSse2;
  return run(reinterpret_cast<TBytes>(text), at, end);
}

std::size_t Base64ShortLinesEnd(const char* text, std::size_t at, std::size_t end,
                                std::size_t maxLine) noexcept {
  const auto* bytes = reinterpret_cast<TBytes>(text);
  if (CpuFeatures().Avx2) return ShortLinesEndAvx2(bytes, at, end, maxLine);
  return ShortLinesEndBytes(bytes, at, end, maxLine, at);
}

std::size_t NextRunAfterEmptyLine(const char* text, std::size_t at, std::size_t end) noexcept {
  const auto* bytes = reinterpret_cast<TBytes>(text);
  if (CpuFeatures().Avx2) return NextRunAfterEmptyLineAvx2(bytes, at, end);
  return NextRunAfterEmptyLineBytes(bytes, at, end);
}
