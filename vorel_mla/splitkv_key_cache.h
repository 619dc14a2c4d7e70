// How the copying warpgroup turns key blocks of the cache into the 16-bit key tiles the products
// read, by the cache's layout, and what the results' scaling owes to it.
//
// The copy loop (vorel_fwd_splitkv_mla.h) has one tile free for the next block from the block
// barrier until the next one, and calls a cache's steps at fixed points of that stretch:
// at_barrier(stage, tile) right after the barrier that frees the tile, in_flight(stage, tile)
// while the loop's own output product runs; fill(tile) copies the first block of a work item at
// once. Each step commits the copies it issues. A Stage is what a thread carries in registers
// from one step to the next. The copies of a 16-bit cache need no stage. An 8-bit cache's bytes
// land in the free tile too and are widened there, in the stretches where the score product
// (before the wait for P) or the output product (in flight) has the tensor core, never while a
// product waits for them.
//
// A cache type provides: Stored, the cache's element; Scale, what the kernel reads once to scale
// its results, and the scales it folds in; orient_query, what the copying thread does to its part
// of the query tile before the first product; Stage and the steps above; kHandsOverLastRow, and
// hand_over / take_over, the steps of a loop that has its scoring warpgroup widen a block's last
// row (no-ops where the cache has nothing to widen).
#pragma once

#include "vorel_mla/device_checks.h"
#include "vorel_mla/platform/async_copy.h"
#include "vorel_mla/platform/convert.h"
#include "vorel_mla/platform/global_load.h"
#include "vorel_mla/platform/shared_access.h"
#include "vorel_mla/splitkv_tile_ops.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"
#include "vorel_mla/vorel_mla_params.h"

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
  static constexpr bool kHandsOverLastRow = false;

  __device__ static void orient_query(Element*, int, int, const Vorel_fwd_mla_params&, Scale) {}
  template <class RowAddress>
  __device__ static void fill(Element* tile, int i, RowAddress row_address, int valid_rows) {
    Ops::copy_tile(tile, i, row_address, valid_rows, true);
    platform::async_copy_commit();
  }
  template <bool kLastRowHandedOver, class RowAddress>
  __device__ static void at_barrier(Stage&, Element* tile, int i, RowAddress row_address) {
    Ops::copy_tile(tile, i, row_address, Kernel_traits::kBlockN, false);
    platform::async_copy_commit();
  }
  template <bool kLastRowHandedOver>
  __device__ static void in_flight(Stage&, Element*, int) {}
  __device__ static void hand_over(const Stage&, Element*, int) {}
  __device__ static void take_over(Element*, int) {}
};

// The two 8-bit layouts: where a token's e4m3 channels, scales and 16-bit channels lie. Both
// begin with 512 e4m3 channels, which pass through the key tile (E4m3KeyCache).

// 576 e4m3 channels, all scaled by one float32 of the device; a thread widens its 8 bytes of the
// last 64 from registers.
struct E4m3TensorScaled : TensorScaledResults {
  static constexpr bool kGroupScaled = false;  // widened exactly; the scale is folded in
};

// 656-byte tokens: 512 e4m3 latent channels; four little-endian float32 scales, scale g for
// channels 128 g to 128 g + 127; 64 bfloat16 rope channels. A latent channel is the bfloat16
// rounding of the float32 product of its value and its scale; the rope channels are the last
// 64 of the key tile, copied as they are.
struct E4m3GroupScaledTokens : UnscaledResults {
  static constexpr bool kGroupScaled = true;
  static constexpr int kScalesAt = 512, kWideAt = 528;
};

