// Where the copying warpgroup finds the keys of a block in the paged cache. A key block is 64
// tokens; a cache page holds page_block_size tokens, a power of two from 1 to 256, and entry i
// of a sequence's block-table row is the page of its tokens P i to P i + P - 1. A block starts
// on a page boundary (pages up to 64 tokens) or 64 tokens apart inside one page, so row r of
// block n is in entry (64 n + r) / P. Every thread looks up the pages of its own rows of a block
// (copy_row) one block ahead of their copies and keeps them in registers; a row's place is then
// its page and its row within the page. Every page read is checked against the cache, apart from
// the look-up (check), so that the copy loop checks it where it first uses it and the look-up's
// latency passes meanwhile: a branch on a loaded value waits for the load.
//
// Two kernel instances: pages of exactly one key block, where one look-up serves the block and
// its rows are the page's rows (the common layout, compiled as if it were the only one), and
// pages of any size, where each row looks up its own page. (The sparse step's policy, which
// gathers every row from a list of its own, is in sparse/sparse_key_rows.h.)
#pragma once

#include "vorel_mla/splitkv_softmax.h"
#include "vorel_mla/splitkv_tile_ops.h"
#include "vorel_mla/vorel_mla_params.h"

namespace vorel {

struct PageRow {
  int page, row;
};

// ceil(tokens / kBlockN) for every int, where (tokens + kBlockN - 1) / kBlockN overflows within
// kBlockN - 1 of INT_MAX: the quotient rounds towards zero, which is up for a negative count, and
// a positive remainder adds the partial block. (In unsigned arithmetic ptxas gives the 16-bit
// attention kernels up to 5 more registers.)
template <int kBlockN>
__host__ __device__ constexpr int key_blocks(int tokens) {
  return tokens / kBlockN + (tokens % kBlockN > 0);
}

// What the dense policies share: a work item is a sequence b of the batch, its length
// seqlens_k[b], its keys the block-table row's pages, read in order.
struct SequencePages {
  static constexpr bool kGathersRows = false;

  __device__ static int sequence_length(const Vorel_fwd_mla_params& params, int b) { return params.seqlens_k_ptr[b]; }
  // The length of sequence b, whose work item the block starts.
  __device__ int start(const Vorel_fwd_mla_params& params, int b) const { return sequence_length(params, b); }
  __device__ NoSinks sinks(int /*first row*/, int /*step*/) const { return {}; }
};

// page_block_size == kBlockN.
template <int kBlockN>
struct BlockSizedPages : SequencePages {
  struct Pages {
    int page;
  };

  __device__ explicit BlockSizedPages(const Vorel_fwd_mla_params&) {}

  // The pages of the thread's rows of block n below valid_rows: read(i) reads block-table entry i.
  template <class Read>
  __device__ Pages look_up(Read read, int n, int, int) const {
    return {read(n)};
  }
  // check_page(page) fails a device assertion for a page outside the cache.
  template <class CheckPage>
  __device__ void check(const Pages& pages, CheckPage check_page) const {
    check_page(pages.page);
  }
  // Where row r, the thread's k-th, of a block lies.
  __device__ PageRow locate(const Pages& pages, int, int r) const { return {pages.page, r}; }
  // Block-table entries that hold a sequence of lk >= 0 tokens.
  __device__ int table_entries(int lk) const { return key_blocks<kBlockN>(lk); }
};

// page_block_size any power of two.
template <int kBlockN>
struct AnySizePages : SequencePages {
  static constexpr int kRows = kBlockN / 16;  // rows a thread copies of a block
  struct Pages {
    int page[kRows];
    int first_row;  // of the block within its page: 0 for pages up to one block
  };

  int log2_size;

  __device__ explicit AnySizePages(const Vorel_fwd_mla_params& params) : log2_size(params.page_block_size_log2) {}

  // Rows from valid_rows on are past the sequence's end, and possibly past its block-table row:
  // they read nothing (page 0; the copy zeroes them).
  template <class Read>
  __device__ Pages look_up(Read read, int n, int thread, int valid_rows) const {
    Pages pages;
#pragma unroll
    for (int k = 0; k < kRows; ++k) {
      const int r = copy_row(thread, k);
      pages.page[k] = r < valid_rows ? read((kBlockN * n + r) >> log2_size) : 0;
    }
    pages.first_row = (kBlockN * n) & mask();
    return pages;
  }
  // One check covers the pages: the largest of them as unsigned numbers, where a negative page is
  // larger than any page of the cache.
  template <class CheckPage>
  __device__ void check(const Pages& pages, CheckPage check_page) const {
    unsigned largest = 0;
#pragma unroll
    for (int k = 0; k < kRows; ++k) largest = unsigned(pages.page[k]) > largest ? unsigned(pages.page[k]) : largest;
    check_page(int(largest));
  }
  // (64 n + r) mod P: the block's first row is 0 for pages up to one block, and r < P otherwise.
  __device__ PageRow locate(const Pages& pages, int k, int r) const {
    return {pages.page[k], pages.first_row + (r & mask())};
  }
  // Unsigned: lk + P - 1 stays below 2^32.
  __device__ int table_entries(int lk) const { return int((unsigned(lk) + mask()) >> log2_size); }

 private:
  __device__ int mask() const { return (1 << log2_size) - 1; }
};

}  // namespace vorel
