// The decode kernels and their launch layer: the split-key/value attention kernel, the combine
// kernel that merges the splits of split sequences, and the launcher that queues both.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "vorel_mla/launch_checks.h"
#include "vorel_mla/platform/convert.h"
#include "vorel_mla/platform/device_runtime.h"
#include "vorel_mla/transposed/transposed_fwd_mla.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"
#include "vorel_mla/vorel_fwd_mla_metadata.h"
#include "vorel_mla/vorel_fwd_splitkv_mla.h"
#include "vorel_mla/vorel_mla_params.h"

namespace vorel {

// One block per (split sequence, head, folded row): block (r, k) merges row r of the sequence
// that the plan lists in combine slot k, and returns at once in a slot past the last split
// sequence; sequences computed whole by the attention kernel have no slot. Warp 0 merges the
// splits' log-sum-exps into the row's final one and each split's weight; then thread t sums the
// weighted partial outputs of columns 4t .. 4t + 3 over the splits in increasing order.
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(kHeadDimV / 4, 1, 1)
    vorel_fwd_splitkv_mla_combine_kernel(const Vorel_fwd_mla_params params) {
  static_assert(kMaxSplits % 32 == 0);
  constexpr int kSlots = kMaxSplits / 32;  // log-sum-exps per lane of warp 0
  const int t = threadIdx.x;
  const int rows_per_seq = params.num_heads * params.seqlen_q;
  const int b = params.tile_scheduler_metadata_ptr[TileSchedulerMetaDataSize * blockIdx.y + PlanSplitSequenceEntry];
  if (b == NoSplitSequence) return;
  VOREL_DEVICE_CHECK(b >= 0 && b < params.batch_size, "the plan lists a split sequence outside the batch");
  const int r = blockIdx.x;
  const int h = r / params.seqlen_q, m = r % params.seqlen_q;

  const int split_base = params.num_splits_ptr[b];
  const int actual_num_splits = params.num_splits_ptr[b + 1] - split_base;
  VOREL_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  VOREL_DEVICE_CHECK(split_base >= 0 && split_base + actual_num_splits <= params.batch_size + params.num_sm_groups,
                     "num_splits counts more splits than the plan has rows");
  VOREL_DEVICE_CHECK(actual_num_splits > 1, "the plan lists a sequence as split that num_splits does not split");

  // Scratch offsets in 64 bits: the buffers may exceed 2^31 elements.
  const index_t first_row = index_t(split_base) * rows_per_seq + r;
  const index_t split_stride = rows_per_seq;
  __shared__ ElementAccum split_weight[kMaxSplits];
  if (t < 32) {
    const ElementAccum* lse_accum = static_cast<const ElementAccum*>(params.softmax_lse_accum_ptr);
    ElementAccum lse[kSlots];
#pragma unroll
    for (int k = 0; k < kSlots; ++k) {
      const int i = t + 32 * k;
      lse[k] = i < actual_num_splits ? lse_accum[first_row + i * split_stride] : -INFINITY;
    }
    // fmaxf ignores a NaN operand, so a NaN split cannot raise the maximum.
    ElementAccum max_lse = -INFINITY;
#pragma unroll
    for (int k = 0; k < kSlots; ++k) max_lse = fmaxf(max_lse, lse[k]);
    __syncwarp();
    for (int offset = 16; offset >= 1; offset /= 2)
      max_lse = fmaxf(max_lse, __shfl_xor_sync(0xffffffffu, max_lse, offset));
    // A sparse step's sink (a virtual key of zero value) enters the row's sum once, here.
    const ElementAccum sink = params.attn_sink_ptr != nullptr ? params.attn_sink_ptr[m] : -INFINITY;
    max_lse = fmaxf(max_lse, sink);
    if (max_lse == -INFINITY) max_lse = 0.f;  // every split empty: keep the exponents finite

    ElementAccum sum = 0.f;
#pragma unroll
    for (int k = 0; k < kSlots; ++k) sum += expf(lse[k] - max_lse);
    for (int offset = 16; offset >= 1; offset /= 2) sum += __shfl_xor_sync(0xffffffffu, sum, offset);
    sum += expf(sink - max_lse);
    // A sum of 0 (no visible key) or NaN fails the comparison and leaves an empty row.
    const ElementAccum merged_lse = sum > 0.f ? logf(sum) + max_lse : INFINITY;
    if (t == 0) static_cast<ElementAccum*>(params.softmax_lse_ptr)[index_t(b) * rows_per_seq + r] = merged_lse;
#pragma unroll
    for (int k = 0; k < kSlots; ++k) {
      const int i = t + 32 * k;
      if (i < actual_num_splits) split_weight[i] = expf(lse[k] - merged_lse);
    }
  }
  __syncthreads();

  const ElementAccum* out_accum =
      static_cast<const ElementAccum*>(params.out_accum_ptr) + first_row * kHeadDimV + 4 * t;
  ElementAccum acc[4] = {0.f, 0.f, 0.f, 0.f};
  auto add_split = [&](int s) {
    const float4 o = *reinterpret_cast<const float4*>(out_accum + s * split_stride * kHeadDimV);
    const ElementAccum w = split_weight[s];
    acc[0] = fmaf(o.x, w, acc[0]);
    acc[1] = fmaf(o.y, w, acc[1]);
    acc[2] = fmaf(o.z, w, acc[2]);
    acc[3] = fmaf(o.w, w, acc[3]);
  };
  int s = 0;
  for (; s + 3 < actual_num_splits; s += 4) add_split(s), add_split(s + 1), add_split(s + 2), add_split(s + 3);
  for (; s < actual_num_splits; ++s) add_split(s);

  Element* out = static_cast<Element*>(params.o_ptr) + b * params.o_batch_stride + h * params.o_head_stride +
                 m * params.o_row_stride + 4 * t;
  *reinterpret_cast<uint2*>(out) =
      make_uint2(platform::pack_rn<Element>(acc[0], acc[1]), platform::pack_rn<Element>(acc[2], acc[3]));
}

// Queues the combine instance for up to kMaxSplits splits per sequence: the query rows of a
// sequence by the plan's combine slots, known on the host from the batch size and the plan's
// rows. Without a slot (a plan of one row) no sequence is split and nothing is queued.
template <typename Element, int kMaxSplits>
void run_vorel_splitkv_combine_mla(const Vorel_fwd_mla_params& params, cudaStream_t stream) {
  constexpr int kHeadDimV = 512;
  const int slots = combine_slots(params.batch_size, params.num_sm_groups);
  if (slots == 0) return;
  const dim3 grid(params.num_heads * params.seqlen_q, slots);
  platform::launch(vorel_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, kMaxSplits>, grid,
                   dim3(kHeadDimV / 4), 0, stream, params);
  VOREL_CUDA_CHECK(cudaGetLastError());
}

// The sanitizer build compiles each block loop's general instances only: pages of any size, and
// the few-row loop at 32 rows for every block of at most 32. The specialised instances are the
// same code with constants in place of a few run-time values, which the plain and the
// race-checking builds run; the sanitizers look for what the constants cannot change.
#ifdef VOREL_GENERAL_INSTANCES_ONLY
inline constexpr bool kSpecialisedInstances = false;
#else
inline constexpr bool kSpecialisedInstances = true;
#endif

}  // namespace vorel

