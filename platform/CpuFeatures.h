// SPDX-License-Identifier: MIT
#pragma once

// The vector units of this processor that the system lets programs use. The C library has
// already asked the processor while it loaded the program; asking again costs a trip to the
// hypervisor per question in a virtual machine (about 11 microseconds each on the machines
// this was measured on), and the compiler's own detection asks a dozen at every start.
struct TCpuFeatures {
  bool Avx2 = false;
  // AVX-512 F, BW, VBMI and VBMI2, with the system saving the 512-bit registers.
  bool Avx512Vbmi = false;
};

const TCpuFeatures& CpuFeatures() noexcept;
