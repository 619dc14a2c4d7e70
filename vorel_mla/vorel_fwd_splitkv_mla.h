// The split-key/value attention kernel. A block takes query block mb (64 folded rows) of head
// h and walks the work of plan row p: for every sequence of the row, its key blocks from the
// highest down. Warpgroup 1 reads the block table (KeyPages: how pages map to key rows) and
// copies Q and the key tiles (which are also the value tiles) into shared memory, two key
// buffers deep, widening an 8-bit cache to 16 bits (KeyCache); warpgroup 0 computes the scores
// and the softmax and hands P to warpgroup 1; each accumulates half of the output.
#pragma once

#include <cstdint>
#include <type_traits>

#include "vorel_mla/platform/async_copy.h"
#include "vorel_mla/platform/convert.h"
#include "vorel_mla/platform/device_runtime.h"
#include "vorel_mla/platform/named_barrier.h"
#include "vorel_mla/platform/shared_access.h"
#include "vorel_mla/splitkv_epilogue.h"
#include "vorel_mla/splitkv_key_cache.h"
#include "vorel_mla/splitkv_key_pages.h"
#include "vorel_mla/splitkv_plan_checks.h"
#include "vorel_mla/splitkv_softmax.h"
#include "vorel_mla/splitkv_tile_ops.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"
#include "vorel_mla/vorel_fwd_mla_metadata.h"
#include "vorel_mla/vorel_mla_params.h"

namespace vorel {

// The part of one sequence a plan row gives a block: key blocks [n_min, n_max).
struct WorkItem {
  int b, lk, split, n_min, n_max;
  bool direct;  // the whole sequence: the result is final
};

// Where a kernel block of either block loop stands: query block mb, of `rows` folded rows, head h,
// and the thread's warpgroup (taken from lane 0 so that the role test is uniform within a warp).
struct KernelBlockPlace {
  int mb, h, warpgroup, rows;

  __device__ static KernelBlockPlace here(const Vorel_fwd_mla_params& params) {
    const int mb = blockIdx.x, rows = params.seqlen_q - 64 * mb;
    return {mb, int(blockIdx.y), __shfl_sync(0xffffffffu, int(threadIdx.x) / 128, 0), rows < 64 ? rows : 64};
  }
};

// The plan row of this block (blockIdx.z): sequences first_idx .. last_idx, from key first_token
// of the first to key end_token of the last.
template <int kBlockN>
struct PlanRow {
  int first_idx, first_token, last_idx, end_token, first_split_idx;

  template <typename KeyPages>
  __device__ static PlanRow read(const Vorel_fwd_mla_params& params) {
    const int* plan = params.tile_scheduler_metadata_ptr + TileSchedulerMetaDataSize * blockIdx.z;
    const int4 range = *reinterpret_cast<const int4*>(plan);  // first_idx, first_token, last_idx, end_token
    const PlanRow row{range.x, range.y, range.z, range.w, plan[4]};
    PlanChecks<kBlockN>::template check_row<KeyPages>(params, blockIdx.z, row.first_idx, row.first_token);
    return row;
  }
  __device__ bool empty(const Vorel_fwd_mla_params& params) const {
    return first_idx >= params.batch_size || first_idx > last_idx;
  }

