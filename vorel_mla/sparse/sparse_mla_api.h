// The host entries of the sparse step: its planner and its attention call.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <vector>

// Plans a sparse step of indices (B, s_q, k): one work item per query token, of
// clamp(topk_length[b, s], 0, k) keys (k without topk_length), for num_heads query heads. Returns
// the plan rows and the split prefix array, as get_mla_metadata does.
std::vector<at::Tensor> get_sparse_mla_metadata(const at::Tensor& indices, const std::optional<at::Tensor>& topk_length,
                                                int64_t num_heads);

// Sparse attention: query token (b, s) of q (B, s_q, H, 576) attends to the cache tokens its
// indices row lists, following a plan of get_sparse_mla_metadata. Returns out (B, s_q, H, 512) and
// lse (B, H, s_q), or writes them into out_ and lse_ when given.
std::vector<at::Tensor> sparse_mla_fwd_kvcache(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& indices,
                                               const std::optional<at::Tensor>& block_table, double softmax_scale,
                                               const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                               const std::optional<at::Tensor>& topk_length,
                                               const std::optional<at::Tensor>& attn_sink,
                                               const std::optional<at::Tensor>& k_scale);

// As sparse_mla_fwd_kvcache, into the caller's out and lse (contiguous, on q's device,
// overlapping no argument).
void sparse_mla_fwd_kvcache_out(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& indices,
                                const std::optional<at::Tensor>& block_table, double softmax_scale,
                                const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                const std::optional<at::Tensor>& topk_length,
                                const std::optional<at::Tensor>& attn_sink, const std::optional<at::Tensor>& k_scale,
                                at::Tensor& out, at::Tensor& lse);