// Keys of an 8-bit Layout (above), widened in place in the key tile. Thread i copies, of each of
// its rows r = copy_row(i, k) but the first, the 16 bytes of channels 16 (i % 8) + 128 m (pair m,
// m = 0 to 3) asynchronously into one of the two 16-byte chunks they widen to (the staging chunk);
// once they have landed it reads both halves back and stores both chunks. Each thread reads and
// overwrites only the bytes its own copies wrote, so the in-place widening needs no barrier, and
// no rows wait in registers across the output product (only their side values): every copy of a
// block is issued at once as its tile is freed. Per row, the Layout's side value comes through registers: the four
// scales of a token, or a one-scale row's last 8 bytes.
//
// Row 0 comes through registers (its bytes then cost the shared memory only the widened stores)
// and is widened before the wait for P; rows 1 to 3 while the output product runs, each after the
// wait for its own group. A loop whose output products outlast one warpgroup's widening (the
// 64-row loop's) hands row 3 over to the scoring warpgroup as they start instead (hand_over:
// every group has landed, the row's side value among them, copied into the row's first other
// chunk), which widens it while its own output product runs (take_over, thread i taking thread
// i's row). Registers bound the choice of rows: more of them through registers spill.
//
// The staging chunk of lanes i % 8 < 4 is the even one of their pair, of the others the odd one:
// the 8 lanes of a row land and store their chunks in 8 different 16-byte bank groups (one
// wavefront per 16-byte access), and the 16 lanes of two rows read 8-byte halves from 32
// different banks (rows r and r + 1 swizzle the chunks by XOR with different low bits).
template <class Kernel_traits, class Layout>
struct E4m3KeyCache : Layout {
  using Element = typename Kernel_traits::Element;
  using Stored = uint8_t;
  static constexpr int kRows = Kernel_traits::kBlockN / 16;  // rows a thread copies of a block
  static constexpr int kPairs = 4;                           // 16-byte pieces of the first 512 channels
  static constexpr bool kHandsOverLastRow = true;            // can be: the loop chooses
  static constexpr int kTailAt = 512;                        // a one-scale row's last 64 channels
  static constexpr int kPairStride = tile_byte_offset(0, 128);
  static constexpr int kRowStride = tile_byte_offset(16, 0);  // from copy_row(i, k) to copy_row(i, k + 1)
  static constexpr bool kGroupScaled = Layout::kGroupScaled;
  static_assert(kRows == 4 && Kernel_traits::kHeadDim == 576 && kPairStride == 16384 && kRowStride == 2048);
  static_assert(!kGroupScaled || std::is_same_v<Element, cutlass::bfloat16_t>);

  using Side = std::conditional_t<kGroupScaled, float4, uint2>;
  struct Stage {
    Side side[kRows];
    uint4 first_row[kPairs];  // row 0's pairs in registers
  };

  template <class RowAddress>
  __device__ static void fill(Element* tile, int i, RowAddress row_address, int valid_rows) {
    Stage stage;
    load_first_row(stage, tile, i, row_address, valid_rows);
#pragma unroll
    for (int k = 1; k < kRows; ++k) issue(stage, k, tile, i, row_address, valid_rows);
    platform::async_copy_commit();
    platform::async_copy_wait<0>();
    widen_first_row(stage, tile, i);
#pragma unroll
    for (int k = 1; k < kRows; ++k) widen(stage.side[k], k, tile, i);
  }
  // The copies of the thread's query rows below valid_rows are in flight, not yet committed, and
  // no key copies are: a positive factor leaves them so, any other waits for them and puts its
  // sign into them. Before the first block's copies, whose widening waits for them anyway.
  __device__ static void orient_query(Element* q_tile, int i, int valid_rows, const Vorel_fwd_mla_params& params,
                                      typename Layout::Scale scale) {
    const float sign = Layout::query_sign(params, scale);
    if (sign == 1.f) return;
    platform::async_copy_commit();
    platform::async_copy_wait<0>();
    SplitkvTileOps<Kernel_traits>::negate_or_zero(q_tile, i, valid_rows, sign == 0.f);
  }
  // The copies of rows 1 to 3 (one group per row), row 0's loads (after the others' copies: their
  // addresses are no longer held) with a group of its own for a token's rope channels, and row 0
  // widened before the wait for P.
  template <bool kLastRowHandedOver, class RowAddress>
  __device__ static void at_barrier(Stage& stage, Element* tile, int i, RowAddress row_address) {
#pragma unroll
    for (int k = 1; k < kRows; ++k) {
      issue(stage, k, tile, i, row_address, Kernel_traits::kBlockN, kLastRowHandedOver && k == kRows - 1);
      platform::async_copy_commit();
    }
    load_first_row(stage, tile, i, row_address, Kernel_traits::kBlockN);
    platform::async_copy_commit();
    widen_first_row(stage, tile, i);
  }
  // Rows 1 to 3, or, with row 3 handed over, rows 1 and 2, whose groups hand_over has waited for.
  template <bool kLastRowHandedOver>
  __device__ static void in_flight(Stage& stage, Element* tile, int i) {
    if constexpr (kLastRowHandedOver) {
#pragma unroll
      for (int k = 1; k < kRows - 1; ++k) widen(stage.side[k], k, tile, i);
    } else {
      widen_landed<1, kRows>(stage, tile, i);
    }
  }
  // Before the barrier that hands row 3 over, in flight: its copies have landed (with every other
  // row's), its side value among them.
  __device__ static void hand_over(const Stage&, Element*, int) { platform::async_copy_wait<0>(); }
  // After that barrier, in the scoring warpgroup: row 3 of thread i, fenced for the products.
  __device__ static void take_over(Element* tile, int i) {
    const uint4 landed = platform::load_shared(handed_over_side(tile, i));
    Side side;
    if constexpr (kGroupScaled) side = scales(landed);
    else side = i % 2 ? uint2{landed.z, landed.w} : uint2{landed.x, landed.y};
    widen(side, kRows - 1, tile, i);
    platform::fence_async_shared();
  }

