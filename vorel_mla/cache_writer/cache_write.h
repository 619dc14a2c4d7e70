// The cache writer's launch as the host entry sees it: declared here, instantiated in
// cache_write.cu, so that the entry compiles no kernel code.
#pragma once

#include <cuda_runtime_api.h>  // cudaStream_t, in both builds
#include <cutlass/numeric_types.h>

#include "vorel_mla/cache_writer/cache_write_params.h"

namespace vorel {

// Queues one kernel on `stream` that writes params.num_tokens x params.num_heads_k token rows
// (at least one) into the cache; raises the framework's error on a launch error. Instances:
// Element cutlass::bfloat16_t with every layout, cutlass::half_t with the two 576-channel ones.
template <class Element, CacheLayout kLayout>
void run_cache_write(const Cache_write_params& params, cudaStream_t stream);

}  // namespace vorel
