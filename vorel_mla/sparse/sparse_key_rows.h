// Where the copying warpgroup finds the keys of a sparse step: a work item is one query token,
// and its key n is entry n of the token's index list, a position of its sequence resolved through
// the sequence's block-table row, or a cache slot (page x page_block_size + row) without a block
// table. A KeyPages policy of the split-key/value kernel (splitkv_key_pages.h has the dense ones):
// every thread looks up its own rows of a block one block ahead of their copies, as the dense
// pages of any size do, and keeps the rows' addresses in registers.
//
// Skipped keys (-1 entries, and entries at or past the token's length) are copied from a row of
// zeros, so that the value rows P multiplies are zeros, and their scores are -infinity, since a
// zero key still scores 0: the look-up publishes which keys of the block are real in shared
// memory, and the scoring warpgroup masks the others after the barrier that starts the block,
// in the 64-row loop's fragment or the few-row loop's (keys on the accumulator's rows there).
#pragma once

#include <cstdint>

#include "vorel_mla/device_checks.h"
#include "vorel_mla/platform/device_runtime.h"
#include "vorel_mla/sparse/sparse_lengths.h"
#include "vorel_mla/splitkv_key_pages.h"
#include "vorel_mla/splitkv_tile_ops.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"
#include "vorel_mla/vorel_mla_params.h"

namespace vorel {

// What a skipped key's row is copied from: zeros, as long as the longest row of a cache (576
// 16-bit channels; a 656-byte token is shorter).
alignas(16) __device__ const uint8_t kZeroKeyRow[1152] = {};

template <int kBlockN, class Stored>
struct SparseKeyRows {
  static constexpr bool kGathersRows = true;
  static constexpr int kRows = kBlockN / 16;  // rows a thread copies of a block
  // Validity masks in flight: block n's is published two blocks ahead of its scores (when block
  // n + 2 starts) and read while block n is scored, when block n - 2's is published.
  static constexpr int kMaskSlots = 4;
  static_assert(kBlockN == 64 && kRows == 4 && (kMaskSlots & (kMaskSlots - 1)) == 0);

  // The cache rows (page x page_block_size + row) of the thread's rows of a block, kSkipped for a
  // skipped key: 32-bit numbers rather than pointers, which the registers of an 8-bit cache's
  // copies cannot spare (the entry refuses caches of 2^32 rows or more).
  static constexpr uint32_t kSkipped = ~0u;
  struct Pages {
    uint32_t row[kRows];
    unsigned largest_page;  // read from the block table (0 without one), for check
  };

  const Vorel_fwd_mla_params& params;
  // The work item's token; its rows' pointers (and its sequence) are formed anew at each look-up,
  // which leaves the copying warpgroup's registers to the copies (an 8-bit cache's spill otherwise).
  int token = 0;

  __device__ explicit SparseKeyRows(const Vorel_fwd_mla_params& p) : params(p) {}

  __device__ static int sequence_length(const Vorel_fwd_mla_params& p, int b) {
    return sparse_length(p.seqlens_k_ptr, b, p.topk);
  }
  __device__ int start(const Vorel_fwd_mla_params& p, int b) {
    token = b;
    return sequence_length(p, b);
  }
  // The block-table row is not read by length: a list names any position of it.
  __device__ int table_entries(int) const { return 0; }

  // The rows of the thread's copies of block n, and the block's validity mask into its slot.
  // Rows from valid_rows on are past the token's length: their entries are not read. An entry
  // other than -1 outside the block-table row (or, without one, the cache) fails a device check,
  // one for the four entries, so that their loads are all issued before it; a table entry
  // outside the cache fails check.
  template <class Read>
  __device__ Pages look_up(Read, int n, int thread, int valid_rows) const {
    const int log2_size = params.page_block_size_log2;
    const int* token_indices = params.indices_ptr + token * params.indices_token_stride;
    // Null without a block table: the indices are cache slots.
    const int* table_row =
        params.block_table_ptr == nullptr
            ? nullptr
            : params.block_table_ptr + (token / params.tokens_per_sequence) * params.block_table_batch_stride;
    const unsigned positions =
        capped_rows(table_row != nullptr ? params.max_num_blocks_per_seq : params.num_blocks, log2_size);
    int index[kRows];
#pragma unroll
    for (int k = 0; k < kRows; ++k) {
      const int r = copy_row(thread, k);
      index[k] = r < valid_rows ? token_indices[kBlockN * n + r] : -1;
    }
    bool named = true;
#pragma unroll
    for (int k = 0; k < kRows; ++k) named &= index[k] == -1 || unsigned(index[k]) < positions;
    VOREL_MMA_KERNEL_CHECK(named, "a sparse index names no position of its block-table row (or no slot of the cache)");
    // The table's four reads at once, in one branch (one per row keeps each read behind the
    // previous one's use).
    int page[kRows] = {};
    if (table_row != nullptr) {
#pragma unroll
      for (int k = 0; k < kRows; ++k) page[k] = table_row[(index[k] != -1 ? index[k] : 0) >> log2_size];
    }
    Pages pages{{}, 0u};
    uint32_t valid[2] = {0u, 0u};  // rows 0 to 31, 32 to 63
#pragma unroll
    for (int k = 0; k < kRows; ++k) {
      const bool real = index[k] != -1;
      const int i = real ? index[k] : 0;
      // Without a table, page 0 and the slot itself.
      const uint32_t row =
          (uint32_t(page[k]) << log2_size) + uint32_t(table_row != nullptr ? i & ((1 << log2_size) - 1) : i);
      if (real && unsigned(page[k]) > pages.largest_page) pages.largest_page = unsigned(page[k]);
      pages.row[k] = real ? row : kSkipped;
      valid[k / 2] |= uint32_t(real) << (copy_row(thread, k) % 32);
    }
    publish(valid, n, thread);
    return pages;
  }
  template <class CheckPage>
  __device__ void check(const Pages& pages, CheckPage check_page) const {
    check_page(int(pages.largest_page));
  }

