// Parameter records of the kernels, shared by host and device code. Plain records of raw
// device pointers and sizes, filled on the host per call and passed to kernels by value.
#pragma once

#include <cstddef>
#include <cstdint>

// The decode attention and combine kernels' record. Sizes after the query-head folding:
// seqlen_q counts folded rows (positions x q_group_size), num_heads the key/value heads.
// Strides count elements, never bytes.
struct Vorel_fwd_mla_params {
  using index_t = int64_t;

  int batch_size;
  int seqlen_q;
  int d;
  int d_v;
  int num_heads;
  int q_heads_per_k_head;
  int q_group_size;
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;

  int* __restrict__ seqlens_k_ptr;
  void* __restrict__ q_ptr;
  void* __restrict__ k_ptr;
  void* __restrict__ v_ptr;
  void* __restrict__ o_ptr;
  void* __restrict__ softmax_lse_ptr;

  index_t q_batch_stride;
  index_t k_batch_stride;
  index_t v_batch_stride;
  index_t o_batch_stride;
  index_t q_row_stride;
  index_t k_row_stride;
  index_t v_row_stride;
  index_t o_row_stride;
  index_t q_head_stride;
  index_t k_head_stride;
  index_t v_head_stride;
  index_t o_head_stride;

  int* __restrict__ block_table_ptr;
  index_t block_table_batch_stride;
  int page_block_size;

  int* __restrict__ tile_scheduler_metadata_ptr;
  int num_sm_groups;
  int* __restrict__ num_splits_ptr;

  void* __restrict__ softmax_lse_accum_ptr;
  void* __restrict__ out_accum_ptr;

  // What the kernels check their reads against.
  int num_blocks;              // pages of the key cache
  int max_num_blocks_per_seq;  // entries of a block-table row

  int page_block_size_log2;  // of page_block_size, a power of two

  // The one scale of an 8-bit key cache (a float32 on the device); null for 16-bit caches.
  const float* __restrict__ k_scale_ptr;

  // Sparse attention (vorel_mla/sparse/): a work item is one query token b, whose H query heads
  // are the folded rows. Its key n is entry n of indices row b (-1: skipped), a position of
  // sequence b / tokens_per_sequence resolved through that sequence's block-table row, or a
  // cache slot (page x page_block_size + row) when block_table_ptr is null. seqlens_k_ptr is
  // then topk_length (or null: every token has topk entries), each length clamped to [0, topk].
  const int* __restrict__ indices_ptr;
  index_t indices_token_stride;
  int topk;
  int tokens_per_sequence;
  // A virtual key of score attn_sink_ptr[row] (natural-log units) and zero value per folded row;
  // null for none.
  const float* __restrict__ attn_sink_ptr;
};

// Host and device read the same bytes: the natural layout of the declaration, spelled out so
// that a field moved or retyped fails to compile in both builds alike.
static_assert(offsetof(Vorel_fwd_mla_params, is_causal) == 28);
static_assert(offsetof(Vorel_fwd_mla_params, softmax_scale) == 32);
static_assert(offsetof(Vorel_fwd_mla_params, softmax_scale_log2) == 36);
static_assert(offsetof(Vorel_fwd_mla_params, seqlens_k_ptr) == 40);
static_assert(offsetof(Vorel_fwd_mla_params, softmax_lse_ptr) == 80);
static_assert(offsetof(Vorel_fwd_mla_params, q_batch_stride) == 88);
static_assert(offsetof(Vorel_fwd_mla_params, o_head_stride) == 176);
static_assert(offsetof(Vorel_fwd_mla_params, block_table_ptr) == 184);
static_assert(offsetof(Vorel_fwd_mla_params, block_table_batch_stride) == 192);
static_assert(offsetof(Vorel_fwd_mla_params, page_block_size) == 200);
static_assert(offsetof(Vorel_fwd_mla_params, tile_scheduler_metadata_ptr) == 208);
static_assert(offsetof(Vorel_fwd_mla_params, num_sm_groups) == 216);
static_assert(offsetof(Vorel_fwd_mla_params, num_splits_ptr) == 224);
static_assert(offsetof(Vorel_fwd_mla_params, softmax_lse_accum_ptr) == 232);
static_assert(offsetof(Vorel_fwd_mla_params, out_accum_ptr) == 240);
static_assert(offsetof(Vorel_fwd_mla_params, num_blocks) == 248);
static_assert(offsetof(Vorel_fwd_mla_params, max_num_blocks_per_seq) == 252);
static_assert(offsetof(Vorel_fwd_mla_params, page_block_size_log2) == 256);
static_assert(offsetof(Vorel_fwd_mla_params, k_scale_ptr) == 264);
static_assert(offsetof(Vorel_fwd_mla_params, indices_ptr) == 272);
static_assert(offsetof(Vorel_fwd_mla_params, topk) == 288);
static_assert(offsetof(Vorel_fwd_mla_params, attn_sink_ptr) == 296);
static_assert(sizeof(Vorel_fwd_mla_params) == 304 && alignof(Vorel_fwd_mla_params) == 8);

struct Mla_metadata_params {
  int* seqlens_k_ptr;
  int* tile_scheduler_metadata_ptr;
  int* num_splits_ptr;
  int batch_size;
  int kv_block_size;
  int split_overhead_blocks;
  int num_sm_groups;
  // 0: the lengths as given; else each length clamped to [0, topk], and a null seqlens_k_ptr
  // gives every one of the batch_size entries topk (a sparse step's query tokens).
  int topk;
};
