// SPDX-License-Identifier: MIT
#include "CpuFeatures.h"

#include <gtest/gtest.h>

// Our few questions to the processor must come to what the compiler's full detection finds.
TEST(CpuFeatures, AgreeWithTheCompilersDetection) {
  __builtin_cpu_init();
  EXPECT_EQ(CpuFeatures().Avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(CpuFeatures().Avx512Vbmi,
            __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2"));
}
