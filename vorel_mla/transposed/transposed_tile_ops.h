// The tiles and products of the block loop for few query rows: with kRows (16 or 32) folded
// rows per key/value head, the keys take the 64-row side of the warpgroup MMAs, Sᵀ = K·Qᵀ and
// Oᵀ = Vᵀ·Pᵀ with N = kRows, so that no row of an instruction is padding. The Q and key tiles
// are those of the 64-row loop; Pᵀ lies in shared memory, where both warpgroups' output
// products read it. Every accumulator follows AccumulatorFragment with keys (or value columns)
// as its rows and query rows as its columns.
#pragma once

#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>

#include <cstdint>
#include <type_traits>

#include "vorel_mla/platform/convert.h"
#include "vorel_mla/platform/warpgroup_mma.h"
#include "vorel_mla/splitkv_operands.h"
#include "vorel_mla/splitkv_tile_ops.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"

namespace vorel {

template <class Kernel_traits, int kRows_>
struct TransposedTraits {
  using Element = typename Kernel_traits::Element;
  static constexpr int kRows = kRows_;  // query rows of the block: N of every instruction
  static_assert(kRows == 16 || kRows == 32);
  static constexpr bool kBf16 = std::is_same_v<Element, cutlass::bfloat16_t>;

  template <cute::GMMA::Major kMajor>
  using Narrow =
      std::conditional_t<kRows == 16,
                         std::conditional_t<kBf16, cute::SM90::GMMA::MMA_64x16x16_F32BF16BF16_SS<kMajor, kMajor>,
                                            cute::SM90::GMMA::MMA_64x16x16_F32F16F16_SS<kMajor, kMajor>>,
                         std::conditional_t<kBf16, cute::SM90::GMMA::MMA_64x32x16_F32BF16BF16_SS<kMajor, kMajor>,
                                            cute::SM90::GMMA::MMA_64x32x16_F32F16F16_SS<kMajor, kMajor>>>;
  // Sᵀ = K·Qᵀ: keys and queries K-major in their tiles. Oᵀ = Vᵀ·Pᵀ: the values are MN-major in
  // the key tile, and Pᵀ is stored MN-major, so that a thread's two neighbouring query rows of a
  // key are one 32-bit word.
  using ScoreMma = Narrow<cute::GMMA::Major::K>;
  using OutputMma = Narrow<cute::GMMA::Major::MN>;

  // Pᵀ as (query row, key): rows of kRows 16-bit values, 32 or 64 bytes, swizzled at their width.
  using PAtom = std::conditional_t<kRows == 16, cute::GMMA::Layout_MN_SW32_Atom<Element>,
                                   cute::GMMA::Layout_MN_SW64_Atom<Element>>;
  using SmemLayoutP =
      decltype(cute::tile_to_shape(PAtom{}, cute::Shape<cute::Int<kRows>, cute::Int<Kernel_traits::kBlockN>>{}));
  using SmemLayoutQRows = typename Kernel_traits::SmemLayoutQ;
};

// The shared memory of a block: the 64-row loop's tiles, Pᵀ of two blocks, the exchanges of
// warpgroup 0's warps and the statistics; after the loop, Oᵀ in row order, then the staging area
// of the epilogue (SplitkvEpilogue), each over bytes no longer read.
template <class Kernel_traits, int kRows>
union TransposedSharedStorage {
  using Element = typename Kernel_traits::Element;
  static constexpr int kQKElements = Kernel_traits::kBlockM * Kernel_traits::kHeadDim;
  static constexpr int kOElements = Kernel_traits::kBlockM * Kernel_traits::kHeadDimV;
  static constexpr int kWarps = Kernel_traits::kWarpgroupThreads / 32;
  // A row of Oᵀ in row order, 8 floats longer than its values: a warp's stores of 8 value columns
  // of 4 rows (two apart) take two wavefronts, its 8-byte loads of 4 rows one per half-warp.
  static constexpr int kRowStride = Kernel_traits::kHeadDimV + 8;
  // Named by the 64-row block, whose copies' addressing this loop shares (not its exchanges).
  using RowPair = typename SharedStorageMLA<Kernel_traits>::RowPair;

  struct {
    alignas(1024) Element q[kQKElements];                        // rows 0 to kRows - 1 are read
    alignas(1024) Element k[2][kQKElements];                     // key block n in k[n & 1]; V is its first columns
    alignas(1024) Element p[2][kRows * Kernel_traits::kBlockN];  // Pᵀ of block n in p[n & 1]
    float warp_max[2][kWarps][kRows];  // block n's maxima of each warp's keys, in warp_max[n & 1]
    float warp_sum[kWarps][kRows];     // the sums of each warp's keys, after the last block
    float factor[kRows];               // the rescale factors of the block
    float inv[kRows], lse[kRows];      // of the work item's rows
  } loop;

  struct {
    union {
      float accum[kOElements];  // float32 staging layout
      Element out[kOElements];  // tile layout
    } staging;
  } epilogue;

