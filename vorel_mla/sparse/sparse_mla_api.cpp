// Host entries of the sparse step: argument checks, the parameter record, and the launch, each
// its own function. Every check comes before any work is queued; a failed check throws the
// framework's error.
#include "vorel_mla/sparse/sparse_mla_api.h"

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <limits>
#include <tuple>

#include "vorel_mla/entry_checks.h"
#include "vorel_mla/platform/torch_device.h"
#include "vorel_mla/sparse/sparse_fwd_mla.h"
#include "vorel_mla/vorel_mla_api.h"

namespace {

// Turns the tensors of a sparse attention call into the flat parameter record the kernels read,
// and queues the kernels. The attention path runs in a fixed order: arguments are checked and
// reshaped into a SparseCall, the record is filled from it, the plan is added, the kernels are
// launched, and the results are put in the caller's shape. Batch and position are folded into one
// token axis throughout, so each query token is a batch entry of the record and its heads are the
// query rows. The record holds raw pointers, so the SparseCall must stay alive until the launch
// has been made. The planner entry shares the index checks and the folding, which makes its work
// items line up with those of the attention call.
constexpr int64_t kHeadSize = 576, kHeadSizeV = 512;

// A tensor argument on the operators' device, of a dtype and a number of dimensions.
void check_tensor(const at::Tensor& t, const char* name, at::ScalarType dtype, int64_t dims, const char* shape) {
  TORCH_CHECK(vorel::platform::is_device_tensor(t), name, " must be on CUDA");
  TORCH_CHECK(t.scalar_type() == dtype, name, " must have dtype ", dtype, ", got ", t.scalar_type());
  TORCH_CHECK(t.dim() == dims, name, " must have ", dims, " dimensions ", shape, ", got ", t.dim());
}

// The index lists' sizes: batch (B), positions (s_q) and entries per token (k).
struct IndexShape {
  int64_t batch, positions, topk;
  // Token b is position b % positions of sequence b / positions: with 2 sequences of 3 positions
  // there are 6 tokens, and token 4 is position 1 of sequence 1.
  int64_t tokens() const { return batch * positions; }
};

IndexShape check_indices(const at::Tensor& indices, const std::optional<at::Tensor>& topk_length) {
  check_tensor(indices, "indices", at::kInt, 3, "(batch_size, seqlen_q, topk)");
  const IndexShape shape{indices.size(0), indices.size(1), indices.size(2)};
  // The upper bound is what makes the later casts of topk to int lossless.
  TORCH_CHECK(shape.topk >= 1 && shape.topk <= std::numeric_limits<int>::max(),
              "indices must have between 1 and 2^31 - 1 entries per token (its dimension 2), got ", shape.topk);
  if (topk_length.has_value()) {
    check_tensor(*topk_length, "topk_length", at::kInt, 2, "(batch_size, seqlen_q)");
    // The shapes must agree exactly, not just in element count: both tensors are flattened row by
    // row later, and a (3, 2) length tensor beside (2, 3, k) indices would give tokens the lengths
    // of others.
    TORCH_CHECK(topk_length->sizes() == at::IntArrayRef({shape.batch, shape.positions}),
                "topk_length must have shape (batch_size, seqlen_q) of indices, ", indices.sizes().slice(0, 2),
                ", got ", topk_length->sizes());
  }
  return shape;
}

// Per query token, contiguous: the kernels read token b's entry b.
at::Tensor per_token(const std::optional<at::Tensor>& t, int64_t tokens) {
  // The result may be a view or a fresh copy, depending on the strides, so the caller has to hold
  // it for as long as its pointer is used. Without a tensor it is undefined, which callers turn
  // into a null pointer, read by sparse_length as topk keys for every token.
  return t.has_value() ? t->reshape({tokens}).contiguous() : at::Tensor();
}

// Everything the record is made of, checked: the tensors as the kernels read them.
struct SparseCall {
  // Besides describing the call, the record owns the tensors that may be reshaped copies or fresh
  // allocations, and the parameter record points into them.
  IndexShape shape;
  int64_t heads;
  vorel::CacheKind cache_kind;
  at::Tensor q, indices, topk_length, out, lse;  // q (T, H, 576), indices (T, k), out (T, H, 512), lse (T, H)
  int page_size_log2;
  float scale, scale_log2;
};

// Builds the SparseCall in dependency order: the index shape sizes everything else, and the cache
// kind decides the row width checked after it. Results are dealt with last, when all the arguments
// they are compared with are known.
SparseCall check_arguments(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& indices,
                           const std::optional<at::Tensor>& block_table, double softmax_scale,
                           const std::optional<at::Tensor>& topk_length, const std::optional<at::Tensor>& attn_sink,
                           const std::optional<at::Tensor>& k_scale, const std::optional<at::Tensor>& out_,
                           const std::optional<at::Tensor>& lse_) {
  const cudaDeviceProp props = vorel::platform::current_device_properties();
  TORCH_CHECK(props.major == 9 && props.minor == 0, "sparse_mla_fwd_kvcache runs on compute capability 9.0, got ",
              props.major, ".", props.minor);
  SparseCall call;
  TORCH_CHECK(vorel::platform::is_device_tensor(q), "q must be on CUDA");
  TORCH_CHECK(q.scalar_type() == at::kBFloat16 || q.scalar_type() == at::kHalf, "q must be bfloat16 or float16, got ",
              q.scalar_type());
  TORCH_CHECK(q.dim() == 4, "q must have four dimensions (batch_size, seqlen_q, num_heads, 576), got ", q.dim());
  TORCH_CHECK(q.size(3) == kHeadSize && q.stride(3) == 1, "q must have 576 channels of unit stride, got ", q.size(3));
  call.heads = q.size(2);
  TORCH_CHECK(call.heads >= 1, "q must have at least one head, got ", call.heads);
  call.shape = check_indices(indices, topk_length);
  // Only the two leading dimensions are compared; from here on the shape taken from indices stands
  // for q as well.
  TORCH_CHECK(q.sizes().slice(0, 2) == indices.sizes().slice(0, 2), "q and indices must have the same (batch_size, ",
              "seqlen_q), got ", q.sizes().slice(0, 2), " and ", indices.sizes().slice(0, 2));

  call.cache_kind = vorel::check_cache_kind(q, kcache, k_scale);
  TORCH_CHECK(vorel::platform::is_device_tensor(kcache), "kcache must be on CUDA");
  TORCH_CHECK(kcache.dim() == 4,
              "kcache must have four dimensions (num_blocks, page_block_size, num_heads_k, head_size), got ",
              kcache.dim());
  TORCH_CHECK(kcache.size(2) == 1, "sparse attention reads one latent key/value head (kcache dimension 2), got ",
              kcache.size(2));
  // The last dimension counts elements of the cache's own dtype, so a cache of packed tokens is
  // measured by its token size and the other kinds by their 576 channels.
  const int64_t row = call.cache_kind == vorel::CacheKind::tokens ? vorel::kTokenBytes : kHeadSize;
  TORCH_CHECK(kcache.size(3) == row && kcache.stride(3) == 1, "kcache must have rows of ", row,
              " elements of unit stride (its dimension 3), got ", kcache.size(3));
  if (call.cache_kind != vorel::CacheKind::same_type) vorel::check_cache_alignment(kcache);
  // The look-up splits a position with this shift and mask: with pages of 64 rows the value is 6,
  // and position 130 is row 2 of the sequence's page entry 2.
  call.page_size_log2 = vorel::page_size_log2(kcache);
  // The kernels number the cache's rows in 32 bits.
  TORCH_CHECK(kcache.size(0) << call.page_size_log2 <= std::numeric_limits<uint32_t>::max(),
              "sparse attention reads caches of fewer than 2^32 token rows, got ", kcache.size(0), " pages of ",
              kcache.size(1));

  if (block_table.has_value()) {
    check_tensor(*block_table, "block_table", at::kInt, 2, "(batch_size, max_num_blocks_per_seq)");
    // Entries of a row are read next to each other, hence the unit stride; the distance between
    // rows is free, since it is passed on as block_table_batch_stride.
    TORCH_CHECK(block_table->size(0) == call.shape.batch && block_table->stride(1) == 1,
                "block_table must have a row of unit stride per sequence of indices (", call.shape.batch, "), got ",
                block_table->sizes());
  }
  if (attn_sink.has_value()) {
    check_tensor(*attn_sink, "attn_sink", at::kFloat, 1, "(num_heads,)");
    TORCH_CHECK(attn_sink->size(0) == call.heads, "attn_sink must have one score per query head (", call.heads,
                "), got ", attn_sink->size(0));
  }
  std::tie(call.scale, call.scale_log2) = vorel::check_softmax_scale(softmax_scale);

  const int64_t tokens = call.shape.tokens();
  // Folds batch and position: (2, 3, 16, 576) becomes (6, 16, 576). A layout whose strides cannot
  // be folded is copied, which is why the record takes its strides from call.q and not from q.
  call.q = q.reshape({tokens, call.heads, kHeadSize});
  call.indices = indices.reshape({tokens, call.shape.topk});
  // Checked after the reshape, because a view can keep a stride from the caller's tensor while the
  // kernel steps through a token's list one int at a time.
  TORCH_CHECK(call.indices.stride(1) == 1, "indices must have unit stride in its last dimension");
  call.topk_length = per_token(topk_length, tokens);

  // The list holds pointers to the caller's tensors, not to the reshaped ones, as the caller's
  // memory is what a given result is compared with.
  vorel::NamedTensors arguments{{&q, "q"}, {&kcache, "kcache"}, {&indices, "indices"}};
  if (block_table.has_value()) arguments.emplace_back(&*block_table, "block_table");
  if (topk_length.has_value()) arguments.emplace_back(&*topk_length, "topk_length");
  if (attn_sink.has_value()) arguments.emplace_back(&*attn_sink, "attn_sink");
  if (k_scale.has_value()) arguments.emplace_back(&*k_scale, "k_scale");
  const auto opts = q.options();
  if (out_.has_value()) {
    vorel::check_given_result(*out_, "out", {call.shape.batch, call.shape.positions, call.heads, kHeadSizeV},
                              q.scalar_type(), q, arguments);
    // Added only after its own check, so that out is not compared with itself but lse is compared
    // with out.
    arguments.emplace_back(&*out_, "out");
    // A view rather than a reshape: a reshape could silently copy, and the kernels would then fill
    // memory the caller never sees.
    call.out = out_->view({tokens, call.heads, kHeadSizeV});
  } else {
    call.out = at::empty({tokens, call.heads, kHeadSizeV}, opts);
  }
  // The kernels write the log-sum-exps token by token: a given lse of (B, H, s_q) is theirs only
  // with one position.
  if (lse_.has_value()) {
    vorel::check_given_result(*lse_, "lse", {call.shape.batch, call.heads, call.shape.positions}, at::kFloat, q,
                              arguments);
    // With one position, (B, H, 1) and (T, H) place every element alike: for H = 3, token 1's head
    // 2 is element 5 in both. With two positions, token 0's head 1 is element 1 for the kernels
    // but element 2 in the caller's layout, so a separate buffer is needed.
    if (call.shape.positions == 1) call.lse = lse_->view({tokens, call.heads});
  }
  // Covers both a missing lse and a given one the kernels cannot fill directly; results copies the
  // latter.
  if (!call.lse.defined()) call.lse = at::empty({tokens, call.heads}, opts.dtype(at::kFloat));
  return call;
}

Vorel_fwd_mla_params sparse_params(const SparseCall& call, const at::Tensor& kcache,
                                   const std::optional<at::Tensor>& block_table,
                                   const std::optional<at::Tensor>& attn_sink,
                                   const std::optional<at::Tensor>& k_scale) {
  // Zeroed first, so fields not set here are null or 0. The plan's fields and the scratch pointers
  // are still to be filled, by set_plan and launch.
  Vorel_fwd_mla_params params = {};
  // A work item per query token, its heads the folded rows of one key/value head.
  params.batch_size = static_cast<int>(call.shape.tokens());
  // The head count also picks the block loop in run_sparse_mla_fwd: 16 heads take the few-row
  // loop, 64 heads the other one.
  params.seqlen_q = static_cast<int>(call.heads);
  params.d = kHeadSize;
  params.d_v = kHeadSizeV;
  params.num_heads = 1;
  params.q_heads_per_k_head = 1;
  params.q_group_size = static_cast<int>(call.heads);
  params.is_causal = false;
  params.softmax_scale = call.scale;
  params.softmax_scale_log2 = call.scale_log2;

  params.seqlens_k_ptr = call.topk_length.defined() ? call.topk_length.data_ptr<int>() : nullptr;
  params.q_ptr = call.q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  // Keys and values come from the same latent rows, so the value pointer and strides equal those
  // of the keys.
  params.v_ptr = kcache.data_ptr();
  params.o_ptr = call.out.data_ptr();
  params.softmax_lse_ptr = call.lse.data_ptr();
  params.q_batch_stride = call.q.stride(0);
  params.q_row_stride = call.q.stride(1);
  params.k_batch_stride = params.v_batch_stride = kcache.stride(0);
  params.k_row_stride = params.v_row_stride = kcache.stride(1);
  params.k_head_stride = params.v_head_stride = kcache.stride(2);
  params.o_batch_stride = call.out.stride(0);
  params.o_row_stride = call.out.stride(1);

  // A null table makes the look-up treat indices as cache slots and bound them by num_blocks
  // pages; max_num_blocks_per_seq is then not consulted, so its 0 rejects nothing.
  params.block_table_ptr = block_table.has_value() ? block_table->data_ptr<int>() : nullptr;
  params.block_table_batch_stride = block_table.has_value() ? block_table->stride(0) : 0;
  params.max_num_blocks_per_seq = block_table.has_value() ? static_cast<int>(block_table->size(1)) : 0;
  params.page_block_size = static_cast<int>(kcache.size(1));
  params.page_block_size_log2 = call.page_size_log2;
  params.num_blocks = static_cast<int>(kcache.size(0));

  params.indices_ptr = call.indices.data_ptr<int>();
  params.indices_token_stride = call.indices.stride(0);
  params.topk = static_cast<int>(call.shape.topk);
  // The look-up divides by this to find a token's block-table row: with 3 positions, token 7 reads
  // row 2. It is at least 1 whenever a launch happens, because a call without tokens never reaches
  // one.
  params.tokens_per_sequence = static_cast<int>(call.shape.positions);
  params.attn_sink_ptr = attn_sink.has_value() ? attn_sink->data_ptr<float>() : nullptr;
  params.k_scale_ptr = k_scale.has_value() ? k_scale->data_ptr<float>() : nullptr;
  return params;
}

// The kernels of the query and cache types, with the split results' scratch.
void launch(Vorel_fwd_mla_params& params, const SparseCall& call) {
  const auto accum_opts = call.q.options().dtype(at::kFloat);
  // One slot per token plus one per plan row: each row cuts at most one token's list.
  const int64_t slots = params.batch_size + params.num_sm_groups;
  // Needs num_sm_groups, so the plan must be set before: 6 tokens and 4 plan rows give 10 slots.
  // These tensors go out of scope once the kernels are queued, perhaps before they have run; that
  // relies on the framework's caching allocator reusing memory in stream order.
  const at::Tensor lse_accum = at::empty({slots, 1, call.heads}, accum_opts);
  const at::Tensor out_accum = at::empty({slots, 1, call.heads, kHeadSizeV}, accum_opts);
  params.softmax_lse_accum_ptr = lse_accum.data_ptr();
  params.out_accum_ptr = out_accum.data_ptr();

  // Makes q's device current before the stream is fetched, so that stream and launches belong to
  // the device holding the data; the previous device returns when the guard is destroyed.
  vorel::platform::DeviceGuard device_guard{call.q.device()};
  const cudaStream_t stream = vorel::platform::current_stream();
  const bool bf16 = call.q.scalar_type() == at::kBFloat16;
  // Maps runtime dtypes to template instances. A pair named here must be instantiated in a dense
  // compilation unit, or the program does not link.
  switch (call.cache_kind) {
    case vorel::CacheKind::tokens:
      run_sparse_mla_fwd<cutlass::bfloat16_t, vorel::E4m3GroupScaledTokens>(params, stream);
      break;
    case vorel::CacheKind::e4m3:
      if (bf16) run_sparse_mla_fwd<cutlass::bfloat16_t, cutlass::float_e4m3_t>(params, stream);
      else run_sparse_mla_fwd<cutlass::half_t, cutlass::float_e4m3_t>(params, stream);
      break;
    case vorel::CacheKind::same_type:
      if (bf16) run_sparse_mla_fwd<cutlass::bfloat16_t, cutlass::bfloat16_t>(params, stream);
      else run_sparse_mla_fwd<cutlass::half_t, cutlass::half_t>(params, stream);
      break;
  }
}

// The results in the caller's shapes: out (B, s_q, H, 512), lse (B, H, s_q); into the given
// tensors where the kernels did not write them in place.
std::vector<at::Tensor> results(const SparseCall& call, const std::optional<at::Tensor>& out_,
                                const std::optional<at::Tensor>& lse_) {
  const IndexShape& s = call.shape;
  const at::Tensor lse = call.lse.view({s.batch, s.positions, call.heads}).transpose(1, 2);
  // Shared storage tells whether the kernels wrote straight into the given tensor. If they did
  // not, this copy is queued after them and also restores the (B, H, s_q) order.
  if (lse_.has_value() && !call.lse.is_alias_of(*lse_)) lse_->copy_(lse);
  // Without a given lse, the returned one is a transposed view of the kernels' buffer, so it is
  // not contiguous when both s_q and H exceed 1.
  return {out_.has_value() ? *out_ : call.out.view({s.batch, s.positions, call.heads, kHeadSizeV}),
          lse_.has_value() ? *lse_ : lse};
}

std::vector<at::Tensor> sparse_attention(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& indices,
                                         const std::optional<at::Tensor>& block_table, double softmax_scale,
                                         const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                         const std::optional<at::Tensor>& topk_length,
                                         const std::optional<at::Tensor>& attn_sink,
                                         const std::optional<at::Tensor>& k_scale,
                                         const std::optional<at::Tensor>& out_, const std::optional<at::Tensor>& lse_) {
  const SparseCall call =
      check_arguments(q, kcache, indices, block_table, softmax_scale, topk_length, attn_sink, k_scale, out_, lse_);
  Vorel_fwd_mla_params params = sparse_params(call, kcache, block_table, attn_sink, k_scale);
  vorel::set_plan(params, tile_scheduler_metadata, num_splits);
  // An empty batch or zero positions queues nothing, and the results are empty tensors of the
  // right shape.
  if (params.batch_size > 0) launch(params, call);
  return results(call, out_, lse_);
}

}  // namespace

