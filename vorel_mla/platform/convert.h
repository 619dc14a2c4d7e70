// Conversion of float32 pairs to the 16-bit element type, rounding to nearest even: two
// values per 32-bit word, the first (lower column) in the low half. On the GPU one packed
// conversion instruction; on the emulated device software rounding that agrees with the hardware
// on every input: CUTLASS's for bfloat16, and for float16 half_bits_rn (CUTLASS's float16 rounding
// shifts a signed 1 by up to 31 places).
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#include <cutlass/numeric_types.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if !defined(VOREL_EMULATED_DEVICE)
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#endif

namespace vorel::platform {

#if defined(VOREL_EMULATED_DEVICE)
// The float16 bits of f, rounded to nearest even; NaN becomes 0x7fff, as on the GPU.
inline uint16_t half_bits_rn(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = x >> 16 & 0x8000u, abs = x & 0x7fffffffu;
  if (abs > 0x7f800000u) return 0x7fff;
  if (abs >= 0x477ff000u) return uint16_t(sign | 0x7c00u);  // 65520 and up round to infinity
  if (abs >= 0x38800000u)                                   // 2^-14 and up: a normal float16
    return uint16_t(sign | (abs + 0xfffu + (abs >> 13 & 1u) - 0x38000000u) >> 13);
  if (abs < 0x33000000u) return uint16_t(sign);  // below 2^-25: zero
  // A subnormal float16: the significand in units of 2^-24, rounded to nearest even.
  const uint32_t shift = 126u - (abs >> 23), significand = (abs & 0x7fffffu) | 0x800000u;
  uint32_t q = significand >> shift;
  const uint32_t rest = significand & ((1u << shift) - 1u), half = 1u << (shift - 1u);
  if (rest > half || (rest == half && (q & 1u))) ++q;
  return uint16_t(sign | q);
}
#endif

template <class T>
__device__ inline uint32_t pack_rn(float lo, float hi) {
  static_assert(std::is_same_v<T, cutlass::bfloat16_t> || std::is_same_v<T, cutlass::half_t>);
#if defined(VOREL_EMULATED_DEVICE)
  if constexpr (std::is_same_v<T, cutlass::half_t>)
    return uint32_t(half_bits_rn(lo)) | uint32_t(half_bits_rn(hi)) << 16;
  else return uint32_t(T(lo).raw()) | uint32_t(T(hi).raw()) << 16;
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

#if defined(VOREL_EMULATED_DEVICE)
// The value of e4m3 bits: 4 exponent bits of bias 7, 3 significand bits, no infinities, and NaN
// for all bits of exponent and significand set.
inline float e4m3_value(uint32_t bits) {
  const int exponent = bits >> 3 & 15, significand = bits & 7;
  const float magnitude = exponent == 15 && significand == 7 ? __builtin_nanf("")
                          : exponent == 0                    ? std::ldexp(float(significand), -9)
                                                             : std::ldexp(float(8 + significand), exponent - 10);
  return bits & 0x80 ? -magnitude : magnitude;
}
#endif

#if !defined(VOREL_EMULATED_DEVICE)
// The e4m3 pair in half kHalf (0 low, 1 high) of a word as a float16 pair, exactly: the one
// conversion instruction, which reads either half in place (through the intrinsic's 16-bit
// argument ptxas first shifts the high half down, one more instruction per pair).
template <int kHalf>
__device__ inline uint32_t e4m3x2_to_f16x2(uint32_t bytes) {
  static_assert(kHalf == 0 || kHalf == 1);
  uint32_t pair;
  if constexpr (kHalf == 0)
    asm("{ .reg .b16 lo, hi; mov.b32 {lo, hi}, %1; cvt.rn.f16x2.e4m3x2 %0, lo; }" : "=r"(pair) : "r"(bytes));
  else asm("{ .reg .b16 lo, hi; mov.b32 {lo, hi}, %1; cvt.rn.f16x2.e4m3x2 %0, hi; }" : "=r"(pair) : "r"(bytes));
  return pair;
}

__device__ inline float2 f16x2_to_float2(uint32_t pair) {
  return __half22float2(reinterpret_cast<const __half2&>(pair));
}
#endif

// Four e4m3 values (the first in the low byte) as four values of T, two per word in the order of
// pack_rn. Exact: every e4m3 value is a value of either 16-bit type. On the GPU the conversion
// instruction of e4m3 pairs to float16 pairs, and for bfloat16 from those through float32.
template <class T>
__device__ inline uint2 widen_e4m3x4(uint32_t bytes) {
  static_assert(std::is_same_v<T, cutlass::bfloat16_t> || std::is_same_v<T, cutlass::half_t>);
#if defined(VOREL_EMULATED_DEVICE)
  uint32_t words[2];
  for (int w = 0; w < 2; ++w) {
    const float lo = e4m3_value(bytes >> 16 * w & 0xff), hi = e4m3_value(bytes >> (16 * w + 8) & 0xff);
    words[w] = pack_rn<T>(lo, hi);
  }
  return {words[0], words[1]};
#else
  const uint32_t lo = e4m3x2_to_f16x2<0>(bytes), hi = e4m3x2_to_f16x2<1>(bytes);
  if constexpr (std::is_same_v<T, cutlass::half_t>) {
    return {lo, hi};
  } else {
    const float2 a = f16x2_to_float2(lo), b = f16x2_to_float2(hi);
    return {pack_rn<T>(a.x, a.y), pack_rn<T>(b.x, b.y)};
  }
#endif
}

// Four e4m3 values (the first in the low byte) times a float32 scale, each product rounded to
// float32 and then to bfloat16 (nearest even), two per word in the order of pack_rn. On the GPU
// the e4m3 pairs are widened exactly to float16 pairs and from those to float32.
__device__ inline uint2 dequantize_e4m3x4_bf16(uint32_t bytes, float scale) {
  float v[4];
#if defined(VOREL_EMULATED_DEVICE)
  for (int c = 0; c < 4; ++c) v[c] = e4m3_value(bytes >> 8 * c & 0xff) * scale;
#else
  const float2 a = f16x2_to_float2(e4m3x2_to_f16x2<0>(bytes)), b = f16x2_to_float2(e4m3x2_to_f16x2<1>(bytes));
  v[0] = a.x * scale, v[1] = a.y * scale, v[2] = b.x * scale, v[3] = b.y * scale;
#endif
  return {pack_rn<cutlass::bfloat16_t>(v[0], v[1]), pack_rn<cutlass::bfloat16_t>(v[2], v[3])};
}

// The bits of a float32 value, and back.
__device__ inline uint32_t float_bits(float f) {
#if defined(VOREL_EMULATED_DEVICE)
  uint32_t x;
  std::memcpy(&x, &f, 4);
  return x;
#else
  return __float_as_uint(f);
#endif
}

__device__ inline float bits_float(uint32_t x) {
#if defined(VOREL_EMULATED_DEVICE)
  float f;
  std::memcpy(&f, &x, 4);
  return f;
#else
  return __uint_as_float(x);
#endif
}

#if defined(VOREL_EMULATED_DEVICE)
// The e4m3 bits of f, rounded to nearest even and saturating: magnitudes from 448 up (infinity
// included) become 448; NaN becomes 0x7f.
inline uint8_t e4m3_bits_rn_satfinite(float f) {
  const uint32_t x = float_bits(f), sign = x >> 24 & 0x80u, abs = x & 0x7fffffffu;
  if (abs > 0x7f800000u) return 0x7f;
  if (abs >= 0x43e00000u) return uint8_t(sign | 0x7eu);  // 448 and up
  if (abs >= 0x3c800000u)                                // 2^-6 and up: a normal e4m3, rebiased from 127 to 7
    return uint8_t(sign | ((abs + 0x7ffffu + (abs >> 20 & 1u)) >> 20) - (120u << 3));
  if (abs <= 0x3a800000u) return uint8_t(sign);  // up to 2^-10, half the smallest subnormal: zero
  // A subnormal e4m3: the significand in units of 2^-9, rounded to nearest even (8 is 2^-6, whose
  // bits are those of the smallest normal).
  const uint32_t shift = 141u - (abs >> 23), significand = (abs & 0x7fffffu) | 0x800000u;
  uint32_t q = significand >> shift;
  const uint32_t rest = significand & ((1u << shift) - 1u), half = 1u << (shift - 1u);
  if (rest > half || (rest == half && (q & 1u))) ++q;
  return uint8_t(sign | q);
}
#endif

// cvt.rn.satfinite.e4m3x2.f32: two float32 values to e4m3, the first in the low byte, rounded to
// nearest even and saturating at +-448 (infinities included); NaN stays NaN.
struct Cvt_e4m3x2_f32_satfinite {
  using DRegisters = uint16_t[1];
  using SRegisters = float[2];

  __device__ static void convert(const float& lo, const float& hi, uint16_t& pair) {
#if defined(VOREL_EMULATED_DEVICE)
    pair = uint16_t(e4m3_bits_rn_satfinite(lo) | e4m3_bits_rn_satfinite(hi) << 8);
#elif defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 890
    asm("cvt.rn.satfinite.e4m3x2.f32 %0, %2, %1;" : "=h"(pair) : "f"(lo), "f"(hi));
#else
    (void)lo, (void)hi, (void)pair;
    __trap();  // no such conversion before sm_89
#endif
  }
};

}  // namespace vorel::platform
