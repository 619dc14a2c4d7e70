// The tile operations of an attention block, on top of the Hopper device layer: moving tile
// rows into shared memory, the two warpgroup products, and storing an output half in the
// tile layout. Every per-thread array follows the accumulator fragment (AccumulatorFragment).
#pragma once

#include "vorel_mla/platform/async_copy.h"
#include "vorel_mla/platform/convert.h"
#include "vorel_mla/platform/matrix_store.h"
#include "vorel_mla/platform/shared_access.h"
#include "vorel_mla/platform/warpgroup_mma.h"
#include "vorel_mla/splitkv_operands.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"

#include <cstdint>

namespace vorel {

// Thread i (0 to 127) of the copying warpgroup moves rows copy_row(i, k), k = 0 to 3, of a tile.
__host__ __device__ constexpr int copy_row(int i, int k) { return i / 8 + 16 * k; }

template <class Kernel_traits>
struct SplitkvTileOps {
  using Element = typename Kernel_traits::Element;
  using Operands = SplitkvOperands<Kernel_traits>;
  using ScoreMma = platform::Warpgroup_mma<typename Kernel_traits::ScoreMma>;
  using OutputMma = platform::Warpgroup_mma<typename Kernel_traits::OutputMma>;  // one 64-column tile
  static constexpr int kRows = Kernel_traits::kBlockM;
  static constexpr int kColumnBlocks = Kernel_traits::kHeadDim / Kernel_traits::kColumnBlock;
  static constexpr int kScoreValues = ScoreMma::kAccumulators;  // 32: 64 x 64 over 128 threads
  static constexpr int kTileValues = OutputMma::kAccumulators;  // 32: a 64-column tile
  static constexpr int kOutputTiles = Kernel_traits::kHalfDimV / 64;
  static constexpr int kOutputValues = kOutputTiles * kTileValues;  // 128: 64 x 256, tile by tile
  static constexpr int kPWords = kScoreValues / 2;

  // Thread i (0 to 127) of the copying warpgroup moves its rows r = copy_row(i, k), from
  // row_address(r, k), and in each the 16-byte chunk at columns 8 (i % 8) + 64 j: one 128-byte
  // stretch of a row per eight threads. Rows from valid_rows on are zeroed when zero_invalid is
  // set, and left alone otherwise. The thread's rows share their low three bits, so all 36
  // destinations are one offset plus constants.
  template <class RowAddress>
  __device__ static void copy_tile(Element* tile, int i, RowAddress row_address, int valid_rows, bool zero_invalid) {
    char* bytes = reinterpret_cast<char*>(tile) + tile_byte_offset(i / 8, 8 * (i % 8));
    const int col = 8 * (i % 8);
#pragma unroll
    for (int k = 0; k < kRows / 16; ++k) {
      const int r = copy_row(i, k);
      char* row = bytes + tile_byte_offset(16 * k, 0);
      if (r < valid_rows) {
        const Element* src = row_address(r, k) + col;
#pragma unroll
        for (int j = 0; j < kColumnBlocks; ++j)
          platform::Async_copy_16::copy(src + 64 * j, row + tile_byte_offset(0, 64 * j));
      } else if (zero_invalid) {
#pragma unroll
        for (int j = 0; j < kColumnBlocks; ++j)
          platform::store_shared(reinterpret_cast<uint4*>(row + tile_byte_offset(0, 64 * j)), uint4{});
      }
    }
  }

  // Multiplies by -1 (negate) or by 0 (zero) the chunks copy_tile moved for thread i, rows below
  // valid_rows, in place: exact in the 16-bit types, whose sign is the top bit of each half-word.
  // After the thread's wait for its copies, and before its fence for the products.
  __device__ static void negate_or_zero(Element* tile, int i, int valid_rows, bool zero) {
    char* bytes = reinterpret_cast<char*>(tile) + tile_byte_offset(i / 8, 8 * (i % 8));
    const uint32_t keep = zero ? 0u : ~0u, flip = 0x80008000u & keep;
    // Loops, not unrolled: once per work item, and unrolled they spill the 8-bit instances' copy
    // loop (ptxas: up to 28 bytes stored, 44 loaded for float16).
#pragma unroll 1
    for (int k = 0; k < kRows / 16; ++k) {
      if (copy_row(i, k) >= valid_rows) continue;
#pragma unroll 1
      for (int j = 0; j < kColumnBlocks; ++j) {
        uint4* chunk = reinterpret_cast<uint4*>(bytes + tile_byte_offset(16 * k, 64 * j));
        const uint4 v = *chunk;
        *chunk = uint4{(v.x & keep) ^ flip, (v.y & keep) ^ flip, (v.z & keep) ^ flip, (v.w & keep) ^ flip};
      }
    }
  }

