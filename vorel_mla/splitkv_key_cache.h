// How the copying warpgroup turns key blocks of the cache into the 16-bit key tiles the products
// read, by the cache's layout, and what the results' scaling owes to it.
//
// The copy loop (vorel_fwd_splitkv_mla.h) has one tile free for the next block from the block
// barrier until the next one, and calls a cache's steps at fixed points of that stretch:
// prefetch(stage) once the block's pages are known, at_barrier(stage, tile) right after the
// barrier that frees the tile, in_flight(stage, tile) while the loop's own output product runs;
// fill(tile) copies the first block of a work item at once. A Stage is what a thread carries in
// registers from one step to the next. The copies of a 16-bit cache are asynchronous and need no
// stage. An 8-bit cache goes through registers: each row of a block is loaded at least one step
// before it is widened and stored, so that the widening runs while the score product (after the
// barrier) or the output product (in flight) has the tensor core, never while a product waits
// for it; the tile receives only the 16-bit stores, as many bytes as a 16-bit cache's copies land.
//
// A cache type provides: Stored, the cache's element; Scale, what the kernel reads once to scale
// its results, and the scales it folds in; orient_query, what the copying thread does to its part
// of the query tile before the first product; Stage and the steps above.
#pragma once

#include "vorel_mla/device_checks.h"
#include "vorel_mla/platform/async_copy.h"
#include "vorel_mla/platform/convert.h"
#include "vorel_mla/platform/global_load.h"
#include "vorel_mla/platform/shared_access.h"
#include "vorel_mla/splitkv_tile_ops.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"
#include "vorel_mla/vorel_mla_params.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace vorel {

// Results of a cache whose keys are used as they are widened: the softmax scale as given.
struct UnscaledResults {
  struct Scale {};

  __device__ static Scale scale(const Vorel_fwd_mla_params&) { return {}; }
  __device__ static float softmax_scale(const Vorel_fwd_mla_params& params, Scale) { return params.softmax_scale; }
  __device__ static float softmax_scale_log2(const Vorel_fwd_mla_params& params, Scale) {
    return params.softmax_scale_log2;
  }
  __device__ static void scale_output(float (&)[2], Scale) {}
  __device__ static constexpr float query_sign(const Vorel_fwd_mla_params&, Scale) { return 1.f; }
};

// Results of keys that are one float32 scale, read from the device, times the widened ones. The
// scale factors out of both products: the scores are scaled by softmax_scale x scale and the
// outputs by scale, float32 products that are exact for a power-of-two scale.
//
// Any finite k_scale is served, zero and negative ones too (quantising an all-zero cache gives a
// zero scale; a tiny one's product with softmax_scale underflows to zero). The sign of the scores'
// factor goes into the query tile, once per work item (negated, or zeroed where the factor is
// zero: query_sign), so that masked keys stay -infinity and the running maximum is that of the
// scaled scores; the softmax scales them by the factor's magnitude. Where the factor is zero every
// visible key scores 0 (uniform weights), whatever positive number stands in for it.
struct TensorScaledResults {
  struct Scale {
    float k_scale;
    float scores_log2;  // the softmax's factor, formed once: ptxas would form it anew every block
  };