 private:
  // Where the thread's staging chunk of pair 0 in row k lies, and the other chunk of the pair;
  // pair m is m * kPairStride further. The thread's rows share their low three bits, so row k's
  // chunks are row 0's and a constant (which ptxas folds into the accesses' offsets).
  __device__ static char* staging_chunk(Element* tile, int i, int k) {
    return reinterpret_cast<char*>(tile) + tile_byte_offset(i / 8, 16 * (i % 8) + 8 * (i % 8 / 4)) + kRowStride * k;
  }
  __device__ static char* other_chunk(Element* tile, int i, int k) {
    return reinterpret_cast<char*>(tile) + tile_byte_offset(i / 8, 16 * (i % 8) + 8 * (1 - i % 8 / 4)) + kRowStride * k;
  }
  // Where row 3's side value lands when the row is handed over: its first other chunk, free until
  // the row is widened (the 16 bytes of a one-scale row's tail that hold the thread's 8, in the
  // half of its parity).
  __device__ static uint4* handed_over_side(Element* tile, int i) {
    return reinterpret_cast<uint4*>(other_chunk(tile, i, kRows - 1));
  }
  // The chunk of channels 512 + 8 (i % 8) of row k: the tail or the rope channels.
  __device__ static char* last_chunk(Element* tile, int i, int k) {
    return reinterpret_cast<char*>(tile) + tile_byte_offset(i / 8, kTailAt + 8 * (i % 8)) + kRowStride * k;
  }

  // Row k's copies and side value; zeros for a row from valid_rows on, which is past the
  // sequence's end and reads nothing.
  template <class RowAddress>
  __device__ static void issue(Stage& stage, int k, Element* tile, int i, RowAddress row_address, int valid_rows,
                               bool handed_over = false) {
    char* staging = staging_chunk(tile, i, k);
    const int r = copy_row(i, k);
    if (r < valid_rows) {
      const uint8_t* row = row_address(r, k);
      if (handed_over) copy_side(k, tile, i, row);
      else load_side(stage, k, tile, i, row);
#pragma unroll
      for (int m = 0; m < kPairs; ++m)
        platform::Async_copy_16::copy(row + 16 * (i % 8) + 128 * m, staging + kPairStride * m);
    } else {
#pragma unroll
      for (int m = 0; m < kPairs; ++m)
        platform::store_shared(reinterpret_cast<uint4*>(staging + kPairStride * m), uint4{0, 0, 0, 0});
      zero_side(stage, k, tile, i);
    }
  }
  // Row k's side value into registers, and a token's rope channels into the tile.
  __device__ static void load_side(Stage& stage, int k, Element* tile, int i, const uint8_t* row) {
    using Load = platform::Global_load_l2;
    if constexpr (kGroupScaled) {
      stage.side[k] = scales(Load::load(reinterpret_cast<const uint4*>(row + Layout::kScalesAt)));
      platform::Async_copy_16::copy(row + Layout::kWideAt + 16 * (i % 8), last_chunk(tile, i, k));
    } else {
      stage.side[k] = Load::load(reinterpret_cast<const uint2*>(row + kTailAt + 8 * (i % 8)));
    }
  }
  // Row k's side value into the tile for the scoring warpgroup (handed_over_side), and a token's
  // rope channels.
  __device__ static void copy_side(int k, Element* tile, int i, const uint8_t* row) {
    if constexpr (kGroupScaled) {
      platform::Async_copy_16::copy(row + Layout::kScalesAt, handed_over_side(tile, i));
      platform::Async_copy_16::copy(row + Layout::kWideAt + 16 * (i % 8), last_chunk(tile, i, k));
    } else {
      platform::Async_copy_16::copy(row + kTailAt + 16 * (i % 8 / 2), handed_over_side(tile, i));
    }
  }
  __device__ static void zero_side(Stage& stage, int k, Element* tile, int i) {
    if constexpr (kGroupScaled) platform::store_shared(reinterpret_cast<uint4*>(last_chunk(tile, i, k)), uint4{});
    stage.side[k] = Side{};
  }

