// SPDX-License-Identifier: MIT
#pragma once

// The vector units of this processor that the system lets programs use. Asked of the
// processor once, on first use, with as few questions as will do: in a virtual machine each
// one is a trip to the hypervisor (about 11 microseconds on the machines this was measured
// on), and the compiler's own detection asks a dozen of them at every start.
struct TCpuFeatures {
  bool Avx2 = false;
  // AVX-512 F, BW, VBMI and VBMI2, with the system saving the 512-bit registers.
  bool Avx512Vbmi = false;
};

const TCpuFeatures& CpuFeatures() noexcept;
