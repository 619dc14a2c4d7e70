// The host entries of the operators.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

// Plans a batch: returns the plan rows (tile_scheduler_metadata) and the split prefix array
// (num_splits), both filled asynchronously on the current stream.
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);
