// How the copying warpgroup turns key blocks of the cache into the 16-bit key tiles the products
// read, by the cache's element type. A cache of the query's type is copied as it is. An e4m3
// cache with one scale per tensor is copied as its bytes into the tile, half of every 32 bytes
// the 16-bit keys will take; once they have landed, each thread widens the bytes it copied in
// place, exactly, to the query's type (land). A thread widens only bytes it copied itself into
// chunks only it writes, so the landing needs no barrier between the threads. The scale factors
// out of both products: it is folded into the softmax scale and the output factor instead.
//
// A cache type provides: Stored, the cache's element; Scale, what the kernel reads once to
// scale its results, and the scales it folds in; orient_query, what the copying thread does to
// its part of the query tile before the first product; copy_tile, the asynchronous copy of a key
// block (rows from valid_rows on zeroed when zero_invalid is set, else left alone); land, what
// the copying thread does to its part of the tile after the wait that lands the copy.
#pragma once

#include "vorel_mla/device_checks.h"
#include "vorel_mla/platform/async_copy.h"
#include "vorel_mla/platform/convert.h"
#include "vorel_mla/platform/shared_access.h"
#include "vorel_mla/splitkv_tile_ops.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"
#include "vorel_mla/vorel_mla_params.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace vorel {

// Keys of the query's element type.
template <class Kernel_traits>
struct SameTypeKeyCache {
  using Element = typename Kernel_traits::Element;
  using Stored = Element;
  struct Scale {};

  __device__ static Scale scale(const Vorel_fwd_mla_params&) { return {}; }
  __device__ static float softmax_scale(const Vorel_fwd_mla_params& params, Scale) { return params.softmax_scale; }
  __device__ static float softmax_scale_log2(const Vorel_fwd_mla_params& params, Scale) {
    return params.softmax_scale_log2;
  }
  __device__ static void scale_output(float (&)[2], Scale) {}
  __device__ static void orient_query(Element*, int, int, const Vorel_fwd_mla_params&, Scale) {}

  template <class RowAddress>
  __device__ static void copy_tile(Element* tile, int i, RowAddress row_address, int valid_rows, bool zero_invalid) {
    SplitkvTileOps<Kernel_traits>::copy_tile(tile, i, row_address, valid_rows, zero_invalid);
  }
  __device__ static void land(Element*, int) {}
};

// Keys of torch.float8_e4m3fn times one float32 scale, read from the device. Every e4m3 value is
// a value of either 16-bit type, so the products see the unscaled keys exactly; the scores are
// scaled by softmax_scale x scale and the outputs by scale, float32 products that are exact for
// a power-of-two scale.
//
// Thread i copies of each of its rows r = copy_row(i, k) the 16-byte pieces p = i % 8 + 8 j
// below kPieces: 16 keys, which become the 16-bit chunks 2p and 2p + 1 of the row (columns
// 16 p to 16 p + 15). Eight threads read 128 bytes of a row. The piece lands in chunk 2p + h,
// h = (p / 4) % 2 = (i % 8) / 4: the eight threads of a quarter-warp land their pieces in two
// 64-column blocks 8 KiB apart, whose chunks share banks, so those of the second block take the
// odd chunks and the eight 16-byte accesses hit eight bank groups. The widening stores the
// landing chunk's half first and the other half second, so that each of its two stores also
// hits eight bank groups.
template <class Kernel_traits>
struct E4m3KeyCache {
  using Element = typename Kernel_traits::Element;
  using Stored = uint8_t;
  // Any finite k_scale is served, zero and negative ones too (quantising an all-zero cache gives a
  // zero scale; a tiny one's product with softmax_scale underflows to zero). The sign of the
  // scores' factor goes into the query tile, once per work item (negated, or zeroed where the
  // factor is zero), so that masked keys stay -infinity and the running maximum is that of the
  // scaled scores; the softmax scales them by the factor's magnitude. Where the factor is zero
  // every visible key scores 0 (uniform weights), whatever positive number stands in for it.
  struct Scale {
    float k_scale;
    float scores_log2;  // the softmax's factor, formed once: ptxas would form it anew every block
    float factor_sign;  // of softmax_scale_log2 * k_scale: 1, -1 or 0
  };
  static constexpr int kRows = Kernel_traits::kBlockN / 16;  // rows a thread copies of a block
  static constexpr int kPieces = Kernel_traits::kHeadDim / 16;
  static constexpr int kPiecesPerThread = (kPieces + 7) / 8;