  struct {
    float o[kRows][kRowStride];
  } rows;
};

template <class Kernel_traits, int kRows_>
struct TransposedTileOps : SplitkvOperands<Kernel_traits> {
  using Traits = TransposedTraits<Kernel_traits, kRows_>;
  using Element = typename Kernel_traits::Element;
  using Base = SplitkvOperands<Kernel_traits>;
  using ScoreMma = platform::Warpgroup_mma<typename Traits::ScoreMma>;
  using OutputMma = platform::Warpgroup_mma<typename Traits::OutputMma>;
  static constexpr int kRows = Traits::kRows;
  static constexpr int kValues = ScoreMma::kAccumulators;       // kRows / 2: 64 x kRows over 128 threads
  static constexpr int kColumns = kValues / 2;                  // the thread's query rows
  static constexpr int kTiles = Kernel_traits::kHalfDimV / 64;  // 64-column tiles of an output half
  static constexpr int kMmaK = Kernel_traits::kMmaK;
  static_assert(OutputMma::kAccumulators == kValues);

  // Query row of the thread's column q (value 4 (q / 2) + 2 h + q % 2 of a fragment, any h).
  __host__ __device__ static constexpr int column(int q, int t) { return AccumulatorFragment::col(q / 2, t) + q % 2; }
  // Key (or value column within a tile) of value v.
  __host__ __device__ static constexpr int key(int v, int t) { return AccumulatorFragment::row0(t) + 8 * (v / 2 % 2); }

  // sᵀ = K·Qᵀ of the resident tiles: keys 0 to 63 by query rows 0 to kRows - 1.
  __device__ static void score_product(const Element* q, const Element* k, float (&s)[kValues]) {
    using namespace cute;
    Tensor tq = make_tensor(make_smem_ptr(q), typename Kernel_traits::SmemLayoutQ{});
    const uint64_t q_first =
        GMMA::make_gmma_desc<GMMA::Major::K>(local_tile(tq, Shape<Int<kRows>, Int<kMmaK>>{}, make_coord(0, 0)));
    SplitkvTileOps<Kernel_traits>::template score_steps<ScoreMma>(Base::qk_first(k), q_first, s);
  }

  using NoWork = typename SplitkvTileOps<Kernel_traits>::NoWork;

  // oᵀ += Vᵀ·Pᵀ for value columns 256 half to 256 half + 255 (tile i: from 256 half + 64 i), as
  // the single-tile products of the 64-row loop. while_running runs between issue and wait: it
  // must touch neither o, Pᵀ nor the key tile.
  template <class WhileRunning = NoWork>
  __device__ static void output_product(const Element* p, const Element* key_tile, int half,
                                        float (&o)[kTiles][kValues], WhileRunning while_running = {}) {
    using namespace cute;
    using LayoutV = typename Kernel_traits::SmemLayoutV;
    using LayoutP = typename Traits::SmemLayoutP;
    Tensor v = make_tensor(make_smem_ptr(key_tile), LayoutV{});
    const uint64_t v_first =
        GMMA::make_gmma_desc<GMMA::Major::MN>(local_tile(v, Shape<_64, Int<kMmaK>>{}, make_coord(0, 0)));
    Tensor tp = make_tensor(make_smem_ptr(p), LayoutP{});
    const uint64_t p_first =
        GMMA::make_gmma_desc<GMMA::Major::MN>(local_tile(tp, Shape<Int<kRows>, Int<kMmaK>>{}, make_coord(0, 0)));
#pragma unroll
    for (int i = 0; i < kTiles; ++i) platform::fence_operands(o[i]);
    platform::warpgroup_fence();
#pragma unroll
    for (int i = 0; i < kTiles; ++i)
#pragma unroll
      for (int step = 0; step < Base::kOutputSteps; ++step)
        OutputMma::fma(Base::advance(v_first, Base::units(LayoutV{}.layout_b()(Kernel_traits::kHalfDimV * half + 64 * i,
                                                                               kMmaK * step))),
                       Base::advance(p_first, Base::units(LayoutP{}.layout_b()(0, kMmaK * step))), o[i], true);
    platform::warpgroup_commit();
    while_running();
    platform::warpgroup_wait<0>();
#pragma unroll
    for (int i = 0; i < kTiles; ++i) platform::fence_operands(o[i]);
  }

  // Stores the probabilities sᵀ (keys by query rows) as Pᵀ in the element type: a thread's two
  // neighbouring query rows of a key in one word. Offsets from the layout with its swizzle in
  // element units (the tile is aligned to the swizzle's pattern): a pointer that went through
  // CuTe's tensor is a generic one, whose stores ptxas fences with a full barrier.
  __device__ static void store_p(const float (&s)[kValues], Element* p, int t) {
    const auto layout = cute::as_position_independent_swizzle_layout(typename Traits::SmemLayoutP{});
#pragma unroll
    for (int v = 0; v < kValues; v += 2)
      *reinterpret_cast<uint32_t*>(p + layout(column(v / 4 * 2, t), key(v, t))) =
          platform::pack_rn<Element>(s[v], s[v + 1]);
  }

  // Multiplies the thread's columns by their factors.
  __device__ static void rescale(float (&o)[kTiles][kValues], const float (&factor)[kColumns]) {
#pragma unroll
    for (int i = 0; i < kTiles; ++i)
#pragma unroll
      for (int v = 0; v < kValues; ++v) o[i][v] *= factor[v / 4 * 2 + v % 2];
  }

  __device__ static bool warp_factors_are_one(const float (&factor)[kColumns]) {
    bool one = true;
#pragma unroll
    for (int q = 0; q < kColumns; ++q) one = one && factor[q] == 1.f;
    return __all_sync(0xffffffffu, one);
  }
};

}  // namespace vorel
