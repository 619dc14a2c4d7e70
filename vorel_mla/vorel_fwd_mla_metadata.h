// The tile scheduler: turns the key/value lengths of a batch into the work plan of the
// split-key/value attention kernel, on the GPU.
#pragma once

#include <cuda_runtime_api.h>  // cudaStream_t, in both builds

#include "vorel_mla/vorel_mla_params.h"

// int32 entries per plan row: first_idx, first_token, last_idx, end_token, first_split_idx,
// then the combine step's entries and one reserved (zero).
static constexpr int TileSchedulerMetaDataSize = 8;
// Entry 5 of row k: the k-th split sequence (in batch order), or NoSplitSequence past the last.
// The combine step merges the splits of the sequence of row k in its slot k.
static constexpr int PlanSplitSequenceEntry = 5;
static constexpr int NoSplitSequence = -1;
// Entry 6: the split sequences that earlier rows finish, so the slot of the one this row
// finishes, if it finishes one (its first sequence, begun by an earlier row).
static constexpr int PlanCombineSlotEntry = 6;

// Slots of the combine step: each split sequence is cut by one of the rows before the last, and
// is one of the batch's sequences.
__host__ __device__ constexpr int combine_slots(int batch_size, int num_sm_groups) {
  return batch_size < num_sm_groups - 1 ? batch_size : num_sm_groups - 1;
}

// Exclusive upper bound of the batch size; it sizes the planner's shared arrays.
static constexpr int MaxBatchSize = 4096;

// Queues the one-warp planner on `stream`. Ends the process on a batch of MaxBatchSize or more
// (which the entry refuses first); raises the framework's error on a launch error.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);
