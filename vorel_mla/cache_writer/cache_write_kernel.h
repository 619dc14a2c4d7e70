// The cache writer's kernel: one warp per new token row (a token of one key/value head). Lane l
// holds latent channels 8l .. 8l+7 and 256+8l .. 256+8l+7, each piece one 16-byte load, so that
// every load and store instruction of the warp covers one contiguous span; lanes 0-7 hold rope
// channels 8l .. 8l+7. A 128-channel group of the latent channels is then one piece of each of 16
// lanes: its scale is reduced among them by shuffles, without shared memory.
#pragma once

#include <cutlass/numeric_types.h>

#include <cstdint>
#include <type_traits>

#include "vorel_mla/cache_writer/cache_write_params.h"
#include "vorel_mla/device_checks.h"
#include "vorel_mla/platform/convert.h"
#include "vorel_mla/platform/device_runtime.h"

namespace vorel {

constexpr int kCacheWriteWarps = 4;  // token rows per block

// Bounds of the e4m3 values and of the group scales.
constexpr float kE4m3Max = 448.f;
// The smallest normal float32: the scale of every group whose amax / 448 lies below it (all-zero
// groups included), so that no quotient divides by zero or by a subnormal scale.
constexpr float kMinGroupScale = 0x1p-126f;

// Eight 16-bit values of a piece, widened exactly to float32.
template <class Element>
__device__ inline void widen_piece(const uint4& piece, float (&x)[8]) {
  const uint32_t words[4] = {piece.x, piece.y, piece.z, piece.w};
#pragma unroll
  for (int w = 0; w < 4; ++w) {
    x[2 * w] = float(Element::bitcast(uint16_t(words[w] & 0xffffu)));
    x[2 * w + 1] = float(Element::bitcast(uint16_t(words[w] >> 16)));
  }
}

// e4m3 of each float32 quotient x / scale, rounded to nearest even and saturating at +-448; the
// first value in the low byte.
__device__ inline uint2 quantise_piece(const float (&x)[8], float scale) {
  uint16_t pairs[4];
#pragma unroll
  for (int p = 0; p < 4; ++p)
    platform::Cvt_e4m3x2_f32_satfinite::convert(x[2 * p] / scale, x[2 * p + 1] / scale, pairs[p]);
  return {uint32_t(pairs[0]) | uint32_t(pairs[1]) << 16, uint32_t(pairs[2]) | uint32_t(pairs[3]) << 16};
}

__device__ inline uint32_t larger(uint32_t a, uint32_t b) { return a > b ? a : b; }

// The largest |x| as float32 bits, compared as integers: for magnitudes the order of the values,
// with NaN above infinity, so that a NaN channel makes its group's scale NaN.
__device__ inline uint32_t abs_max_bits(const float (&x)[8], uint32_t amax_bits) {
#pragma unroll
  for (int i = 0; i < 8; ++i) amax_bits = larger(amax_bits, platform::float_bits(x[i]) & 0x7fffffffu);
  return amax_bits;
}

// A group's scale from its amax: amax / 448 in float32, or the smallest power of two 2^k with
// amax <= 448 * 2^k; at least 2^-126 either way. A NaN or infinite amax is its own scale.
__device__ inline float group_scale(uint32_t amax_bits, bool power_of_two) {
  const float amax = platform::bits_float(amax_bits);
  if (amax_bits >= 0x7f800000u) return amax;
  if (!power_of_two) {
    const float scale = amax / kE4m3Max;
    return scale < kMinGroupScale ? kMinGroupScale : scale;
  }
  // amax = 1.f x 2^e with 448 = 1.75 x 2^8: 2^(e-8) when 1.f <= 1.75, else 2^(e-7). A subnormal
  // amax or zero (biased exponent 0) lands far below the floor.
  const int e = int(amax_bits >> 23) - 127, k = e - 8 + ((amax_bits & 0x7fffffu) > 0x600000u);
  return platform::bits_float(uint32_t((k < -126 ? -126 : k) + 127) << 23);
}

__device__ inline uint4 load_piece(const void* p) { return *static_cast<const uint4*>(p); }
__device__ inline void store_piece(void* p, uint4 v) { *static_cast<uint4*>(p) = v; }
__device__ inline void store_piece(void* p, uint2 v) { *static_cast<uint2*>(p) = v; }

template <class Element, CacheLayout kLayout>
__global__ void __launch_bounds__(32 * kCacheWriteWarps) cache_write_kernel(const Cache_write_params params) {
  static_assert(kLayout != CacheLayout::kE4m3GroupScales || std::is_same_v<Element, cutlass::bfloat16_t>,
                "the 656-byte tokens hold bfloat16 rope channels");
  const int lane = threadIdx.x % 32;
  const int64_t row = int64_t(blockIdx.x) * kCacheWriteWarps + threadIdx.x / 32;
  if (row >= int64_t(params.num_tokens) * params.num_heads_k) return;  // whole warps
  const int token = int(row / params.num_heads_k), head = int(row % params.num_heads_k);
  const int64_t slot = params.slots_are_int64 ? static_cast<const int64_t*>(params.slots_ptr)[token]
                                              : static_cast<const int32_t*>(params.slots_ptr)[token];
  if (slot == -1) return;  // a padding token: nothing to write
  VOREL_DEVICE_CHECK(slot >= 0 && slot < params.num_slots,
                     "a slot names no token of the cache (a slot is page x page_block_size + offset, or -1)");

  char* out = static_cast<char*>(params.cache_ptr) + slot / params.page_block_size * params.cache_page_stride +
              slot % params.page_block_size * params.cache_row_stride + head * params.cache_head_stride;
  const Element* latent = static_cast<const Element*>(params.latent_ptr) + token * params.latent_token_stride +
                          head * params.latent_head_stride;
  const Element* rope =
      static_cast<const Element*>(params.rope_ptr) + token * params.rope_token_stride + head * params.rope_head_stride;
  const uint4 low = load_piece(latent + 8 * lane), high = load_piece(latent + 256 + 8 * lane);
  const bool rope_lane = lane < 8;
  const uint4 rope_piece = rope_lane ? load_piece(rope + 8 * lane) : uint4{};

  if constexpr (kLayout == CacheLayout::kSixteenBit) {
    store_piece(out + 16 * lane, low);
    store_piece(out + 512 + 16 * lane, high);
    if (rope_lane) store_piece(out + 1024 + 16 * lane, rope_piece);
  } else {
    float x_low[8], x_high[8];
    widen_piece<Element>(low, x_low);
    widen_piece<Element>(high, x_high);
    if constexpr (kLayout == CacheLayout::kE4m3TensorScale) {
      const float scale = *params.k_scale_ptr;
      // A zero, negative or non-finite scale would store NaN or saturated values throughout.
      VOREL_DEVICE_CHECK(scale > 0.f && scale <= 0x1.fffffep127f, "k_scale is not a positive finite number");
      store_piece(out + 8 * lane, quantise_piece(x_low, scale));
      store_piece(out + 256 + 8 * lane, quantise_piece(x_high, scale));
      if (rope_lane) {
        float x_rope[8];
        widen_piece<Element>(rope_piece, x_rope);
        store_piece(out + 512 + 8 * lane, quantise_piece(x_rope, scale));
      }
    } else {
      // Lanes 16h .. 16h+15 hold group h in their low pieces and group 2 + h in their high ones.
      uint32_t amax_low = abs_max_bits(x_low, 0), amax_high = abs_max_bits(x_high, 0);
#pragma unroll
      for (int offset = 8; offset >= 1; offset /= 2) {
        amax_low = larger(amax_low, __shfl_xor_sync(0xffffffffu, amax_low, offset));
        amax_high = larger(amax_high, __shfl_xor_sync(0xffffffffu, amax_high, offset));
      }
      const float scale_low = group_scale(amax_low, params.power_of_two_scales),
                  scale_high = group_scale(amax_high, params.power_of_two_scales);
      store_piece(out + 8 * lane, quantise_piece(x_low, scale_low));
      store_piece(out + 256 + 8 * lane, quantise_piece(x_high, scale_high));
      const float scale_1 = __shfl_sync(0xffffffffu, scale_low, 16), scale_3 = __shfl_sync(0xffffffffu, scale_high, 16);
      if (lane == 0)
        store_piece(out + 512, uint4{platform::float_bits(scale_low), platform::float_bits(scale_1),
                                     platform::float_bits(scale_high), platform::float_bits(scale_3)});
      if (rope_lane) store_piece(out + 528 + 16 * lane, rope_piece);
    }
  }
}

}  // namespace vorel