  // body(w) for every work item of the row, in order (paging.start sets up each sequence).
  template <typename KeyPages, typename Body>
  __device__ void for_each_work_item(const Vorel_fwd_mla_params& params, KeyPages& paging, Body&& body) const {
    for (int b = first_idx; b <= last_idx; ++b) {
      const int lk = paging.start(params, b);
      // Block counts that cannot overflow for lengths and plan entries near INT_MAX (negative
      // ones fail the work item's checks).
      const int blocks = key_blocks<kBlockN>(lk);
      const int n_min = b == first_idx ? first_token / kBlockN : 0;
      const int n_max = b == last_idx ? key_blocks<kBlockN>(end_token) : blocks;
      const WorkItem w{b, lk, b == first_idx ? first_split_idx : 0, n_min, n_max, n_min == 0 && n_max == blocks};
      PlanChecks<kBlockN>::check_work_item(params, paging, blockIdx.z, b, lk, n_min, n_max, w.split, w.direct);
      // The previous work item's copy-out reads the bytes this one's copies write.
      if (b > first_idx) __syncthreads();
      body(w);
    }
  }
};

template <typename Kernel_traits, typename SharedStorage, typename KeyPages, typename KeyCache>
struct SplitkvBlock {
  using Element = typename Kernel_traits::Element;
  using Ops = SplitkvTileOps<Kernel_traits>;
  using Softmax = OnlineSoftmax;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kThreads = Kernel_traits::kNThreads;
  static constexpr int kOutputValues = Ops::kOutputValues;
  // Warpgroup 0 signals, warpgroup 1 waits: P and the factors of a block are published; the
  // row statistics of the work item are published; the tile of the previous block is free (its
  // output product is done with it). Warpgroup 1 signals, warpgroup 0 waits: the keys of a
  // block have landed in their tile. Warpgroup 0 alone: every warp's share of its last score
  // product has completed.
  static constexpr int kPReadyBarrier = 1;
  static constexpr int kStatisticsBarrier = 2;
  static constexpr int kScoresDoneBarrier = 3;
  static constexpr int kKeysLandedBarrier = 4;
  static constexpr int kTileFreeBarrier = 5;
  // Warpgroup 1 signals, warpgroup 0 waits: the last row of the next block is handed over to
  // warpgroup 0 to widen (KeyCache::kHandsOverLastRow).
  static constexpr int kHandOverBarrier = 6;

  const Vorel_fwd_mla_params& params;
  SharedStorage& smem;
  int mb, h, kh, t;
  KeyPages paging;
  typename KeyCache::Scale cache_scale;

  __device__ const Element* q_row(const WorkItem& w, int r) const {
    return static_cast<const Element*>(params.q_ptr) + w.b * params.q_batch_stride +
           int64_t(64 * mb + r) * params.q_row_stride + h * params.q_head_stride;
  }
  __device__ const typename KeyCache::Stored* key_row(int page, int r) const {
    return static_cast<const typename KeyCache::Stored*>(params.k_ptr) + page * params.k_batch_stride +
           r * params.k_row_stride + kh * params.k_head_stride;
  }
  // The pages of the thread's rows of block n below valid_rows, unchecked.
  __device__ typename KeyPages::Pages pages_of(const WorkItem& w, int n, int valid_rows) const {
    return paging.look_up(
        [&](int entry) { return params.block_table_ptr[w.b * params.block_table_batch_stride + entry]; }, n, t,
        valid_rows);
  }
  // A device check that every page of `pages` is in the cache: before their first use.
  __device__ void check_pages(const typename KeyPages::Pages& pages) const {
    paging.check(pages, [&](int page) { PlanChecks<kBlockN>::check_page(params, page); });
  }
  // Row r, the thread's k-th, of a block whose pages are `pages`.
  __device__ const typename KeyCache::Stored* key_row(const typename KeyPages::Pages& pages, int k, int r) const {
    if constexpr (KeyPages::kGathersRows) {
      return paging.row_address(pages, k);
    } else {
      const PageRow at = paging.locate(pages, k, r);
      return key_row(at.page, at.row);
    }
  }

  // Slot j of the thread's P: 16 bytes, one store and one load per output step's operand; 8
  // bytes beside an 8-bit cache, whose copying warpgroup has no registers for the wider loads
  // (with them ptxas spills, or holds fewer pieces across the output product).
  static constexpr int kPSlotWords = std::is_same_v<typename KeyCache::Stored, Element> ? 4 : 2;
  using PSlot = vorel::PSlot<kPSlotWords>;
  __device__ PSlot* p_slot(int j) const {
    return reinterpret_cast<PSlot*>(smem.loop.p) + SharedStorage::kSlots * j + t;
  }

