// Conversion of float32 pairs to the 16-bit element type, rounding to nearest even: two
// values per 32-bit word, the first (lower column) in the low half. On the GPU one packed
// conversion instruction; on the emulated device CUTLASS's software rounding, which agrees
// with the hardware on every input.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#include <cutlass/numeric_types.h>

#include <cstdint>
#include <type_traits>

#if !defined(VOREL_EMULATED_DEVICE)
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#endif

namespace vorel::platform {

template <class T>
__device__ inline uint32_t pack_rn(float lo, float hi) {
  static_assert(std::is_same_v<T, cutlass::bfloat16_t> || std::is_same_v<T, cutlass::half_t>);
#if defined(VOREL_EMULATED_DEVICE)
  return uint32_t(T(lo).raw()) | uint32_t(T(hi).raw()) << 16;
#else
  if constexpr (std::is_same_v<T, cutlass::bfloat16_t>) {
    const __nv_bfloat162 pair = __floats2bfloat162_rn(lo, hi);
    return reinterpret_cast<const uint32_t&>(pair);
  } else {
    const __half2 pair = __floats2half2_rn(lo, hi);
    return reinterpret_cast<const uint32_t&>(pair);
  }
#endif
}

// Values 2w and 2w + 1 of a fragment into word w.
template <class T, int N>
__device__ inline void pack_fragment(const float (&values)[N], uint32_t (&words)[N / 2]) {
#pragma unroll
  for (int w = 0; w < N / 2; ++w) words[w] = pack_rn<T>(values[2 * w], values[2 * w + 1]);
}

}  // namespace vorel::platform
