// SPDX-License-Identifier: MIT
#include "Base64Runs.h"

#include <immintrin.h>

#include <cstdint>

#include "Base64.h"
#include "CpuFeatures.h"
#include "MailContent.h"

namespace {

bool InRun(unsigned char c) {
  return base64_detail::kTable[c] >= 0 || c == '=' || c == '\r' || c == '\n';
}

std::size_t RunEndBytes(const unsigned char* text, std::size_t at, std::size_t end) {
  while (at < end && InRun(text[at])) ++at;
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

std::size_t RunEndSse2(const unsigned char* text, std::size_t at, std::size_t end) {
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

// As InRunMask, 32 bytes at a time.
TONBRIX_AVX2 inline std::uint32_t InRunMask32(__m256i c) {
  const __m256i lower = _mm256_or_si256(c, _mm256_set1_epi8(0x20));
  const __m256i letter = _mm256_and_si256(Above(lower, 'a' - 1), Below(lower, 'z' + 1));
  const __m256i digit = _mm256_and_si256(Above(c, '0' - 1), Below(c, '9' + 1));
  const __m256i sign = _mm256_or_si256(Is(c, '+'), Is(c, '/'));
  const __m256i other = _mm256_or_si256(Is(c, '='), _mm256_or_si256(Is(c, '\r'), Is(c, '\n')));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_or_si256(_mm256_or_si256(letter, digit), _mm256_or_si256(sign, other))));
}

TONBRIX_AVX2 std::size_t RunEndAvx2(const unsigned char* text, std::size_t at, std::size_t end) {
  for (; end - at >= 32; at += 32) {
    PrefetchAhead(text + at);
    const std::uint32_t outside =
        ~InRunMask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at)));
    if (outside != 0) return at + static_cast<std::size_t>(__builtin_ctz(outside));
  }
  return RunEndSse2(text, at, end);
}

using TRunEnd = std::size_t (*)(const unsigned char*, std::size_t, std::size_t);
const TRunEnd RunEnd = [] { return CpuFeatures().Avx2 ? RunEndAvx2 : RunEndSse2; }();

// Whether the byte at at ends a stretch of Base64 lines (see Base64LinesEnd), one at a time.
bool EndsLines(const unsigned char* text, std::size_t at, std::size_t size) {
  const unsigned char c = text[at];
  if (!InRun(c)) return true;
  if (c == '\r' && (at + 1 == size || text[at + 1] != '\n')) return true;
  return (c == '\r' || c == '\n') && at > 0 && text[at - 1] == '\n';
}

std::size_t LinesEndBytes(const unsigned char* text, std::size_t at, std::size_t size) {
  while (at < size && !EndsLines(text, at, size)) ++at;
  return at;
}

// 32 bytes a step: a mask of the bytes outside the set, of CRs whose next byte is no LF,
// and of CRs and LFs that follow an LF (the byte before each block carried in).
TONBRIX_AVX2 std::size_t LinesEndAvx2(const unsigned char* text, std::size_t at, std::size_t size) {
  if (at < size && EndsLines(text, at, size)) return at;
  // From here on the byte before each block is known to be in the stretch.
  ++at;
  for (; size - at >= 33; at += 32) {
    PrefetchAhead(text + at);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at + 1));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at - 1));
    const auto cr = static_cast<std::uint32_t>(_mm256_movemask_epi8(Is(c, '\r')));
    const auto lf = static_cast<std::uint32_t>(_mm256_movemask_epi8(Is(c, '\n')));
    const auto lfNext = static_cast<std::uint32_t>(_mm256_movemask_epi8(Is(next, '\n')));
    const auto lfBefore = static_cast<std::uint32_t>(_mm256_movemask_epi8(Is(before, '\n')));
    const std::uint32_t ends = ~InRunMask32(c) | (cr & ~lfNext) | ((cr | lf) & lfBefore);
    if (ends != 0) return at + static_cast<std::size_t>(__builtin_ctz(ends));
  }
  return LinesEndBytes(text, at, size);
}
#undef TONBRIX_AVX2

}  // namespace

std::size_t Base64RunEnd(std::string_view text, std::size_t from) noexcept {
  if (from >= text.size()) return text.size();
  return RunEnd(reinterpret_cast<const unsigned char*>(text.data()), from, text.size());
}

std::size_t Base64LinesEnd(std::string_view text, std::size_t from) noexcept {
  if (from >= text.size()) return text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  return CpuFeatures().Avx2 ? LinesEndAvx2(bytes, from, text.size())
                            : LinesEndBytes(bytes, from, text.size());
}
