// SPDX-License-Identifier: MIT
#include "Base64.h"

#include <immintrin.h>

#include "CpuFeatures.h"
#include "MailContent.h"

int Base64Value(char c) noexcept {
  const int value = base64_detail::kTable[static_cast<unsigned char>(c)];
  return value >= 0 ? value : -1;
}

namespace base64_detail {
namespace {

// Every ASCII byte's value, or 0x80 when it is not in the alphabet.
constexpr std::array<signed char, 128> MakeVbmiLookup() {
  std::array<signed char, 128> lookup{};
  for (std::size_t i = 0; i < 128; ++i) {
    lookup[i] = kTable[i] >= 0 ? kTable[i] : static_cast<signed char>(-128);
  }
  return lookup;
}
alignas(64) constexpr std::array<signed char, 128> kVbmiLookup = MakeVbmiLookup();

// Where each output byte stands among the merged groups: byte k of group g (most
// significant first) is byte 2 - k of the group's little-endian 32-bit word.
constexpr std::array<signed char, 64> MakeVbmiOrder() {
  std::array<signed char, 64> order{};
  for (int j = 0; j < 48; ++j) order[j] = static_cast<signed char>(4 * (j / 3) + 2 - j % 3);
  return order;
}
alignas(64) constexpr std::array<signed char, 64> kVbmiOrder = MakeVbmiOrder();

constexpr std::array<signed char, 64> MakeIota() {
  std::array<signed char, 64> iota{};
  for (int i = 0; i < 64; ++i) iota[i] = static_cast<signed char>(i);
  return iota;
}
alignas(64) constexpr std::array<signed char, 64> kIota = MakeIota();

std::size_t DecodeBlocksByTables(const unsigned char*, std::size_t, char*, std::size_t,
                                 std::size_t& written, std::uint32_t&, int&) {
  written = 0;
  return 0;
}

// Each byte is checked and translated with nibble lookups: a byte is in the alphabet when
// the classes of its low and high nibble (lo, hi) share no bit; its value is the byte plus
// an offset chosen by its high nibble ("/" apart). Four 6-bit values are then merged into
// 24 bits by two multiply-adds and the three bytes of each group put in order.
__attribute__((target("avx2"))) std::size_t DecodeBlocksAvx2(const unsigned char* in,
                                                             std::size_t length, char* out,
                                                             std::size_t room, std::size_t& written,
                                                             std::uint32_t&, int&) {
  const __m256i lutLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i merge1 = _mm256_set1_epi32(0x01400140);
  const __m256i merge2 = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  while (length - done >= 32 && room >= 32) {
    PrefetchAhead(in + done);
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(text, mask2F);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i isSlash = _mm256_cmpeq_epi8(text, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(isSlash, hiNibbles));
    const __m256i values = _mm256_add_epi8(text, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, merge1);
    const __m256i groups = _mm256_madd_epi16(pairs, merge2);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    out += 24;
    room -= 24;
    done += 32;
  }
  written = done / 4 * 3;
  return done;
}

// With VBMI one byte permute over a 128-entry table checks and translates 64 bytes at once:
// bytes outside the alphabet, and all bytes from 0x80 on, come out with bit 7 set. A block
// holding bytes to skip has them squeezed out (VBMI2's compress) and joined to the values
// pending from earlier blocks; every 64 values are decoded.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt"))) std::size_t
DecodeBlocksAvx512Vbmi(const unsigned char* in, std::size_t length, char* out, std::size_t room,
                       std::size_t& written, std::uint32_t& accumulator, int& position) {
  const __m512i lookup0 = _mm512_load_si512(kVbmiLookup.data());
  const __m512i lookup1 = _mm512_load_si512(kVbmiLookup.data() + 64);
  const __m512i merge1 = _mm512_set1_epi32(0x01400140);
  const __m512i merge2 = _mm512_set1_epi32(0x00011000);
  const __m512i order = _mm512_load_si512(kVbmiOrder.data());
  const __m512i nul = _mm512_setzero_si512();
  const __m512i pad = _mm512_set1_epi8('=');
  char* const start = out;
#define TONBRIX_DECODE_64(values)                         \
  _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8( \
                               ~__mmask64{0}, order,      \
                               _mm512_madd_epi16(_mm512_maddubs_epi16(values, merge1), merge2)))
  const __m512i iota = _mm512_load_si512(kIota.data());
  // Values of the blocks with skipped bytes, squeezed together, not yet decoded.
  __m512i pending = _mm512_setzero_si512();
  std::size_t have = 0;
  std::size_t done = 0;
  while (length - done >= 64 && room >= kBlockStore) {
    PrefetchAhead(in + done);
    const __m512i text = _mm512_loadu_si512(in + done);
    const __m512i values = _mm512_permutex2var_epi8(lookup0, text, lookup1);
    const __mmask64 other = _mm512_movepi8_mask(_mm512_or_si512(values, text));
    if (other == 0 && have == 0) {
      TONBRIX_DECODE_64(values);
      out += 48;
      room -= 48;
      done += 64;
      continue;
    }
    if ((_mm512_cmpeq_epi8_mask(text, nul) | _mm512_cmpeq_epi8_mask(text, pad)) != 0) break;
    const __m512i packed = _mm512_maskz_compress_epi8(~other, values);
    const std::size_t count = static_cast<std::size_t>(_mm_popcnt_u64(~other));
    // The pending values, then this block's: lane i >= have takes packed[i - have].
    const __m512i shift = _mm512_set1_epi8(static_cast<char>(64 - have));
    const __mmask64 fromPending = have == 0 ? 0 : (~__mmask64{0} >> (64 - have));
    const __m512i merged = _mm512_permutex2var_epi8(
        pending, _mm512_mask_add_epi8(iota, ~fromPending, iota, shift), packed);
    if (have + count >= 64) {
      TONBRIX_DECODE_64(merged);
      out += 48;
      room -= 48;
      pending = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, _mm512_add_epi8(iota, shift), packed);
      have = have + count - 64;
    } else {
      pending = merged;
      have += count;
    }
    done += 64;
  }
  if (have > 0) {
    // The whole groups pending, then the values of a group begun.
    TONBRIX_DECODE_64(pending);
    out += have / 4 * 3;
    alignas(64) unsigned char values[64];
    _mm512_store_si512(values, pending);
    const std::size_t rest = have % 4;
    accumulator = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      accumulator |= static_cast<std::uint32_t>(values[have - rest + k]) << (18 - 6 * k);
    }
    position = static_cast<int>(rest) + 1;
  }
