// The split-key/value attention kernel for query blocks of at most kRows (16 or 32) folded rows:
// the plan, the work items, the copies (KeyPages, KeyCache) and the epilogue are those of the
// 64-row kernel (vorel_fwd_splitkv_mla.h); the block loop puts the keys on the 64-row side of the
// products (transposed_tile_ops.h). Warpgroup 1 copies and widens the key tiles and accumulates
// value columns 256 to 511; warpgroup 0 computes sᵀ, the softmax down its keys and Pᵀ, and
// accumulates value columns 0 to 255. After the last block Oᵀ passes through shared memory into
// the row fragment the epilogue stores.
#pragma once

#include <cstdint>

#include "vorel_mla/platform/async_copy.h"
#include "vorel_mla/platform/device_runtime.h"
#include "vorel_mla/platform/named_barrier.h"
#include "vorel_mla/platform/shared_access.h"
#include "vorel_mla/splitkv_epilogue.h"
#include "vorel_mla/transposed/column_softmax.h"
#include "vorel_mla/transposed/transposed_tile_ops.h"
#include "vorel_mla/vorel_fwd_splitkv_mla.h"

namespace vorel {

template <typename Kernel_traits, int kRows, typename KeyPages, typename KeyCache>
struct TransposedBlock {
  using SharedStorage = TransposedSharedStorage<Kernel_traits, kRows>;
  using Ops = TransposedTileOps<Kernel_traits, kRows>;
  using Softmax = ColumnSoftmax<Ops>;
  // The 64-row block gives the copies' addresses and its tile operations the copies themselves.
  using Addressing = SplitkvBlock<Kernel_traits, SharedStorage, KeyPages, KeyCache>;
  using RowOps = SplitkvTileOps<Kernel_traits>;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kThreads = Kernel_traits::kNThreads;
  static constexpr int kValues = Ops::kValues, kColumns = Ops::kColumns, kTiles = Ops::kTiles;
  // The 64-row loop's barriers between the warpgroups, and two of warpgroup 0 alone: its warps'
  // maxima (or sums) are published; its threads' parts of Pᵀ are written, for its own product
  // (the ids of the 64-row loop's statistics barriers, which this loop has no use for).
  static constexpr int kPReadyBarrier = Addressing::kPReadyBarrier;
  static constexpr int kKeysLandedBarrier = Addressing::kKeysLandedBarrier;
  static constexpr int kTileFreeBarrier = Addressing::kTileFreeBarrier;
  static constexpr int kExchangeBarrier = Addressing::kStatisticsBarrier;
  static constexpr int kPWrittenBarrier = Addressing::kScoresDoneBarrier;

  Addressing at;

  __device__ SharedStorage& smem() const { return at.smem; }
  __device__ int t() const { return at.t; }

  // Warpgroup 1: the copies of the 64-row loop (SplitkvBlock::copy_keys), and value columns 256
  // to 511.
  __device__ void load_and_accumulate(const WorkItem& w, float (&o)[kTiles][kValues]) {
    const auto zero = [&] {
      for (auto& tile : o)
        for (float& x : tile) x = 0.f;
    };
    if (w.n_max <= w.n_min) return zero();
    // Warpgroup 1 widens whole blocks: the products of a few rows are too short for warpgroup 0 to
    // widen a row in.
    at.template copy_keys<false>(w, zero, [&](int n, auto&& in_flight) {
      float factor[kColumns];
#pragma unroll
      for (int q = 0; q < kColumns; q += 2) {
        const float2 f =
            platform::load_shared(reinterpret_cast<const float2*>(&smem().loop.factor[Ops::column(q, at.t)]));
        factor[q] = f.x, factor[q + 1] = f.y;
      }
      if (!Ops::warp_factors_are_one(factor)) Ops::rescale(o, factor);
      Ops::output_product(smem().loop.p[n & 1], smem().loop.k[n & 1], 1, o, in_flight);
    });
  }