// The attention kernel for the record's page size; causality is the record's own flag. An 8-bit
// cache has the instance of pages of any size only: its look-ups cost the copying warpgroup a
// few instructions per block, against the compile time of one more instance per query type.
template <typename Kernel_traits, typename SharedStorage, typename KeyCache>
auto* splitkv_attention_kernel(const Vorel_fwd_mla_params& params) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr bool kSameType = std::is_same_v<typename KeyCache::Stored, typename Kernel_traits::Element>;
  if constexpr (kSameType && vorel::kSpecialisedInstances) {
    if (params.page_block_size == kBlockN)
      return &vorel::vorel_fwd_splitkv_mla_kernel<Kernel_traits, SharedStorage, vorel::BlockSizedPages<kBlockN>,
                                                  KeyCache>;
  }
  return &vorel::vorel_fwd_splitkv_mla_kernel<Kernel_traits, SharedStorage, vorel::AnySizePages<kBlockN>, KeyCache>;
}

// Queues `kernel`, an instance of the attention kernel, and the combine kernel.
template <typename Kernel_traits, typename SharedStorage>
void run_vorel_splitkv_fwd_mla(void (*kernel)(Vorel_fwd_mla_params), Vorel_fwd_mla_params& params,
                               cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  VOREL_HOST_ASSERT(params.page_block_size_log2 >= 0 && params.page_block_size_log2 <= 8 &&
                    params.page_block_size == 1 << params.page_block_size_log2);
  const int num_m_blocks = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int smem_size = sizeof(SharedStorage);
  // Above the default 48 KiB a kernel needs the opt-in; set on every call, which is cheap and
  // leaves no per-device state to keep.
  VOREL_CUDA_CHECK(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, smem_size));
  vorel::platform::launch(kernel, dim3(num_m_blocks, params.num_heads, params.num_sm_groups),
                          dim3(Kernel_traits::kNThreads), smem_size, stream, params);
  VOREL_CUDA_CHECK(cudaGetLastError());

  // A sequence has at most num_sm_groups splits: the smallest sufficient combine instance.
  if (params.num_sm_groups <= 32) {
    vorel::run_vorel_splitkv_combine_mla<Element, 32>(params, stream);
  } else if (params.num_sm_groups <= 64) {
    vorel::run_vorel_splitkv_combine_mla<Element, 64>(params, stream);
  } else if (params.num_sm_groups <= 96) {
    vorel::run_vorel_splitkv_combine_mla<Element, 96>(params, stream);
  } else if (params.num_sm_groups <= 128) {
    vorel::run_vorel_splitkv_combine_mla<Element, 128>(params, stream);
  } else if (params.num_sm_groups <= 160) {
    vorel::run_vorel_splitkv_combine_mla<Element, 160>(params, stream);
  } else {
    VOREL_HOST_ASSERT(false);
  }
}