  // The rescale factors of the block as published in shared memory. The load is volatile so that
  // it stays after the P-ready barrier, and the multiplies with it: ptxas hoists multiplies of
  // registers alone above warpgroup 0's arrive, and warpgroup 1 would wait for warpgroup 0's
  // rescale every block. Both factors in one 8-byte load: two 4-byte ones at a stride of 8 bytes
  // take two wavefronts each.
  __device__ typename SharedStorage::RowPair published_factors() const {
    static_assert(sizeof(typename SharedStorage::RowPair) == sizeof(uint64_t));
    const uint64_t both = *reinterpret_cast<const volatile uint64_t*>(&smem.loop.rescale[t]);
    return {{platform::bits_float(uint32_t(both)), platform::bits_float(uint32_t(both >> 32))}};
  }

  // Warpgroup 1's copies of a work item with key blocks: Q and its key blocks into the tiles, and
  // accumulate(n, in_flight) for every block n once its P is published, with in_flight() the copy
  // steps to run while that block's output product has the tensor core. Block n - 1 goes into the
  // tile of block n + 1 once warpgroup 0 frees it (KeyCache's steps), and its keys are signalled
  // as landed while the output product of block n runs, so that the score product of block n - 1
  // can follow on the tensor core at once. start() runs once the first block's copies are issued
  // (an 8-bit one widened, in registers the accumulators do not hold yet). The pages of block
  // n - 2 are looked up before the wait for P and checked once the keys of block n - 1 are
  // signalled: the look-ups' latency passes in the wait, the output MMAs' issue and the
  // widening in flight, not before the wait for P (a branch on a loaded value waits for the load).
  //
  // Every signal is ordered after the previous round of its barrier, as named barriers need:
  // warpgroup 1 signals the keys of block n - 1 after its wait for the P of block n, which
  // warpgroup 0 released after taking the keys of block n; warpgroup 0 frees the tile of block
  // n + 1 after taking the keys of block n, which warpgroup 1 signalled after its wait for the
  // previous free tile; warpgroup 1 hands the last row of block n - 2 over after its wait for the
  // P of block n - 1, which warpgroup 0 released after taking over the row of block n - 1.
  //
  // With kHandOver, the last row of each block but the first is handed over to warpgroup 0 to widen
  // (take_over_widening) as the output product starts.
  template <bool kHandOver, typename Start, typename Accumulate>
  __device__ void copy_keys(const WorkItem& w, Start&& start, Accumulate&& accumulate) {
    const int top = w.n_max - 1;
    const typename KeyPages::Pages pages = pages_of(w, top, w.lk - kBlockN * top);
    check_pages(pages);
    Ops::copy_tile(
        smem.loop.q, t, [&](int r, int) { return q_row(w, r); }, params.seqlen_q - 64 * mb, false);
    KeyCache::orient_query(smem.loop.q, t, params.seqlen_q - 64 * mb, params, cache_scale);
    KeyCache::fill(
        smem.loop.k[top & 1], t, [&](int r, int k) { return key_row(pages, k, r); }, w.lk - kBlockN * top);
    typename KeyPages::Pages next{};
    typename KeyCache::Stage stage;
    const auto next_rows = [&](int r, int k) { return key_row(next, k, r); };
    if (top - 1 >= w.n_min) {
      next = pages_of(w, top - 1, kBlockN);
      check_pages(next);
    }
    start();
    const auto signal_keys_landed = [&] {
      platform::async_copy_wait<0>();
      platform::fence_async_shared();
      platform::Named_barrier::arrive(kThreads, kKeysLandedBarrier);
    };
    signal_keys_landed();
    for (int n = top; n >= w.n_min; --n) {
      const bool more = n - 1 >= w.n_min;
      if (more) {
        platform::Named_barrier::sync(kThreads, kTileFreeBarrier);
        KeyCache::template at_barrier<kHandOver>(stage, smem.loop.k[(n - 1) & 1], t, next_rows);
      }
      if (n - 2 >= w.n_min) next = pages_of(w, n - 2, kBlockN);
      platform::Named_barrier::sync(kThreads, kPReadyBarrier);
      accumulate(n, [&] {
        if (more) {
          if constexpr (kHandOver) {
            KeyCache::hand_over(stage, smem.loop.k[(n - 1) & 1], t);
            platform::Named_barrier::arrive(kThreads, kHandOverBarrier);
          }
          KeyCache::template in_flight<kHandOver>(stage, smem.loop.k[(n - 1) & 1], t);
          signal_keys_landed();
        }
        if (n - 2 >= w.n_min) check_pages(next);
      });
    }
  }

