// Single-precision math the kernels want from the hardware rather than the math library.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#if defined(VOREL_EMULATED_DEVICE)
#include <cmath>
#endif

namespace vorel::platform {

// 2^x by the hardware approximation, keeping subnormal results (no flush to zero).
__device__ inline float exp2_approx(float x) {
#if defined(VOREL_EMULATED_DEVICE)
  return std::exp2(x);
#else
  float y;
  asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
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
