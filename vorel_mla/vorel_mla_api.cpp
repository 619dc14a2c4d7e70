// Host entries of the operators: argument checks, allocation of the results, and the launch.
// Every check comes before any work is queued; a failed check throws the framework's error.
#include "vorel_mla/vorel_mla_api.h"

#include <ATen/TensorUtils.h>
#include <torch/types.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "vorel_mla/entry_checks.h"
#include "vorel_mla/platform/torch_device.h"
#include "vorel_mla/vorel_fwd_mla.h"
#include "vorel_mla/vorel_fwd_mla_metadata.h"

std::vector<at::Tensor> plan_splitkv(const int* lengths, const int batch_size, const int topk,
                                     const int64_t num_heads_per_head_k, const int64_t num_heads_k,
                                     const at::TensorOptions& options, const char* entry, const char* items) {
  // Query rows per tile of the attention kernel, key/value tokens per scheduling block, and
  // the cost charged for every split, in blocks.
  static constexpr int block_size_m = 64;
  static constexpr int kv_block_size = 64;
  static constexpr int split_overhead_blocks = 5;
  // Largest row count whose tile count the 32-bit ceiling below forms without overflow.
  static constexpr int64_t kMaxHeadsPerHeadK = std::numeric_limits<int>::max() - (block_size_m - 1);

  TORCH_CHECK(batch_size < MaxBatchSize, entry, " plans at most ", MaxBatchSize - 1, " ", items, ", got ", batch_size);
  const int64_t sm_count = vorel::platform::current_device_properties().multiProcessorCount;
  TORCH_CHECK(num_heads_k >= 1, "num_heads_k must be at least 1, got ", num_heads_k);
  TORCH_CHECK(num_heads_per_head_k >= 1 && num_heads_per_head_k <= kMaxHeadsPerHeadK,
              "num_heads_per_head_k must be between 1 and ", kMaxHeadsPerHeadK, ", got ", num_heads_per_head_k);
  const int query_tiles = (static_cast<int>(num_heads_per_head_k) + block_size_m - 1) / block_size_m;
  const int num_sm_groups = static_cast<int>(sm_count / num_heads_k / query_tiles);
  // Every plan row stands for a group of num_heads_k x query_tiles multiprocessors.
  TORCH_CHECK(num_sm_groups >= 1, entry, ": num_heads_k (", num_heads_k, ") x ceil(num_heads_per_head_k / ",
              block_size_m, ") (", query_tiles, ") exceeds the ", sm_count,
              " multiprocessors of the device, so the plan would have no rows");

  auto tile_scheduler_metadata = at::empty({num_sm_groups, TileSchedulerMetaDataSize}, options);
  auto num_splits = at::empty({batch_size + 1}, options);

  vorel::platform::DeviceGuard device_guard{options.device()};
  const cudaStream_t stream = vorel::platform::current_stream();

  Mla_metadata_params params = {};
  params.seqlens_k_ptr = const_cast<int*>(lengths);
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = batch_size;
  params.kv_block_size = kv_block_size;
  params.split_overhead_blocks = split_overhead_blocks;
  params.num_sm_groups = num_sm_groups;
  params.topk = topk;
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  TORCH_CHECK(vorel::platform::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
  TORCH_CHECK(seqlens_k.dim() >= 1, "seqlens_k must have a dimension 0 (batch_size), got a tensor of none");
  return plan_splitkv(seqlens_k.data_ptr<int>(), static_cast<int>(seqlens_k.size(0)), 0, num_heads_per_head_k,
                      num_heads_k, seqlens_k.options(), "get_mla_metadata", "sequences");
}

namespace {

// A result in the folded layout the kernels write, from the caller's head order: the head
// dimension split into key/value head and group (`split`), those two swapped, and the group merged
// into the rows (`folded`). A view where the strides allow one, else an undefined tensor.
at::Tensor folded_view(const at::Tensor& result, at::IntArrayRef split, at::IntArrayRef folded) {
  const at::Tensor swapped = result.view(split).transpose(2, 3);
  return at::detail::computeStride(swapped.sizes(), swapped.strides(), folded) ? swapped.view(folded) : at::Tensor();
}

// Back to the caller's head order: the folded result viewed in `split` with the two dimensions
// swapped back. Into the caller's tensor when one is given (a copy, queued after the kernels,
// where the kernels did not write it in place), else a view or a copy of shape `shape`.
at::Tensor unfolded(const at::Tensor& folded, at::IntArrayRef split, at::IntArrayRef shape,
                    const std::optional<at::Tensor>& given) {
  const at::Tensor swapped = folded.view(split).transpose(2, 3);
  if (!given.has_value()) return swapped.reshape(shape);
  if (!folded.is_alias_of(*given)) given->view(swapped.sizes()).copy_(swapped);
  return *given;
}

// The attention entry: the results go to the caller's tensors when given, else to new ones.
std::vector<at::Tensor> mha_fwd_kvcache_mla(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale, bool is_causal_,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, const std::optional<at::Tensor>& out_,
    const std::optional<at::Tensor>& softmax_lse_, const std::optional<at::Tensor>& k_scale) {
  const cudaDeviceProp props = vorel::platform::current_device_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90);

  // Values are the first head_size_v channels of the keys: without a value cache of its own,
  // the key cache serves as one.
  const at::Tensor& vcache = vcache_.has_value() ? *vcache_ : kcache;

  const auto q_dtype = q.dtype();
  const vorel::CacheKind cache_kind = vorel::check_cache_kind(q, kcache, k_scale);
  const bool e4m3_cache = cache_kind == vorel::CacheKind::e4m3, token_cache = cache_kind == vorel::CacheKind::tokens;
  TORCH_CHECK(vcache.dtype() == kcache.dtype(), "vcache must have the dtype of kcache, got ", vcache.scalar_type(),
              " and ", kcache.scalar_type());

  TORCH_CHECK(vorel::platform::is_device_tensor(q), "q must be on CUDA");
  TORCH_CHECK(vorel::platform::is_device_tensor(kcache), "kcache must be on CUDA");
  TORCH_CHECK(vorel::platform::is_device_tensor(vcache), "vcache must be on CUDA");

  TORCH_CHECK(kcache.dim() == 4,
              "kcache must have four dimensions (num_blocks, page_block_size, num_heads_k, head_size), got ",
              kcache.dim());
  TORCH_CHECK(vcache.dim() == 4,
              "vcache must have four dimensions (num_blocks, page_block_size, num_heads_k, head_size_v), got ",
              vcache.dim());

  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  TORCH_CHECK(vorel::platform::is_device_tensor(block_table), "block_table must be on CUDA");
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.dim() == 2, "block_table must have two dimensions (batch_size, max_num_blocks_per_seq), got ",
              block_table.dim());
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

  TORCH_CHECK(q.dim() == 4, "q must have four dimensions (batch_size, seqlen_q, num_heads, head_size), got ", q.dim());
  const auto sizes = q.sizes();
  const int batch_size = static_cast<int>(sizes[0]);
  const int seqlen_q_ori = static_cast<int>(sizes[1]);
  const int num_heads_ori = static_cast<int>(sizes[2]);
  const int head_size = static_cast<int>(sizes[3]);
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");
  TORCH_CHECK(head_size_v == 512, "head_size_v must be 512, got ", head_size_v);
  const auto [scale, scale_log2] = vorel::check_softmax_scale(softmax_scale);

  const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  const int num_blocks = static_cast<int>(kcache.size(0));
  const int page_block_size = static_cast<int>(kcache.size(1));
  const int num_heads_k = static_cast<int>(kcache.size(2));
  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  TORCH_CHECK(num_heads_k > 0, "kcache must have at least one key/value head, got ", num_heads_k);
  TORCH_CHECK(num_heads_ori % num_heads_k == 0, "Number of heads in key/value must divide number of heads in query");
  const int q_group_size = num_heads_ori / num_heads_k;

  // Causality among the query positions of the call: one position has nothing to mask.
  const bool is_causal = seqlen_q_ori == 1 ? false : is_causal_;

  // The query heads of one key/value head become rows of one tall query block, so a pass over
  // that head's cache pages serves all of them: folded row = position x q_group_size + head.
  const int seqlen_q = seqlen_q_ori * q_group_size;
  // The caller's query, which given results must not overlap: the fold may be a copy.
  const at::Tensor given_q = q;
  q = q.view({batch_size, seqlen_q_ori, num_heads_k, q_group_size, head_size})
          .transpose(2, 3)
          .reshape({batch_size, seqlen_q, num_heads_k, head_size});

  TORCH_CHECK(q.sizes() == at::IntArrayRef({batch_size, seqlen_q, num_heads_k, head_size}),
              "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  if (token_cache) {
    TORCH_CHECK(!vcache_.has_value(),
                "a uint8 key cache of 656-byte tokens holds the values in its latent channels: vcache must be None");
    TORCH_CHECK(kcache.size(3) == vorel::kTokenBytes, "a uint8 kcache must have tokens of ", vorel::kTokenBytes,
                " bytes (its dimension 3), got ", kcache.size(3));
  }
  if (e4m3_cache || token_cache) vorel::check_cache_alignment(kcache);
  TORCH_CHECK(kcache.sizes() == at::IntArrayRef({num_blocks, page_block_size, num_heads_k,
                                                 token_cache ? vorel::kTokenBytes : head_size}),
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  if (vcache_.has_value()) {
    TORCH_CHECK(vcache.sizes() == at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size_v}),
                "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
    // The kernels read the values through the key pointer and strides.
    TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr() && vcache.strides() == kcache.strides(),
                "vcache must be kcache[..., :head_size_v] (a view of the key cache's first channels) or None");
  }
  const int page_block_size_log2 = vorel::page_size_log2(kcache);
  TORCH_CHECK(block_table.sizes() == at::IntArrayRef({batch_size, max_num_blocks_per_seq}),
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");

  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  TORCH_CHECK(vorel::platform::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  TORCH_CHECK(seqlens_k.sizes() == at::IntArrayRef({batch_size}), "seqlens_k must have shape (batch_size)");

  vorel::platform::DeviceGuard device_guard{q.device()};

  const auto opts = q.options();
  // The results, in the folded layout the kernels write; given ones serve in place where their
  // strides allow (one query position, one key/value head, or heads not grouped).
  const at::DimVector out_split{batch_size, seqlen_q_ori, num_heads_k, q_group_size, head_size_v};
  const at::DimVector out_folded{batch_size, seqlen_q, num_heads_k, head_size_v};
  const at::DimVector lse_split{batch_size, num_heads_k, q_group_size, seqlen_q_ori};
  const at::DimVector lse_folded{batch_size, num_heads_k, seqlen_q};
  at::Tensor out, softmax_lse;
  vorel::NamedTensors arguments{{&given_q, "q"},
                                {&kcache, "kcache"},
                                {&seqlens_k, "seqlens_k"},
                                {&block_table, "block_table"},
                                {&tile_scheduler_metadata, "tile_scheduler_metadata"},
                                {&num_splits, "num_splits"}};
  if (k_scale.has_value()) arguments.emplace_back(&*k_scale, "k_scale");
  if (out_.has_value()) {
    vorel::check_given_result(*out_, "out", {batch_size, seqlen_q_ori, num_heads_ori, head_size_v}, q.scalar_type(), q,
                              arguments);
    out = folded_view(*out_, out_split, out_folded);
    arguments.emplace_back(&*out_, "out");
  }
  if (softmax_lse_.has_value()) {
    // Named as the typed entry's keyword, the name users pass it by.
    vorel::check_given_result(*softmax_lse_, "lse", {batch_size, num_heads_ori, seqlen_q_ori}, at::kFloat, q,
                              arguments);
    softmax_lse = folded_view(*softmax_lse_, lse_split, lse_folded);
    // The kernels write the log-sum-exp rows of a head one after the other.
    if (softmax_lse.defined() && !softmax_lse.is_contiguous()) softmax_lse = at::Tensor();
  }
  if (!out.defined()) out = at::empty(out_folded, opts);
  if (!softmax_lse.defined()) softmax_lse = at::empty(lse_folded, opts.dtype(at::kFloat));

  Vorel_fwd_mla_params params = {};
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.d = head_size;
  params.d_v = static_cast<int>(head_size_v);
  params.num_heads = num_heads_k;
  params.q_heads_per_k_head = 1;
  params.q_group_size = q_group_size;
  params.is_causal = is_causal;
  params.softmax_scale = scale;
  // Rounded once from the double product, not from the rounded scale.
  params.softmax_scale_log2 = scale_log2;

  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr();

  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = kcache.stride(0);
  params.v_batch_stride = vcache.stride(0);
  params.o_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(-3);
  params.k_row_stride = kcache.stride(-3);
  params.v_row_stride = vcache.stride(-3);
  params.o_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.k_head_stride = kcache.stride(-2);
  params.v_head_stride = vcache.stride(-2);
  params.o_head_stride = out.stride(-2);

  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.page_block_size = page_block_size;
  params.page_block_size_log2 = page_block_size_log2;
  params.num_blocks = num_blocks;
  params.max_num_blocks_per_seq = max_num_blocks_per_seq;

  vorel::set_plan(params, tile_scheduler_metadata, num_splits);

  // One slot per sequence plus one per plan row: each row cuts at most one sequence.
  const auto accum_opts = opts.dtype(at::kFloat);
  const int num_slots = batch_size + params.num_sm_groups;
  at::Tensor softmax_lse_accum = at::empty({num_slots, num_heads_k, seqlen_q}, accum_opts);
  at::Tensor out_accum = at::empty({num_slots, num_heads_k, seqlen_q, head_size_v}, accum_opts);
  params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr();
  params.out_accum_ptr = out_accum.data_ptr();

  const cudaStream_t stream = vorel::platform::current_stream();

  TORCH_CHECK(head_size == 576);
  TORCH_CHECK(q_dtype == torch::kBFloat16 || q_dtype == torch::kHalf, "Unsupported tensor dtype for query");
  // No query rows (seqlen_q or num_heads 0): empty results, and nothing to launch.
  if (seqlen_q > 0) {
    if (token_cache) {
      run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, vorel::E4m3GroupScaledTokens, 576>(params, stream);
    } else if (e4m3_cache) {
      params.k_scale_ptr = k_scale->data_ptr<float>();
      if (q_dtype == torch::kBFloat16)
        run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, cutlass::float_e4m3_t, 576>(params, stream);
      else run_mha_fwd_splitkv_mla<cutlass::half_t, cutlass::float_e4m3_t, 576>(params, stream);
    } else {
      if (q_dtype == torch::kBFloat16)
        run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, cutlass::bfloat16_t, 576>(params, stream);
      else run_mha_fwd_splitkv_mla<cutlass::half_t, cutlass::half_t, 576>(params, stream);
    }
  }

  // Back to the caller's head order: input head k x q_group_size + g of position s is folded
  // row s x q_group_size + g of key/value head k.
  out = unfolded(out, {batch_size, seqlen_q_ori, q_group_size, num_heads_k, head_size_v},
                 {batch_size, seqlen_q_ori, num_heads_ori, head_size_v}, out_);
  softmax_lse = unfolded(softmax_lse, {batch_size, num_heads_k, seqlen_q_ori, q_group_size},
                         {batch_size, num_heads_ori, seqlen_q_ori}, softmax_lse_);
  return {out, softmax_lse};
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                                            const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  return mha_fwd_kvcache_mla(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                             tile_scheduler_metadata, num_splits, std::nullopt, std::nullopt, std::nullopt);
}

void mha_fwd_kvcache_mla_out(const at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
                             const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
                             const double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                             const at::Tensor& num_splits, at::Tensor& out, at::Tensor& softmax_lse) {
  at::Tensor query = q;
  mha_fwd_kvcache_mla(query, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                      tile_scheduler_metadata, num_splits, out, softmax_lse, std::nullopt);
}

void mha_fwd_kvcache_mla_scaled_out(const at::Tensor& q, const at::Tensor& kcache,
                                    const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                                    const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                    const double softmax_scale, bool is_causal_,
                                    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                    const at::Tensor& k_scale, at::Tensor& out, at::Tensor& softmax_lse) {
  at::Tensor query = q;
  mha_fwd_kvcache_mla(query, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                      tile_scheduler_metadata, num_splits, out, softmax_lse, k_scale);
}