  // Warpgroup 0: sᵀ, mask and softmax of every block, and value columns 0 to 255. Publishes the
  // work item's 1 / l and LSE of every query row (loop.inv, loop.lse), with the rows' sinks in a
  // whole result, before the block barrier that ends the loop.
  __device__ void score_and_accumulate(const WorkItem& w, float (&o)[kTiles][kValues]) {
    const int t = at.t;
    for (auto& tile : o)
      for (float& x : tile) x = 0.f;
    Softmax softmax;
    const BlockMask mask(w.lk, at.params.seqlen_q, at.params.q_group_size, 64 * at.mb, at.params.is_causal);
    const int masked_blocks = Addressing::blocks_to_mask(w, mask);
    int masked_blocks_left = masked_blocks;
    for (int n = w.n_max - 1; n >= w.n_min; --n, --masked_blocks_left) {
      platform::Named_barrier::sync(kThreads, kKeysLandedBarrier);
      if (n - 1 >= w.n_min) platform::Named_barrier::arrive(kThreads, kTileFreeBarrier);
      float s[kValues];
      Ops::score_product(smem().loop.q, smem().loop.k[n & 1], s);
      if constexpr (KeyPages::kGathersRows) Softmax::mask_keys(s, KeyPages::real_keys(n), t);
      else if (masked_blocks_left >= 1) Softmax::mask(s, mask, n, t);
      const auto variant = masked_blocks_left == masked_blocks ? Softmax::Variant::first
                           : masked_blocks_left >= 1           ? Softmax::Variant::guarded
                                                               : Softmax::Variant::plain;
      float factor[kColumns];
      softmax.update(s, variant, KeyCache::softmax_scale_log2(at.params, at.cache_scale), factor,
                     smem().loop.warp_max[n & 1], kExchangeBarrier, t);
      Ops::store_p(s, smem().loop.p[n & 1], t);
      if (t < 4)
#pragma unroll
        for (int q = 0; q < kColumns; q += 2)
          platform::store_shared(reinterpret_cast<float2*>(&smem().loop.factor[Ops::column(q, t)]),
                                 float2{factor[q], factor[q + 1]});
      const bool rescale = !Ops::warp_factors_are_one(factor);
      platform::fence_async_shared();
      platform::Named_barrier::arrive(kThreads, kPReadyBarrier);
      platform::Named_barrier::sync(kThreads / 2, kPWrittenBarrier);
      if (rescale) Ops::rescale(o, factor);
      Ops::output_product(smem().loop.p[n & 1], smem().loop.k[n & 1], 0, o);
    }
    float sum[kColumns];
    softmax.total_sums(smem().loop.warp_sum, kExchangeBarrier, t, sum);
    if (t >= 4) return;
    const float softmax_scale = KeyCache::softmax_scale(at.params, at.cache_scale);
#pragma unroll
    for (int q = 0; q < kColumns; q += 2) {
      const auto sinks = at.paging.sinks(64 * at.mb + Ops::column(q, t), 1);  // of columns q and q + 1
      float inv[2], lse[2];
#pragma unroll
      for (int c = 0; c < 2; ++c)
        RowResult::of_row(softmax.m[q + c], sum[q + c], softmax_scale, w.direct, sinks.present(), sinks[c], inv[c],
                          lse[c]);
      KeyCache::scale_output(inv, at.cache_scale);
      const int n = Ops::column(q, t);
      platform::store_shared(reinterpret_cast<float2*>(&smem().loop.inv[n]), float2{inv[0], inv[1]});
      platform::store_shared(reinterpret_cast<float2*>(&smem().loop.lse[n]), float2{lse[0], lse[1]});
    }
  }

  // After the block barrier that ends the loop: the thread's normalised Oᵀ into rows.o, and after
  // another, its rows (row0 and row0 + 8 of its warpgroup's output half, zero beyond kRows) in the
  // row fragment, with their LSE.
  __device__ void to_row_fragment(float (&o)[kTiles][kValues], int warpgroup, float (&rows)[RowOps::kOutputValues],
                                  float (&lse)[2]) const {
    const int t = at.t;
    SharedStorage& s = smem();
    static_assert(sizeof(s.rows) <= sizeof(s.loop.q), "Oᵀ overlays the Q tile alone, not the statistics");
    float inv[kColumns];
#pragma unroll
    for (int q = 0; q < kColumns; ++q) inv[q] = s.loop.inv[Ops::column(q, t)];
#pragma unroll
    for (int i = 0; i < kTiles; ++i)
#pragma unroll
      for (int v = 0; v < kValues; ++v) {
        const int q = v / 4 * 2 + v % 2;
        s.rows.o[Ops::column(q, t)][Kernel_traits::kHalfDimV * warpgroup + 64 * i + Ops::key(v, t)] = o[i][v] * inv[q];
      }
    __syncthreads();
    const int r0 = AccumulatorFragment::row0(t);
#pragma unroll
    for (int half = 0; half < 2; ++half) lse[half] = r0 + 8 * half < kRows ? s.loop.lse[r0 + 8 * half] : 0.f;
#pragma unroll
    for (int v = 0; v < RowOps::kOutputValues; v += 2) {
      const int r = r0 + 8 * (v / 2 % 2),
                col = Kernel_traits::kHalfDimV * warpgroup + AccumulatorFragment::col(v / 4, t);
      const float2 x = r < kRows ? platform::load_shared(reinterpret_cast<const float2*>(&s.rows.o[r][col])) : float2{};
      rows[v] = x.x, rows[v + 1] = x.y;
    }
  }
};

template <typename Kernel_traits, int kRows, typename KeyPages, typename KeyCache>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1, 1)
    transposed_fwd_mla_kernel(const Vorel_fwd_mla_params params) {
  using Block = TransposedBlock<Kernel_traits, kRows, KeyPages, KeyCache>;
  using SharedStorage = typename Block::SharedStorage;
  using Epilogue = SplitkvEpilogue<Kernel_traits, SharedStorage>;
  constexpr int kBlockN = Kernel_traits::kBlockN;

  const PlanRow<kBlockN> row = PlanRow<kBlockN>::template read<KeyPages>(params);
  if (row.empty(params)) return;

  const auto [mb, h, warpgroup, rows] = KernelBlockPlace::here(params);
  SharedStorage& smem = platform::dynamic_shared_storage<SharedStorage>();
  Block block{{params, smem, mb, h, h / params.q_heads_per_k_head, int(threadIdx.x) % 128, KeyPages(params),
               KeyCache::scale(params)}};

  row.for_each_work_item(params, block.at.paging, [&](const WorkItem& w) {
    float o[Block::kTiles][Block::kValues];
    if (warpgroup == 1) block.load_and_accumulate(w, o);
    else block.score_and_accumulate(w, o);
    __syncthreads();  // both products are done with the tiles; the statistics are published

    float out_rows[Block::RowOps::kOutputValues], lse[2];
    block.to_row_fragment(o, warpgroup, out_rows, lse);
    const OutputRows out{w.b, h, mb, rows};
    if (w.direct) Epilogue::store_direct(params, smem, out_rows, lse, out, warpgroup, block.at.t);
    else Epilogue::store_split(params, smem, out_rows, lse, out, w.split, warpgroup, block.at.t);
  });
}

}  // namespace vorel
