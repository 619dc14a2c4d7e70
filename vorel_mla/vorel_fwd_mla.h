// The decode launch layer as the host entry sees it: declared here, instantiated once per
// query and cache element type in its own compilation unit, so the entry never compiles kernel
// code.
#pragma once

#include <cuda_runtime_api.h>  // cudaStream_t, in both builds
#include <cutlass/numeric_types.h>

#include "vorel_mla/vorel_mla_params.h"

namespace vorel {
// The cache layout of 656-byte tokens (e4m3 latent channels with a float32 scale per 128 of them,
// then the bfloat16 rope channels), as a CacheElement; splitkv_key_cache.h describes it.
struct E4m3GroupScaledTokens;
}  // namespace vorel

// Queues the split-key/value attention kernel and the combine kernel on `stream`. Ends the
// process on a record the kernels cannot serve (which the entry refuses first); raises the
// framework's error on a launch error. Element is the query's type; CacheElement the cache's,
// Element itself, cutlass::float_e4m3_t with the scale at params.k_scale_ptr, or (bfloat16
// queries only) vorel::E4m3GroupScaledTokens, whose strides count bytes. Instances: each of
// cutlass::bfloat16_t and cutlass::half_t with either of the first two, for kHeadDim 576.
template <typename Element, typename CacheElement, int kHeadDim>
void run_mha_fwd_splitkv_mla(Vorel_fwd_mla_params& params, cudaStream_t stream);