  // Row 0 of the block into registers, its side value, and a token's rope channels; zeros from
  // valid_rows on. Row 0 is widened soon after: through registers its bytes cost no shared-memory
  // traffic beyond the widened stores.
  template <class RowAddress>
  __device__ static void load_first_row(Stage& stage, Element* tile, int i, RowAddress row_address, int valid_rows) {
    using Load = platform::Global_load_l2;
    const int r = copy_row(i, 0);
    if (r < valid_rows) {
      const uint8_t* row = row_address(r, 0);
#pragma unroll
      for (int m = 0; m < kPairs; ++m)
        stage.first_row[m] = Load::load(reinterpret_cast<const uint4*>(row + 16 * (i % 8) + 128 * m));
      load_side(stage, 0, tile, i, row);
    } else {
      for (uint4& pair : stage.first_row) pair = uint4{0, 0, 0, 0};
      zero_side(stage, 0, tile, i);
    }
  }
  // The staging chunk's half of each pair first, as the stores' bank order wants.
  __device__ static void widen_first_row(const Stage& stage, Element* tile, int i) {
    const bool high_first = i % 8 / 4;
    widen(stage.side[0], 0, tile, i, [&](int m, int second) {
      const uint4 pair = stage.first_row[m];
      return bool(second) != high_first ? uint2{pair.z, pair.w} : uint2{pair.x, pair.y};
    });
  }

  // Rows [K, End), each once its group has landed (at_barrier's groups: rows 1 to 3, then row 0's).
  template <int K, int End>
  __device__ static void widen_landed(const Stage& stage, Element* tile, int i) {
    if constexpr (K < End) {
      platform::async_copy_wait<kRows - K>();
      widen(stage.side[K], K, tile, i);
      widen_landed<K + 1, End>(stage, tile, i);
    }
  }

  // Row k's staged pairs (both halves read before either chunk is written) and its tail, with the
  // row's side value.
  __device__ static void widen(const Side& side, int k, Element* tile, int i) {
    const int half = i % 8 / 4;  // of the staging chunk's pair: the half it widens
    const char* staging = staging_chunk(tile, i, k);
    widen(side, k, tile, i, [&](int m, int second) {
      return platform::load_shared(
          reinterpret_cast<const uint2*>(staging + kPairStride * m + (second ? 8 - 8 * half : 8 * half)));
    });
  }
  // Row k's pairs as piece(m, 0) (the staging chunk's half of pair m) and piece(m, 1) give them.
  template <class Piece>
  __device__ static void widen(const Side& side, int k, Element* tile, int i, Piece&& piece) {
    char* staging = staging_chunk(tile, i, k);
    char* other = other_chunk(tile, i, k);
#pragma unroll
    for (int m = 0; m < kPairs; ++m) {
      const uint2 own = piece(m, 0), next = piece(m, 1);
      const float scale = group_scale(side, m);
      platform::store_shared(reinterpret_cast<uint4*>(staging + kPairStride * m), widened(own, scale));
      platform::store_shared(reinterpret_cast<uint4*>(other + kPairStride * m), widened(next, scale));
    }
    if constexpr (!kGroupScaled)
      platform::store_shared(reinterpret_cast<uint4*>(last_chunk(tile, i, k)), widened(side, 1.f));
  }

  // A token's four scales from their bytes.
  __device__ static float4 scales(uint4 bits) {
    return {platform::bits_float(bits.x), platform::bits_float(bits.y), platform::bits_float(bits.z),
            platform::bits_float(bits.w)};
  }
  // Scale g of a token's side value (a one-scale layout's scale is folded into the results).
  __device__ static float group_scale(const Side& side, int g) {
    if constexpr (kGroupScaled) return g == 0 ? side.x : g == 1 ? side.y : g == 2 ? side.z : side.w;
    else return 1.f;
  }

  // Eight e4m3 channels as eight 16-bit ones, of a group of `scale` if the layout has group scales.
  __device__ static uint4 widened(uint2 bytes, float scale) {
    uint2 a, b;
    if constexpr (kGroupScaled) {
      a = platform::dequantize_e4m3x4_bf16(bytes.x, scale);
      b = platform::dequantize_e4m3x4_bf16(bytes.y, scale);
    } else {
      a = platform::widen_e4m3x4<Element>(bytes.x), b = platform::widen_e4m3x4<Element>(bytes.y);
    }
    return {a.x, a.y, b.x, b.y};
  }
};

}  // namespace vorel
