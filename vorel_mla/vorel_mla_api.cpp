// Host entries of the operators: argument checks, allocation of the results, and the launch.
// Every check comes before any work is queued; a failed check throws the framework's error.
#include "vorel_mla/vorel_mla_api.h"

#include <torch/types.h>

#include <limits>

#include "vorel_mla/platform/torch_device.h"
#include "vorel_mla/vorel_fwd_mla_metadata.h"

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  // Query rows per tile of the attention kernel, key/value tokens per scheduling block, and
  // the cost charged for every split, in blocks.
  static constexpr int block_size_m = 64;
  static constexpr int kv_block_size = 64;
  static constexpr int split_overhead_blocks = 5;
  // Largest row count whose tile count the 32-bit ceiling below forms without overflow.
  static constexpr int64_t kMaxHeadsPerHeadK = std::numeric_limits<int>::max() - (block_size_m - 1);

  TORCH_CHECK(vorel::platform::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);

  const int batch_size = static_cast<int>(seqlens_k.size(0));
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
  const auto options = seqlens_k.options();

  const int64_t sm_count = vorel::platform::current_device_properties().multiProcessorCount;
  TORCH_CHECK(num_heads_k >= 1, "num_heads_k must be at least 1, got ", num_heads_k);
  TORCH_CHECK(num_heads_per_head_k >= 1 && num_heads_per_head_k <= kMaxHeadsPerHeadK,
              "num_heads_per_head_k must be between 1 and ", kMaxHeadsPerHeadK, ", got ", num_heads_per_head_k);
  const int query_tiles = (static_cast<int>(num_heads_per_head_k) + block_size_m - 1) / block_size_m;
  const int num_sm_groups = static_cast<int>(sm_count / num_heads_k / query_tiles);
  // Every plan row stands for a group of num_heads_k x query_tiles multiprocessors.
  TORCH_CHECK(num_sm_groups >= 1, "get_mla_metadata: num_heads_k (", num_heads_k, ") x ceil(num_heads_per_head_k / ",
              block_size_m, ") (", query_tiles, ") exceeds the ", sm_count,
              " multiprocessors of the device, so the plan would have no rows");

  auto tile_scheduler_metadata = at::empty({num_sm_groups, TileSchedulerMetaDataSize}, options);
  auto num_splits = at::empty({batch_size + 1}, options);

  vorel::platform::DeviceGuard device_guard{seqlens_k.device()};
  const cudaStream_t stream = vorel::platform::current_stream();

  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = batch_size;
  params.kv_block_size = kv_block_size;
  params.split_overhead_blocks = split_overhead_blocks;
  params.num_sm_groups = num_sm_groups;
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}