  // The scale lives on the device, so only the kernel can refuse a NaN or infinite one (or one
  // whose scores' factor overflows), which would make every result NaN.
  __device__ static Scale scale(const Vorel_fwd_mla_params& params) {
    const float scale = *params.k_scale_ptr, factor = params.softmax_scale_log2 * scale;
    VOREL_MMA_KERNEL_CHECK(fabsf(scale) <= FLT_MAX && fabsf(factor) <= FLT_MAX,
                           "k_scale is NaN or infinite, or its product with softmax_scale overflows float32");
    return {scale, factor != 0.f ? fabsf(factor) : 1.f};
  }
  __device__ static float softmax_scale(const Vorel_fwd_mla_params& params, Scale scale) {
    return fabsf(params.softmax_scale * scale.k_scale);
  }
  __device__ static float softmax_scale_log2(const Vorel_fwd_mla_params&, Scale scale) { return scale.scores_log2; }
  __device__ static void scale_output(float (&inv)[2], Scale scale) {
    inv[0] *= scale.k_scale, inv[1] *= scale.k_scale;
  }
  // The sign of the scores' factor softmax_scale_log2 * k_scale (1, -1 or 0), formed anew for each
  // work item from the scale and the parameters, so that the block loop holds no third float.
  __device__ static float query_sign(const Vorel_fwd_mla_params& params, Scale scale) {
    const float factor = params.softmax_scale_log2 * scale.k_scale;
    return factor > 0.f ? 1.f : factor < 0.f ? -1.f : 0.f;
  }
};

// Keys of the query's element type, copied asynchronously as they are.
template <class Kernel_traits>
struct SameTypeKeyCache : UnscaledResults {
  using Element = typename Kernel_traits::Element;
  using Stored = Element;
  using Ops = SplitkvTileOps<Kernel_traits>;
  struct Stage {};

  __device__ static void orient_query(Element*, int, int, const Vorel_fwd_mla_params&, Scale) {}
  template <class RowAddress>
  __device__ static void fill(Element* tile, int i, RowAddress row_address, int valid_rows) {
    Ops::copy_tile(tile, i, row_address, valid_rows, true);
  }
  template <class RowAddress>
  __device__ static void prefetch(Stage&, int, RowAddress) {}
  template <class RowAddress>
  __device__ static void at_barrier(Stage&, Element* tile, int i, RowAddress row_address) {
    Ops::copy_tile(tile, i, row_address, Kernel_traits::kBlockN, false);
  }
  __device__ static void in_flight(Stage&, Element*, int) {}
};

// The two 8-bit layouts: where a token's e4m3 channels, scales and 16-bit channels lie. A
// thread widens, in each of its rows, the 8-byte pieces i % 8 + 8 j of e4m3 channels (into the
// 16-byte chunk of the same index) and copies the 16-byte chunk i % 8 of 16-bit channels after
// them, if the layout has any.

// 576 e4m3 channels, all scaled by one float32 of the device.
struct E4m3TensorScaled : TensorScaledResults {
  static constexpr int kPieces = 9;                 // 8-byte pieces a thread widens per row
  static constexpr int kInFlightPieces = 17;        // of a block's 36 widened in flight (18 spill)
  static constexpr bool kGroupScaled = false;       // widened exactly; the scale is folded in
  static constexpr int kScalesAt = 0, kWideAt = 0;  // no group scales, no 16-bit channels
};

// 656-byte tokens: 512 e4m3 latent channels; four little-endian float32 scales, scale g for
// channels 128 g to 128 g + 127; 64 bfloat16 rope channels. A latent channel is the bfloat16
// rounding of the float32 product of its value and its scale; the rope channels are the last
// 64 of the key tile.
struct E4m3GroupScaledTokens : UnscaledResults {
  static constexpr int kPieces = 8;
  static constexpr int kInFlightPieces = 8;  // of a block's 32 widened in flight (9 spill)
  static constexpr bool kGroupScaled = true;
  static constexpr int kScalesAt = 512, kWideAt = 528;
  static constexpr int kRecordBytes = 656;
};

