// Parameter records of the kernels, shared by host and device code. Plain records of raw
// device pointers and sizes, filled on the host per call and passed to kernels by value.
#pragma once

struct Mla_metadata_params {
  int* seqlens_k_ptr;
  int* tile_scheduler_metadata_ptr;
  int* num_splits_ptr;
  int batch_size;
  int kv_block_size;
  int split_overhead_blocks;
  int num_sm_groups;
};
