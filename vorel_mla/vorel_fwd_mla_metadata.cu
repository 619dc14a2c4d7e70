// The one-warp planner. All lanes count the key/value blocks of the sequences and reduce their
// cost; lane 0 cuts the batch into num_sm_groups pieces of nearly equal cost, splitting every
// sequence a cut passes through; then all lanes copy the split prefix array out and list the
// split sequences for the combine step.
#include "vorel_mla/vorel_fwd_mla_metadata.h"
#include "vorel_mla/launch_checks.h"
#include "vorel_mla/sparse/sparse_lengths.h"

__global__ void __launch_bounds__(32, 1) get_mla_metadata_kernel(Mla_metadata_params params) {
  const int* seqlens_k_ptr = params.seqlens_k_ptr;
  int* tile_scheduler_metadata_ptr = params.tile_scheduler_metadata_ptr;
  int* num_splits_ptr = params.num_splits_ptr;
  const int batch_size = params.batch_size;
  const int kv_block_size = params.kv_block_size;
  const int split_overhead_blocks = params.split_overhead_blocks;
  const int num_sm_groups = params.num_sm_groups;
  __shared__ int seq_blocks_smem[MaxBatchSize];
  __shared__ int prefix_smem[MaxBatchSize];

  const int t = threadIdx.x;  // the strided loops below are unrolled by four
  // A length up to INT_MAX has its block count formed without overflow; the batch's cost, up to
  // 4095 such counts, needs 64 bits.
  // A sparse step's token has its topk_length clamped to [0, topk] (sparse_key_rows.h).
  auto length = [&](int i) {
    return params.topk > 0 ? vorel::sparse_length(seqlens_k_ptr, i, params.topk) : seqlens_k_ptr[i];
  };
  auto count_blocks = [&](int i) {
    const int seqlen = length(i);
    VOREL_DEVICE_CHECK(seqlen >= 0, "a length in seqlens_k is negative");
    const int seq_blocks = seqlen / kv_block_size + (seqlen % kv_block_size != 0);
    seq_blocks_smem[i] = seq_blocks;
    return int64_t(seq_blocks + split_overhead_blocks);
  };
  int64_t total_cost = 0;
  int i = t;
  for (; i + 3 * 32 < batch_size; i += 4 * 32)
    total_cost += count_blocks(i) + count_blocks(i + 32) + count_blocks(i + 64) + count_blocks(i + 96);
  for (; i < batch_size; i += 32) total_cost += count_blocks(i);
  __syncwarp();
  for (int offset = 16; offset >= 1; offset /= 2) total_cost += __shfl_xor_sync(0xffffffffu, total_cost, offset);

  if (t == 0) {
    const int64_t row_budget = (total_cost + num_sm_groups - 1) / num_sm_groups + split_overhead_blocks;
    prefix_smem[0] = 0;
    int now_idx = 0, now_block = 0, now_n_split_idx = 0, splits_done = 0, split_seqs_done = 0;
    for (int p = 0; p < num_sm_groups; ++p) {
      const int first_idx = now_idx, first_token = now_block * kv_block_size, first_split_idx = now_n_split_idx;
      const int combine_slot = split_seqs_done;
      int64_t budget_left = row_budget;
      while (now_idx < batch_size) {
        const int seq_cost = seq_blocks_smem[now_idx] + split_overhead_blocks - now_block;
        if (budget_left >= seq_cost) {  // the rest of the sequence fits
          split_seqs_done += now_n_split_idx > 0;
          splits_done += now_n_split_idx + 1;
          prefix_smem[now_idx + 1] = splits_done;
          budget_left -= seq_cost;
          ++now_idx;
          now_block = 0;
          now_n_split_idx = 0;
          continue;
        }
        const int64_t taken = budget_left - split_overhead_blocks;
        if (taken > 0) {  // the row takes what it can (less than seq_cost); the rest becomes the next split
          now_block += int(taken);
          ++now_n_split_idx;
        }
        break;
      }
      // An empty batch has no sequence before now_idx to end in; such rows are empty anyway.
      const int last_idx = now_block > 0 ? now_idx : now_idx - 1;
      const int end_token = now_block > 0 ? now_block * kv_block_size : now_idx > 0 ? length(now_idx - 1) : 0;
      int* row = tile_scheduler_metadata_ptr + p * TileSchedulerMetaDataSize;
      *reinterpret_cast<int4*>(row) = make_int4(first_idx, first_token, last_idx, end_token);
      row[4] = first_split_idx;
      // The reserved entry is written too, as zero: a plan is a function of the lengths alone.
      *reinterpret_cast<int2*>(row + PlanCombineSlotEntry) = make_int2(combine_slot, 0);
    }
    VOREL_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  __syncwarp();
  auto copy_out = [&](int k) { num_splits_ptr[k] = prefix_smem[k]; };
  int j = t;  // batch_size + 1 entries
  for (; j + 3 * 32 <= batch_size; j += 4 * 32) copy_out(j), copy_out(j + 32), copy_out(j + 64), copy_out(j + 96);
  for (; j <= batch_size; j += 32) copy_out(j);

  // Entry 5 of row k names the k-th split sequence: 32 sequences at a time, each lane's slot
  // the count of split sequences before it (an inclusive scan of the lanes' flags, less its own).
  int listed = 0;
  for (int base = 0; base < batch_size; base += 32) {
    const int b = base + t;
    const int split = b < batch_size && prefix_smem[b + 1] - prefix_smem[b] > 1;
    int before = split;
    for (int offset = 1; offset < 32; offset *= 2) {
      const int other = __shfl_up_sync(0xffffffffu, before, offset);
      if (t >= offset) before += other;
    }
    if (split)
      tile_scheduler_metadata_ptr[(listed + before - 1) * TileSchedulerMetaDataSize + PlanSplitSequenceEntry] = b;
    listed += __shfl_sync(0xffffffffu, before, 31);
  }
  for (int k = listed + t; k < num_sm_groups; k += 32)
    tile_scheduler_metadata_ptr[k * TileSchedulerMetaDataSize + PlanSplitSequenceEntry] = NoSplitSequence;
}

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
  VOREL_HOST_ASSERT(params.batch_size < MaxBatchSize);  // the entry refuses larger batches
  vorel::platform::launch(get_mla_metadata_kernel, dim3(1), dim3(32), 0, stream, params);
  VOREL_CUDA_CHECK(cudaGetLastError());
}