  // The scale lives on the device, so only the kernel can refuse a NaN or infinite one (or one
  // whose scores' factor overflows), which would make every result NaN.
  __device__ static Scale scale(const Vorel_fwd_mla_params& params) {
    const float scale = *params.k_scale_ptr, factor = params.softmax_scale_log2 * scale;
    VOREL_MMA_KERNEL_CHECK(fabsf(scale) <= FLT_MAX && fabsf(factor) <= FLT_MAX,
                           "k_scale is NaN or infinite, or its product with softmax_scale overflows float32");
    return {scale, factor != 0.f ? fabsf(factor) : 1.f, factor > 0.f ? 1.f : factor < 0.f ? -1.f : 0.f};
  }
  __device__ static float softmax_scale(const Vorel_fwd_mla_params& params, Scale scale) {
    return fabsf(params.softmax_scale * scale.k_scale);
  }
  __device__ static float softmax_scale_log2(const Vorel_fwd_mla_params&, Scale scale) { return scale.scores_log2; }
  // The copies of the thread's query rows below valid_rows are in flight; a positive factor
  // leaves them so, any other waits for them.
  __device__ static void orient_query(Element* q_tile, int i, int valid_rows, const Vorel_fwd_mla_params&,
                                      Scale scale) {
    if (scale.factor_sign == 1.f) return;
    platform::async_copy_wait<0>();
    SplitkvTileOps<Kernel_traits>::negate_or_zero(q_tile, i, valid_rows, scale.factor_sign == 0.f);
  }
  __device__ static void scale_output(float (&inv)[2], Scale scale) {
    inv[0] *= scale.k_scale, inv[1] *= scale.k_scale;
  }

  // A zeroed row lands as zeros: the widened zero byte is a zero.
  template <class RowAddress>
  __device__ static void copy_tile(Element* tile, int i, RowAddress row_address, int valid_rows, bool zero_invalid) {
    char* landing = chunks(tile, i, landing_half(i));
#pragma unroll
    for (int k = 0; k < kRows; ++k) {
      const int r = copy_row(i, k);
      if (r < valid_rows) {
        const uint8_t* src = row_address(r, k) + 16 * (i % 8);
#pragma unroll
        for (int j = 0; j < kPiecesPerThread; ++j)
          if (piece(i, j) < kPieces) platform::Async_copy_16::copy(src + 128 * j, landing + offset(k, j));
      } else if (zero_invalid) {
#pragma unroll
        for (int j = 0; j < kPiecesPerThread; ++j)
          if (piece(i, j) < kPieces) platform::store_shared(reinterpret_cast<uint4*>(landing + offset(k, j)), uint4{});
      }
    }
  }

  // Row by row: the accumulators hold most registers. The landing chunk is half h of the
  // piece's 16-bit keys: bytes 8h to 8h + 7 of the piece widen into it, the others into the
  // other chunk.
  __device__ static void land(Element* tile, int i) {
    const int h = landing_half(i);
    char* landed = chunks(tile, i, h);
    char* other = chunks(tile, i, 1 - h);
#pragma unroll 1
    for (int k = 0; k < kRows; ++k) {
#pragma unroll
      for (int j = 0; j < kPiecesPerThread; ++j) {
        if (piece(i, j) >= kPieces) continue;
        uint4* first = reinterpret_cast<uint4*>(landed + offset(k, j));
        uint4* second = reinterpret_cast<uint4*>(other + offset(k, j));
        const uint4 bytes = platform::load_shared(first);
        const uint32_t own[2] = {h ? bytes.z : bytes.x, h ? bytes.w : bytes.y};
        const uint32_t rest[2] = {h ? bytes.x : bytes.z, h ? bytes.y : bytes.w};
        const uint2 a = platform::widen_e4m3x4<Element>(own[0]), b = platform::widen_e4m3x4<Element>(own[1]);
        const uint2 c = platform::widen_e4m3x4<Element>(rest[0]), d = platform::widen_e4m3x4<Element>(rest[1]);
        platform::store_shared(first, uint4{a.x, a.y, b.x, b.y});
        platform::store_shared(second, uint4{c.x, c.y, d.x, d.y});
      }
    }
  }

 private:
  __device__ static constexpr int piece(int i, int j) { return i % 8 + 8 * j; }
  __device__ static constexpr int landing_half(int i) { return i % 8 / 4; }
  // Chunk 2p + half of the thread's first row (k = 0) for j = 0; the thread's rows share their
  // low three bits, so the chunk of row k and piece j is offset(k, j) bytes further.
  __device__ static char* chunks(Element* tile, int i, int half) {
    return reinterpret_cast<char*>(tile) + tile_byte_offset(copy_row(i, 0), 16 * (i % 8) + 8 * half);
  }
  // 16 rows further is 2 KiB on; 128 columns further, two 64-column blocks of 8 KiB.
  __device__ static constexpr int offset(int k, int j) {
    return tile_byte_offset(16 * k, 0) + tile_byte_offset(0, 128 * j);
  }
};

}  // namespace vorel