  // Where row k of the thread's rows of a block is copied from: its cache row, or zeros.
  __device__ const Stored* row_address(const Pages& pages, int k) const {
    const uint32_t row = pages.row[k];
    if (row == kSkipped) return reinterpret_cast<const Stored*>(kZeroKeyRow);
    const int log2_size = params.page_block_size_log2;
    return static_cast<const Stored*>(params.k_ptr) + int64_t(row >> log2_size) * params.k_batch_stride +
           int64_t(row & ((1u << log2_size) - 1)) * params.k_row_stride;
  }

  // The real keys of block n as its look-up published them: key k is bit k % 32 of word k / 32
  // (the union of the copying warps' parts). Read by the scoring warpgroup after the barrier that
  // starts the block, in either block loop's fragment.
  struct RealKeys {
    uint32_t word[2];  // keys 0 to 31, 32 to 63
    // A select, not an index: a word indexed by a thread's key would put them in local memory.
    __device__ bool operator()(int key) const { return ((key < 32 ? word[0] : word[1]) >> (key % 32)) & 1u; }
  };
  __device__ static RealKeys real_keys(int n) {
    const uint4* slot = reinterpret_cast<const uint4*>(mask_slots()[n & (kMaskSlots - 1)]);
    const uint4 a = slot[0], b = slot[1];
    return {{a.x | a.z | b.x | b.z, a.y | a.w | b.y | b.w}};
  }

  // -infinity for the scores of block n's skipped keys in the 64-row loop's fragment (thread t).
  // Score value 4j + 2h + c is key col(j, t) + c: the thread's keys are 2 (t % 4) + c plus
  // multiples of 8, so both words are shifted once.
  template <int kValues>
  __device__ static void mask_skipped(float (&s)[kValues], int n, int t) {
    const RealKeys keys = real_keys(n);
    const uint32_t shift = 2 * (t % 4);
    const uint32_t valid[2] = {keys.word[0] >> shift, keys.word[1] >> shift};
#pragma unroll
    for (int j = 0; j < 8; ++j)
#pragma unroll
      for (int c = 0; c < 2; ++c) {
        const bool real = (valid[j / 4] >> (8 * (j % 4) + c)) & 1u;
#pragma unroll
        for (int half = 0; half < 2; ++half)
          if (!real) s[4 * j + 2 * half + c] = -INFINITY;
      }
  }

  // The sink scores (natural-log units) of the folded query rows first and first + step, the
  // query heads (RowResult's Sinks); 0 past the rows.
  struct RowSinks {
    bool given;
    float score[2];
    __device__ bool present() const { return given; }
    __device__ float operator[](int half) const { return score[half]; }
  };
  __device__ RowSinks sinks(int first, int step) const {
    RowSinks sinks{params.attn_sink_ptr != nullptr, {0.f, 0.f}};
#pragma unroll
    for (int half = 0; half < 2; ++half) {
      const int row = first + step * half;
      if (sinks.given && row < params.seqlen_q) sinks.score[half] = params.attn_sink_ptr[row];
    }
    return sinks;
  }

 private:
  // The rows of `pages` pages, up to 2^31 (an index is an int).
  __device__ static unsigned capped_rows(int pages, int log2_size) {
    const int64_t rows = int64_t(pages) << log2_size;
    return rows < (int64_t(1) << 31) ? unsigned(rows) : 1u << 31;
  }

  // Static shared memory (the dynamic is the dense step's layout), read and written as plain
  // variables. Slot s holds the masks of the four warps of the copying warpgroup, rows 0 to 31 then 32 to
  // 63 each: warp w's rows are 4w to 4w + 3 plus multiples of 16.
  struct alignas(16) MaskSlots {
    uint2 slot[kMaskSlots][4];
  };
  __device__ static uint2 (&mask_slots())[kMaskSlots][4] {
    __shared__ MaskSlots masks;
    return masks.slot;
  }

  // The warp's rows (lanes 8 apart hold different rows, the 8 lanes of a row the same bits)
  // into its part of block n's slot.
  __device__ static void publish(uint32_t (&valid)[2], int n, int thread) {
#pragma unroll
    for (int offset = 8; offset <= 16; offset *= 2)
#pragma unroll
      for (int h = 0; h < 2; ++h) valid[h] |= __shfl_xor_sync(0xffffffffu, valid[h], offset);
    if (thread % 32 == 0) mask_slots()[n & (kMaskSlots - 1)][thread / 32] = uint2{valid[0], valid[1]};
  }
};

}  // namespace vorel