  // Warpgroup 0 of the 64-row loop, while its output product of block n runs: the row of block
  // n - 1 that warpgroup 1 hands over, if the cache has one.
  __device__ void take_over_widening(const WorkItem& w, int n) const {
    if constexpr (KeyCache::kHandsOverLastRow) {
      if (n - 1 >= w.n_min) {
        platform::Named_barrier::sync(kThreads, kHandOverBarrier);
        KeyCache::take_over(smem.loop.k[(n - 1) & 1], t);
      }
    }
  }

  // Warpgroup 1: all memory traffic of the block loop (copy_keys), and output columns 256 to 511.
  __device__ void load_and_accumulate(const WorkItem& w, float (&o)[kOutputValues], float (&m)[2], float (&l)[2]) {
    const auto zero = [&] {
      for (float& x : o) x = 0.f;
    };
    if (w.n_max <= w.n_min) zero();
    else
      copy_keys<KeyCache::kHandsOverLastRow>(w, zero, [&](int n, auto&& in_flight) {
        const typename SharedStorage::RowPair factors = published_factors();
        const bool rescale = !Ops::warp_factors_are_one(factors.row);
        uint32_t p[Ops::kPWords];
#pragma unroll
        for (int j = 0; j < Ops::kPWords / kPSlotWords; ++j) {
          const PSlot slot = platform::load_shared(p_slot(j));
#pragma unroll
          for (int w = 0; w < kPSlotWords; ++w) p[kPSlotWords * j + w] = slot.words[w];
        }
        Ops::output_product(p, smem.loop.k[n & 1], 1, o, rescale, factors.row, in_flight);
      });
    platform::Named_barrier::sync(kThreads, kStatisticsBarrier);
    m[0] = smem.epilogue.row_max[t].row[0], m[1] = smem.epilogue.row_max[t].row[1];
    l[0] = smem.epilogue.row_sum[t].row[0], l[1] = smem.epilogue.row_sum[t].row[1];
  }

  // The blocks of a work item whose scores are masked, from its highest: gathered rows may skip
  // keys in any block.
  __device__ static int blocks_to_mask(const WorkItem& w, const BlockMask& mask) {
    return KeyPages::kGathersRows ? w.n_max - w.n_min : mask.blocks_to_mask(w.n_max);
  }

