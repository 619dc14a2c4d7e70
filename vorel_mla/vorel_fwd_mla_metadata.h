// The tile scheduler: turns the key/value lengths of a batch into the work plan of the
// split-key/value attention kernel, on the GPU.
#pragma once

#include <cuda_runtime_api.h>  // cudaStream_t, in both builds

#include "vorel_mla/vorel_mla_params.h"

// int32 entries per plan row: first_idx, first_token, last_idx, end_token, first_split_idx,
// and three reserved.
static constexpr int TileSchedulerMetaDataSize = 8;

// Exclusive upper bound of the batch size; it sizes the planner's shared arrays.
static constexpr int MaxBatchSize = 4096;

// Queues the one-warp planner on `stream`. Ends the process on a batch of MaxBatchSize or more
// (which the entry refuses first); raises the framework's error on a launch error.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);