  // s = Q·Kᵀ of the two resident tiles (warpgroup-wide; s starts from zero).
  __device__ static void score_product(const Element* q, const Element* k, float (&s)[kScoreValues]) {
    score_steps<ScoreMma>(Operands::qk_first(q), Operands::qk_first(k), s);
  }

  // A score product's steps over the head dimension by Mma, operand A from the descriptor a_first
  // and B from b_first (both tiles in the Q layout), issued and waited for; s starts from zero.
  template <class Mma, class Scores>
  __device__ static void score_steps(uint64_t a_first, uint64_t b_first, Scores& s) {
    platform::fence_operands(s);
    platform::warpgroup_fence();
#pragma unroll
    for (int step = 0; step < Operands::kScoreSteps; ++step)
      Mma::fma(Operands::qk_step(a_first, step), Operands::qk_step(b_first, step), s, step > 0);
    platform::warpgroup_commit();
    platform::warpgroup_wait<0>();
    platform::fence_operands(s);
  }

  struct NoWork {
    __device__ void operator()() const {}
  };

  // o += P·V for value columns 256 half to 256 half + 255 of the key tile, after o's rows are
  // multiplied by their factors (AccumulatorFragment: row0 by factor[0], row0 + 8 by factor[1])
  // where `rescale` is set; p is P packed by pack_fragment in score-fragment order, which is the
  // register operand's order. One 64-column tile at a time, each rescaled just before its MMAs:
  // the tensor core starts after a quarter of the rescale, and the other tiles' multiplies run
  // while it works on the tiles before (the fence of a tile's registers keeps its multiplies
  // after the MMAs of the tile before). while_running runs between the product's issue and its
  // wait: it must touch neither o, p nor the tile.
  template <class WhileRunning = NoWork>
  __device__ static void output_product(const uint32_t (&p)[kPWords], const Element* key_tile, int half,
                                        float (&o)[kOutputValues], bool rescale, const float (&factor)[2],
                                        WhileRunning while_running = {}) {
    const uint64_t v_first = Operands::v_first(key_tile);
#pragma unroll
    for (int c = 0; c < kOutputTiles; ++c) {
      float(&tile)[kTileValues] = *reinterpret_cast<float(*)[kTileValues]>(&o[kTileValues * c]);
      platform::fence_operands(tile);
      if (rescale) {
#pragma unroll
        for (int v = 0; v < kTileValues; ++v) tile[v] *= factor[v / 2 % 2];
      }
      platform::warpgroup_fence();
#pragma unroll
      for (int step = 0; step < Operands::kOutputSteps; ++step)
        OutputMma::fma(p_step(p, step), Operands::v_step(v_first, Kernel_traits::kHalfDimV * half + 64 * c, step), tile,
                       true);
    }
    platform::warpgroup_commit();
    while_running();
    platform::warpgroup_wait<0>();
    platform::fence_operands(o);
  }

  // Whether every rescale factor of the warp is exactly 1 (the rows' running maxima unchanged):
  // then skipping the warp's rescale is exact, and the vote makes the skip warp-uniform.
  __device__ static bool warp_factors_are_one(const float (&factor)[2]) {
    return __all_sync(0xffffffffu, factor[0] == 1.f && factor[1] == 1.f);
  }

  // Words 4 s to 4 s + 3 of P, the register operand of output step s: the registers themselves,
  // which the warpgroup fence before the product covers.
  __device__ static const uint32_t (&p_step(const uint32_t (&p)[kPWords], int s))[4] {
    return *reinterpret_cast<const uint32_t(*)[4]>(&p[4 * s]);
  }

  // Writes thread t's output half (warpgroup `half`) in T into a tile-layout staging tile:
  // each 16-column stretch of a warp's 16 rows is four 8 x 8 matrices, one matrix store.
  __device__ static void store_output_tile(const float (&o)[kOutputValues], Element* staging, int half, int t) {
    const int lane = t % 32, matrix = lane / 8;
    const int row = 16 * (t / 32) + 8 * (matrix % 2) + lane % 8;
    // Stretch c starts at column 256 half + 16 c + 8 (matrix / 2): its chunk, 2 (c % 4) + matrix / 2,
    // is swizzled by row % 8 = lane % 8; the bits of the two parts of the chunk do not overlap.
    char* base =
        reinterpret_cast<char*>(staging) + tile_byte_offset(row, Kernel_traits::kHalfDimV * half) - 16 * (lane % 8);
    const int swizzle = (16 * (matrix / 2)) ^ (16 * (lane % 8));
#pragma unroll
    for (int c = 0; c < kOutputValues / 8; ++c) {
      uint32_t regs[4];
#pragma unroll
      for (int w = 0; w < 4; ++w) regs[w] = platform::pack_rn<Element>(o[8 * c + 2 * w], o[8 * c + 2 * w + 1]);
      platform::Matrix_store_x4::copy(regs, base + 8192 * (c / 4) + ((32 * (c % 4)) ^ swizzle));
    }
  }
};

}  // namespace vorel