  // Warpgroup 0: scores, mask and softmax of every block, and output columns 0 to 255.
  __device__ void score_and_accumulate(const WorkItem& w, float (&o)[kOutputValues], float (&m)[2], float (&l)[2]) {
    for (float& x : o) x = 0.f;
    Softmax softmax;
    const BlockMask mask(w.lk, params.seqlen_q, params.q_group_size, 64 * mb, params.is_causal);
    const int masked_blocks = blocks_to_mask(w, mask);
    int masked_blocks_left = masked_blocks;
    for (int n = w.n_max - 1; n >= w.n_min; --n, --masked_blocks_left) {
      platform::Named_barrier::sync(kThreads, kKeysLandedBarrier);
      // The output product of block n + 1 is done with its tile (every warp waited for its share;
      // at the first block the tile holds none yet), which warpgroup 1 fills with block n - 1.
      if (n - 1 >= w.n_min) platform::Named_barrier::arrive(kThreads, kTileFreeBarrier);
      float s[Ops::kScoreValues];
      Ops::score_product(smem.loop.q, smem.loop.k[n & 1], s);
      if constexpr (KeyPages::kGathersRows) KeyPages::mask_skipped(s, n, t);
      else if (masked_blocks_left >= 1) Softmax::mask(s, mask, n, t);
      const auto variant = masked_blocks_left == masked_blocks ? Softmax::Variant::first
                           : masked_blocks_left >= 1           ? Softmax::Variant::guarded
                                                               : Softmax::Variant::plain;
      float factor[2];
      softmax.update(s, variant, KeyCache::softmax_scale_log2(params, cache_scale), factor);
      uint32_t p[Ops::kPWords];
      platform::pack_fragment<Element>(s, p);
#pragma unroll
      for (int j = 0; j < Ops::kPWords / kPSlotWords; ++j) {
        PSlot slot;
#pragma unroll
        for (int w = 0; w < kPSlotWords; ++w) slot.words[w] = p[kPSlotWords * j + w];
        platform::store_shared(p_slot(j), slot);
      }
      // Voted on before the arrive, where the factors are in registers anyway.
      const bool rescale = !Ops::warp_factors_are_one(factor);
      platform::store_shared(&smem.loop.rescale[t], {{factor[0], factor[1]}});
      platform::Named_barrier::arrive(kThreads, kPReadyBarrier);
      Ops::output_product(p, smem.loop.k[n & 1], 0, o, rescale, published_factors().row,
                          [&] { take_over_widening(w, n); });
    }
    // The statistics overlay the Q area. A warp's wait covers only its own share of a product, and
    // the shares of the other warps read Q rows that the statistics of this warp overwrite: the
    // statistics wait until every warp of the warpgroup has waited for its last score product.
    if (w.n_max > w.n_min) platform::Named_barrier::sync(kThreads / 2, kScoresDoneBarrier);
    smem.epilogue.row_max[t] = {{softmax.m[0], softmax.m[1]}};
    smem.epilogue.row_sum[t] = {{softmax.l[0], softmax.l[1]}};
    platform::Named_barrier::arrive(kThreads, kStatisticsBarrier);
    m[0] = softmax.m[0], m[1] = softmax.m[1];
    l[0] = softmax.l[0], l[1] = softmax.l[1];
  }
};

template <typename Kernel_traits, typename SharedStorage, typename KeyPages, typename KeyCache>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1, 1)
    vorel_fwd_splitkv_mla_kernel(const Vorel_fwd_mla_params params) {
  using Block = SplitkvBlock<Kernel_traits, SharedStorage, KeyPages, KeyCache>;
  using Epilogue = SplitkvEpilogue<Kernel_traits, SharedStorage>;
  constexpr int kBlockN = Kernel_traits::kBlockN;

  const PlanRow<kBlockN> row = PlanRow<kBlockN>::template read<KeyPages>(params);
  if (row.empty(params)) return;

  const auto [mb, h, warpgroup, rows] = KernelBlockPlace::here(params);
  SharedStorage& smem = platform::dynamic_shared_storage<SharedStorage>();
  Block block{params,
              smem,
              mb,
              h,
              h / params.q_heads_per_k_head,
              int(threadIdx.x) % 128,
              KeyPages(params),
              KeyCache::scale(params)};

  row.for_each_work_item(params, block.paging, [&](const WorkItem& w) {
    float o[Block::kOutputValues], m[2], l[2];
    if (warpgroup == 1) block.load_and_accumulate(w, o, m, l);
    else block.score_and_accumulate(w, o, m, l);

    RowResult result = RowResult::of(m, l, KeyCache::softmax_scale(params, block.cache_scale), w.direct,
                                     block.paging.sinks(64 * mb + AccumulatorFragment::row0(block.t), 8));
    KeyCache::scale_output(result.inv, block.cache_scale);
#pragma unroll
    for (int v = 0; v < Block::kOutputValues; ++v) o[v] *= result.inv[v / 2 % 2];
    const OutputRows out{w.b, h, mb, rows};
    if (w.direct) Epilogue::store_direct(params, smem, o, result.lse, out, warpgroup, block.t);
    else Epilogue::store_split(params, smem, o, result.lse, out, w.split, warpgroup, block.t);
  });
}

}  // namespace vorel