// Keys of an 8-bit Layout (above). Thread i loads its rows r = copy_row(i, k), each into slot k of
// its Stage: its pieces (and their scales), zeros for rows from valid_rows on, which are past the
// sequence's end and read nothing; storing a slot widens each piece to one 16-byte chunk. The
// registers bound the schedule: the output product holds the accumulators and P, so only the
// Layout's kInFlightPieces (the block's last ones in row order: row 3's, then row 2's last) and
// row 0 of the next block, being loaded, live across it (more spill); between the wait for the
// free tile and the wait for P, P is not yet held and rows 1 to 3 load at once.
// The 8 lanes of a quarter-warp share a row and store chunks i % 8 + 8 j, which the swizzle puts
// at 8 different 16-byte bank groups: every 128-bit store takes one wavefront.
template <class Kernel_traits, class Layout>
struct E4m3KeyCache : Layout {
  using Element = typename Kernel_traits::Element;
  using Stored = uint8_t;
  static constexpr int kRows = Kernel_traits::kBlockN / 16;  // rows a thread copies of a block
  static constexpr int kPieces = Layout::kPieces;
  static constexpr bool kGroupScaled = Layout::kGroupScaled;
  static constexpr bool kWideChannels = Layout::kWideAt > 0;
  // Pieces of a block widened while the output product runs (the last ones), after the others:
  // the layout's for a bfloat16 query (its widening goes through float32); row 3's 9 for a
  // float16 one (one conversion per pair), with which it also fits without spilling (with none,
  // ptxas spilled values that live across the block loops).
  static constexpr int kFloat16InFlightPieces = 9;
  static constexpr int kInFlightPieces =
      std::is_same_v<Element, cutlass::half_t> ? kFloat16InFlightPieces : Layout::kInFlightPieces;
  static_assert(kRows == 4 && 8 * (kPieces + kWideChannels) == Kernel_traits::kHeadDim / 8);
  static_assert(kInFlightPieces <= (kRows - 1) * kPieces, "row 0's slot takes the next block's loads in flight");
  static_assert(!kGroupScaled || std::is_same_v<Element, cutlass::bfloat16_t>);

  struct Stage {
    uint2 pieces[kRows][kPieces];
    float4 scales[kRows];  // of a group-scaled layout
  };

  template <class RowAddress>
  __device__ static void fill(Element* tile, int i, RowAddress row_address, int valid_rows) {
    copy_wide_channels(tile, i, row_address, valid_rows);
    // Row by row: the registers of one slot (the accumulators are not held yet, but more rows at
    // once spill).
    Stage stage;
#pragma unroll
    for (int k = 0; k < kRows; ++k) {
      load(stage, k, i, row_address, valid_rows);
      store(stage, k, tile, i);
    }
  }
  // The copies of the thread's query rows below valid_rows are in flight, not yet committed, and
  // no key copies are: a positive factor leaves them so, any other waits for them and puts its
  // sign into them. Before the first block's loads, so that neither holds registers the other needs.
  __device__ static void orient_query(Element* q_tile, int i, int valid_rows, const Vorel_fwd_mla_params& params,
                                      typename Layout::Scale scale) {
    const float sign = Layout::query_sign(params, scale);
    if (sign == 1.f) return;
    platform::async_copy_commit();
    platform::async_copy_wait<0>();
    SplitkvTileOps<Kernel_traits>::negate_or_zero(q_tile, i, valid_rows, sign == 0.f);
  }
  template <class RowAddress>
  __device__ static void prefetch(Stage& stage, int i, RowAddress row_address) {
    load(stage, 0, i, row_address, Kernel_traits::kBlockN);
  }
  template <class RowAddress>
  __device__ static void at_barrier(Stage& stage, Element* tile, int i, RowAddress row_address) {
    store(stage, 0, tile, i);
    copy_wide_channels(tile, i, row_address, Kernel_traits::kBlockN);
#pragma unroll
    for (int k = 1; k < kRows; ++k) load(stage, k, i, row_address, Kernel_traits::kBlockN);
    for_rows_1_to_3([&]<int K>() { store<0, kFirstInFlight<K>>(stage, K, tile, i); });
  }
  __device__ static void in_flight(Stage& stage, Element* tile, int i) {
    for_rows_1_to_3([&]<int K>() { store<kFirstInFlight<K>, kPieces>(stage, K, tile, i); });
  }

