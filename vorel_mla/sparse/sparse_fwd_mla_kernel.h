// The sparse launch layer: the dense step's kernels with the key-row policy of sparse_key_rows.h,
// the loop for few rows for a query block of at most 32 folded rows (the heads of a token), as
// the dense step chooses it.
#pragma once

#include "vorel_mla/sparse/sparse_fwd_mla.h"
#include "vorel_mla/sparse/sparse_key_rows.h"
#include "vorel_mla/vorel_fwd_mla_kernel.h"

template <typename Element, typename CacheElement>
void run_sparse_mla_fwd(Vorel_fwd_mla_params& params, cudaStream_t stream) {
  using Instance = vorel::SplitkvInstance<Element, CacheElement, 576>;
  Instance::check(params);
  VOREL_HOST_ASSERT(params.indices_ptr != nullptr && !params.is_causal && params.num_heads == 1 &&
                    params.tokens_per_sequence >= 1);
  using Kernel_traits = typename Instance::Kernel_traits;
  using SharedStorage = typename Instance::SharedStorage;
  using KeyCache = typename Instance::KeyCache;
  using Rows = vorel::SparseKeyRows<Kernel_traits::kBlockN, typename KeyCache::Stored>;
  if (params.seqlen_q <= 32) return run_transposed_splitkv_fwd_mla<Kernel_traits, KeyCache, Rows>(params, stream);
  run_vorel_splitkv_fwd_mla<Kernel_traits, SharedStorage>(
      &vorel::vorel_fwd_splitkv_mla_kernel<Kernel_traits, SharedStorage, Rows, KeyCache>, params, stream);
}
