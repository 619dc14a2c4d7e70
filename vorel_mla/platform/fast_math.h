// Single-precision math the kernels want from the hardware rather than the math library.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#if defined(VOREL_EMULATED_DEVICE)
#include <cmath>
#endif

namespace vorel::platform {

// 2^x by the hardware approximation, with subnormal inputs and results flushed to zero: the
// multifunction unit's own behaviour, where keeping subnormal results makes ptxas wrap every
// ex2 in a compare and two multiplies. An input x flushed to 0 gives 1, as 2^x rounds to anyway;
// a result below 2^-126 (x < -126) gives +0.
__device__ inline float exp2_approx(float x) {
#if defined(VOREL_EMULATED_DEVICE)
  const float y = std::exp2(x);
  return y < 0x1p-126f ? 0.f : y;
#else
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
#endif
}

// log2(x) by the hardware approximation.
__device__ inline float log2_approx(float x) {
#if defined(VOREL_EMULATED_DEVICE)
  return std::log2(x);
#else
  float y;
  asm("lg2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
#endif
}

}  // namespace vorel::platform