 private:
  template <class RowAddress>
  __device__ static void load(Stage& stage, int k, int i, RowAddress row_address, int valid_rows) {
    using Load = platform::Global_load_l2;
    const int r = copy_row(i, k);
    if (r < valid_rows) {
      const uint8_t* row = row_address(r, k);
      // The thread's first piece, and the others at constant distances: offsets of the loads
      // themselves (from (i % 8 + 8 j) * 8, ptxas forms every address anew, three instructions a load).
      const uint8_t* first = row + 8 * (i % 8);
#pragma unroll
      for (int j = 0; j < kPieces; ++j) stage.pieces[k][j] = Load::load(reinterpret_cast<const uint2*>(first + 64 * j));
      if constexpr (kGroupScaled)
        stage.scales[k] = Load::load(reinterpret_cast<const float4*>(row + Layout::kScalesAt));
    } else {
#pragma unroll
      for (int j = 0; j < kPieces; ++j) stage.pieces[k][j] = uint2{0, 0};
      if constexpr (kGroupScaled) stage.scales[k] = float4{0.f, 0.f, 0.f, 0.f};
    }
  }

  // The 16-bit channels of all the thread's rows need no widening: copied asynchronously, as a
  // 16-bit cache's, and zeroed from valid_rows on.
  template <class RowAddress>
  __device__ static void copy_wide_channels(Element* tile, int i, RowAddress row_address, int valid_rows) {
    if constexpr (kWideChannels) {
      char* first = reinterpret_cast<char*>(tile) + tile_byte_offset(copy_row(i, 0), 8 * (i % 8) + 64 * kPieces);
#pragma unroll
      for (int k = 0; k < Kernel_traits::kBlockN / 16; ++k) {
        const int r = copy_row(i, k);
        char* chunk = first + tile_byte_offset(16 * k, 0);
        if (r < valid_rows) platform::Async_copy_16::copy(row_address(r, k) + Layout::kWideAt + 16 * (i % 8), chunk);
        else platform::store_shared(reinterpret_cast<uint4*>(chunk), uint4{0, 0, 0, 0});
      }
    }
  }

  // Row K's first piece that is widened in flight (kPieces: none is).
  template <int K>
  static constexpr int kFirstInFlight = std::clamp(kRows* kPieces - kInFlightPieces - K * kPieces, 0, kPieces);
  // f.template operator()<K>() for rows K = 1 to 3, whose piece ranges are constants.
  template <class F>
  __device__ static void for_rows_1_to_3(F&& f) {
    static_assert(kRows == 4);
    f.template operator()<1>(), f.template operator()<2>(), f.template operator()<3>();
  }

  // Pieces [First, End) of slot k.
  template <int First = 0, int End = kPieces>
  __device__ static void store(const Stage& stage, int k, Element* tile, int i) {
    // Chunk i % 8 of row k; piece j goes j 64-column blocks further.
    char* row = reinterpret_cast<char*>(tile) + tile_byte_offset(copy_row(i, k), 8 * (i % 8));
#pragma unroll
    for (int j = First; j < End; ++j) {
      const uint2 bytes = stage.pieces[k][j];
      uint2 a, b;
      if constexpr (kGroupScaled) {
        // Piece j holds channels 64 j + 8 (i % 8) onwards: group j / 2.
        const float4 s = stage.scales[k];
        const float scale = j / 2 == 0 ? s.x : j / 2 == 1 ? s.y : j / 2 == 2 ? s.z : s.w;
        a = platform::dequantize_e4m3x4_bf16(bytes.x, scale);
        b = platform::dequantize_e4m3x4_bf16(bytes.y, scale);
      } else {
        a = platform::widen_e4m3x4<Element>(bytes.x), b = platform::widen_e4m3x4<Element>(bytes.y);
      }
      platform::store_shared(reinterpret_cast<uint4*>(row + tile_byte_offset(0, 64 * j)), uint4{a.x, a.y, b.x, b.y});
    }
  }
};

}  // namespace vorel
