// The sparse launch layer as the host entry sees it: declared here, instantiated once per query
// and cache type in the dense step's compilation unit of those types (vorel_fwd_mla_*_sm90.cu), so
// the entry never compiles kernel code.
#pragma once

#include <cuda_runtime_api.h>  // cudaStream_t, in both builds
#include <cutlass/numeric_types.h>

#include "vorel_mla/vorel_fwd_mla.h"
#include "vorel_mla/vorel_mla_params.h"

// Queues the split-key/value attention kernel of a sparse step (one work item per query token,
// its keys gathered from its index list; Vorel_fwd_mla_params says how) and the combine kernel on
// `stream`. Element and CacheElement as for run_mha_fwd_splitkv_mla, whose instances this has
// too, non-causal only.
template <typename Element, typename CacheElement>
void run_sparse_mla_fwd(Vorel_fwd_mla_params& params, cudaStream_t stream);
