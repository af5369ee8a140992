// SPDX-License-Identifier: MIT
#include "CpuFeatures.h"

#include <cpuid.h>

#include <cstdint>

namespace {

TCpuFeatures Detect() noexcept {
  TCpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid(1, eax, ebx, ecx, edx);
  // Without OSXSAVE the system keeps no vector state beyond SSE, and xgetbv is not there.
  if ((ecx & bit_OSXSAVE) == 0) return features;
  std::uint32_t low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  const bool ymm = (low & 0x6) == 0x6;    // SSE and AVX state
  const bool zmm = (low & 0xE6) == 0xE6;  // and the mask and upper 512-bit state
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.Avx2 = ymm && (ebx & bit_AVX2) != 0;
  features.Avx512Vbmi = zmm && (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0 &&
                        (ecx & bit_AVX512VBMI) != 0 && (ecx & bit_AVX512VBMI2) != 0;
  return features;
}

}  // namespace

const TCpuFeatures& CpuFeatures() noexcept {
  static const TCpuFeatures features = Detect();
  return features;
}
