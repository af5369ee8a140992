// SPDX-License-Identifier: MIT
#include "CpuFeatures.h"

// The header is written for C and g++; clang's C++ knows no _Bool.
#if defined(__clang__) && !defined(_Bool)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif

namespace {

// What the C library found at start-up: "active" means that the processor has the unit and
// that the system saves its registers.
TCpuFeatures Detect() noexcept {
  TCpuFeatures features;
  features.Avx2 = CPU_FEATURE_ACTIVE(AVX2);
  features.Avx512Vbmi = CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
                        CPU_FEATURE_ACTIVE(AVX512_VBMI) && CPU_FEATURE_ACTIVE(AVX512_VBMI2);
  return features;
}

}  // namespace

const TCpuFeatures& CpuFeatures() noexcept {
  static const TCpuFeatures features = Detect();
  return features;
}