// A query block of at most 32 folded rows (the whole block: seqlen_q <= 32) takes the loop with
// the keys on the products' 64-row side: 16 rows for at most 16, else 32. The dense step's
// instances serve pages of any size; the sparse step's gather its key rows (Pages).
template <typename Kernel_traits, typename KeyCache, typename Pages = vorel::AnySizePages<Kernel_traits::kBlockN>>
void run_transposed_splitkv_fwd_mla(Vorel_fwd_mla_params& params, cudaStream_t stream) {
  if constexpr (vorel::kSpecialisedInstances) {
    if (params.seqlen_q <= 16)
      return run_vorel_splitkv_fwd_mla<Kernel_traits, vorel::TransposedSharedStorage<Kernel_traits, 16>>(
          &vorel::transposed_fwd_mla_kernel<Kernel_traits, 16, Pages, KeyCache>, params, stream);
  }
  run_vorel_splitkv_fwd_mla<Kernel_traits, vorel::TransposedSharedStorage<Kernel_traits, 32>>(
      &vorel::transposed_fwd_mla_kernel<Kernel_traits, 32, Pages, KeyCache>, params, stream);
}

namespace vorel {

// The attention kernel's types for queries of Element over a cache of CacheElement (see
// vorel_fwd_mla.h), and the record's checks that hold for every instance.
template <typename Element, typename CacheElement, int kHeadDim>
struct SplitkvInstance {
  static_assert(kHeadDim == 576);
  using Kernel_traits = Vorel_fwd_kernel_traits_mla<kHeadDim, 64, 64, 8, Element, 512>;
  using SharedStorage = SharedStorageMLA<Kernel_traits>;
  static constexpr bool kE4m3 = std::is_same_v<CacheElement, cutlass::float_e4m3_t>;
  static constexpr bool kTokens = std::is_same_v<CacheElement, E4m3GroupScaledTokens>;
  static_assert(kE4m3 || kTokens || std::is_same_v<CacheElement, Element>);
  using KeyCache = std::conditional_t<
      kE4m3, E4m3KeyCache<Kernel_traits, E4m3TensorScaled>,
      std::conditional_t<kTokens, E4m3KeyCache<Kernel_traits, E4m3GroupScaledTokens>, SameTypeKeyCache<Kernel_traits>>>;

  static void check(const Vorel_fwd_mla_params& params) {
    VOREL_HOST_ASSERT(params.d_v == 512);
    VOREL_HOST_ASSERT(params.k_ptr == params.v_ptr);  // values are read through the key pointer
    VOREL_HOST_ASSERT(kE4m3 == (params.k_scale_ptr != nullptr));
  }
};

}  // namespace vorel

template <typename Element, typename CacheElement, int kHeadDim>
void run_mha_fwd_splitkv_mla(Vorel_fwd_mla_params& params, cudaStream_t stream) {
  using Instance = vorel::SplitkvInstance<Element, CacheElement, kHeadDim>;
  Instance::check(params);
  VOREL_HOST_ASSERT(params.indices_ptr == nullptr && params.attn_sink_ptr == nullptr);
  using Kernel_traits = typename Instance::Kernel_traits;
  using SharedStorage = typename Instance::SharedStorage;
  if (params.seqlen_q <= 32)
    return run_transposed_splitkv_fwd_mla<Kernel_traits, typename Instance::KeyCache>(params, stream);
  run_vorel_splitkv_fwd_mla<Kernel_traits, SharedStorage>(
      splitkv_attention_kernel<Kernel_traits, SharedStorage, typename Instance::KeyCache>(params), params, stream);
}