#undef TONBRIX_DECODE_64
  written = static_cast<std::size_t>(out - start);
  return done;
}

TDecodeBlocks ForLevel(TVectorLevel level) {
  switch (level) {
    case TVectorLevel::Avx2:
      return DecodeBlocksAvx2;
    case TVectorLevel::Avx512Vbmi:
      return DecodeBlocksAvx512Vbmi;
    default:
      return DecodeBlocksByTables;
  }
}

TVectorLevel gLevel = [] {
  const std::vector<TVectorLevel> levels = AvailableVectorLevels();
  return levels.back();
}();

}  // namespace

TDecodeBlocks gDecodeBlocks = ForLevel(gLevel);

std::vector<TVectorLevel> AvailableVectorLevels() {
  std::vector<TVectorLevel> levels{TVectorLevel::Tables};
  if (CpuFeatures().Avx2) levels.push_back(TVectorLevel::Avx2);
  if (CpuFeatures().Avx512Vbmi) levels.push_back(TVectorLevel::Avx512Vbmi);
  return levels;
}

TVectorLevel VectorLevel() noexcept { return gLevel; }

void SetVectorLevel(TVectorLevel level) noexcept {
  gLevel = level;
  gDecodeBlocks = ForLevel(level);
}

}  // namespace base64_detail
