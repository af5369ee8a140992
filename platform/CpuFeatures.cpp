// SPDX-License-Identifier: MIT
#include "CpuFeatures.h"

#if __has_include(<sys/platform/x86.h>)
// The header is written for C and g++; clang's C++ knows no _Bool.
#if defined(__clang__) && !defined(_Bool)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#else
#include <cpuid.h>

#include <cstdint>
#endif

namespace {

#if __has_include(<sys/platform/x86.h>)

// What the C library (2.33 and later) found at start-up: "active" means that the processor
// has the unit and that the system saves its registers.
TCpuFeatures Detect() noexcept {
  TCpuFeatures features;
  features.Avx2 = CPU_FEATURE_ACTIVE(AVX2);
  features.Avx512Vbmi = CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
                        CPU_FEATURE_ACTIVE(AVX512_VBMI) && CPU_FEATURE_ACTIVE(AVX512_VBMI2);
  return features;
}

#else

// Older C libraries: three questions to the processor and one to the system.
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

#endif

}  // namespace

const TCpuFeatures& CpuFeatures() noexcept {
  static const TCpuFeatures features = Detect();
  return features;
}
