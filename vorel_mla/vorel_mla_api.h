// The host entries of the operators.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <vector>

// The planner's launch for batch_size lengths at `lengths` (or each clamped to [0, topk] if topk
// is positive; null: all topk), for calls of num_heads_per_head_k query rows per key/value head:
// the plan rows and the split prefix array, new tensors of `options` (int32, on the device). The
// messages name the entry and what the lengths belong to.
std::vector<at::Tensor> plan_splitkv(const int* lengths, int batch_size, int topk, int64_t num_heads_per_head_k,
                                     int64_t num_heads_k, const at::TensorOptions& options, const char* entry,
                                     const char* items);

// Plans a batch: returns the plan rows (tile_scheduler_metadata) and the split prefix array
// (num_splits), both filled asynchronously on the current stream.
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

// Decode attention over the paged cache, following a plan of get_mla_metadata: returns out
// (batch_size, seqlen_q, num_heads, head_size_v) and softmax_lse (batch_size, num_heads,
// seqlen_q), computed asynchronously on the current stream. q is rebound to its folded view.
std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                                            const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits);

// As mha_fwd_kvcache_mla, into the caller's out (batch_size, seqlen_q, num_heads, head_size_v; q's
// element type) and softmax_lse (batch_size, num_heads, seqlen_q; float32): contiguous, on q's
// device, overlapping no argument.
void mha_fwd_kvcache_mla_out(const at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
                             const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
                             const double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                             const at::Tensor& num_splits, at::Tensor& out, at::Tensor& softmax_lse);

// As mha_fwd_kvcache_mla_out over a float8_e4m3fn kcache whose values are k_scale (one float32 on
// q's device) times the stored ones; the query bfloat16 or float16.
void mha_fwd_kvcache_mla_scaled_out(const at::Tensor& q, const at::Tensor& kcache,
                                    const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                                    const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                    const double softmax_scale, bool is_causal_,
                                    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                    const at::Tensor& k_scale, at::Tensor& out, at::Tensor& softmax_lse);
