// What the attention kernel checks of its arguments before it reads through them: a plan for
// other lengths, or a length or page index beyond the tensors given, would make it read outside
// them or leave results unwritten. A failed check traps; the emulated device names what is wrong
// (on the GPU the kernel prints nothing, see VOREL_DEVICE_TRAP).
#pragma once

#include "vorel_mla/device_checks.h"
#include "vorel_mla/splitkv_key_pages.h"
#include "vorel_mla/vorel_fwd_mla_metadata.h"
#include "vorel_mla/vorel_mla_params.h"

namespace vorel {

template <int kBlockN>
struct PlanChecks {
  struct Position {
    int b, token;
  };

  __device__ static const int* row_of(const Vorel_fwd_mla_params& params, int p) {
    return params.tile_scheduler_metadata_ptr + TileSchedulerMetaDataSize * p;
  }

  // Where the batch's key blocks go on after plan row p: the rest of its last sequence, or the
  // next sequence. Rows past the batch's work (the planner's trailing rows) end at the batch's end.
  // KeyPages gives the lengths (sequence_length).
  template <class KeyPages>
  __device__ static Position after_row(const Vorel_fwd_mla_params& params, int p) {
    const int* row = row_of(params, p);
    const int last_idx = row[2], end_token = row[3];
    VOREL_MMA_KERNEL_CHECK(last_idx >= 0 && last_idx < params.batch_size,
                           "a plan row ends in no sequence of the batch (a plan for another batch?)");
    return end_token >= KeyPages::sequence_length(params, last_idx) ? Position{last_idx + 1, 0}
                                                                    : Position{last_idx, end_token};
  }

  // Row p starts where row p - 1 ends (row 0 at the batch's first key block) and the last row
  // ends at the batch's end: then every key block is in exactly one row, in order. The row's own
  // end is checked here too, not only by the next row's block: the block walks its sequences up to
  // it, reading their lengths.
  template <class KeyPages>
  __device__ static void check_row(const Vorel_fwd_mla_params& params, int p, int first_idx, int first_token) {
    const Position start = p == 0 ? Position{0, 0} : after_row<KeyPages>(params, p - 1);
    VOREL_MMA_KERNEL_CHECK(first_idx == start.b && first_token == start.token,
                           "a plan row does not start where the one before it ends (a plan for other lengths?)");
    const Position end = after_row<KeyPages>(params, p);
    if (p == params.num_sm_groups - 1)
      VOREL_MMA_KERNEL_CHECK(end.b == params.batch_size,
                             "the plan does not reach the end of the batch (a plan for other lengths?)");
  }

  // Sequence b's part of plan row p: blocks [n_min, n_max) of sequence b, of lk tokens in the
  // pages of `paging`, split `split`, the whole sequence if `direct`.
  template <class KeyPages>
  __device__ static void check_work_item(const Vorel_fwd_mla_params& params, const KeyPages& paging, int p, int b,
                                         int lk, int n_min, int n_max, int split, bool direct) {
    VOREL_MMA_KERNEL_CHECK(lk >= 0, "a length in seqlens_k is negative");
    VOREL_MMA_KERNEL_CHECK(paging.table_entries(lk) <= params.max_num_blocks_per_seq,
                           "a sequence is longer than its block-table row covers");
    VOREL_MMA_KERNEL_CHECK(n_min >= 0 && n_min <= n_max && n_max <= key_blocks<kBlockN>(lk),
                           "a plan row holds key blocks past its sequence's end (a plan for other lengths?)");
    const int base = params.num_splits_ptr[b], splits = params.num_splits_ptr[b + 1] - base;
    VOREL_MMA_KERNEL_CHECK(split >= 0 && split < splits && (splits == 1) == direct,
                           "the plan splits a sequence differently from num_splits");
    VOREL_MMA_KERNEL_CHECK(base >= 0 && base + splits <= params.batch_size + params.num_sm_groups,
                           "num_splits counts more splits than the plan has rows");
    // The row of a split sequence's last split names the combine slot that merges the sequence's
    // splits; a slot the combine step does not run, or that lists another sequence, would leave
    // the sequence's results unwritten.
    if (!direct && split == splits - 1) {
      const int slot = row_of(params, p)[PlanCombineSlotEntry];
      const bool listed = slot >= 0 && slot < combine_slots(params.batch_size, params.num_sm_groups) &&
                          row_of(params, slot)[PlanSplitSequenceEntry] == b;
      VOREL_MMA_KERNEL_CHECK(
          listed, "the plan does not list a split sequence for the combine step (a plan for other lengths?)");
    }
  }

  __device__ static void check_page(const Vorel_fwd_mla_params& params, int page) {
    VOREL_MMA_KERNEL_CHECK(page >= 0 && page < params.num_blocks, "a block-table entry names no page of the key cache");
  }
};

}  // namespace vorel