std::vector<at::Tensor> get_sparse_mla_metadata(const at::Tensor& indices, const std::optional<at::Tensor>& topk_length,
                                                const int64_t num_heads) {
  const IndexShape shape = check_indices(indices, topk_length);
  // Kept in a local so that the pointer handed to the planner stays valid during the call, even
  // when the lengths had to be copied.
  const at::Tensor lengths = per_token(topk_length, shape.tokens());
  return plan_splitkv(lengths.defined() ? lengths.data_ptr<int>() : nullptr, static_cast<int>(shape.tokens()),
                      static_cast<int>(shape.topk), num_heads, 1, indices.options(), "get_sparse_mla_metadata",
                      "query tokens");
}

std::vector<at::Tensor> sparse_mla_fwd_kvcache(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& indices,
                                               const std::optional<at::Tensor>& block_table, const double softmax_scale,
                                               const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                               const std::optional<at::Tensor>& topk_length,
                                               const std::optional<at::Tensor>& attn_sink,
                                               const std::optional<at::Tensor>& k_scale) {
  return sparse_attention(q, kcache, indices, block_table, softmax_scale, tile_scheduler_metadata, num_splits,
                          topk_length, attn_sink, k_scale, std::nullopt, std::nullopt);
}

void sparse_mla_fwd_kvcache_out(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& indices,
                                const std::optional<at::Tensor>& block_table, const double softmax_scale,
                                const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                const std::optional<at::Tensor>& topk_length,
                                const std::optional<at::Tensor>& attn_sink, const std::optional<at::Tensor>& k_scale,
                                at::Tensor& out, at::Tensor& lse) {
  // The returned vector is dropped: its tensors are handles to the caller's own out and lse, which
  // already hold the results or have the work filling them queued.
  sparse_attention(q, kcache, indices, block_table, softmax_scale, tile_scheduler_metadata, num_splits, topk_length,
                   attn_sink, k_scale, out, lse);
}
