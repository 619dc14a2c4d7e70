// The online softmax of warpgroup 0 over the key blocks of one work item, and the final
// normalisation both warpgroups run from its statistics. Each thread holds two rows
// (row0 and row0 + 8) of the score fragment; m is the running maximum of a row's raw scores,
// l the running sum of its thread's own probabilities (the quad's four are added at the end).
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

#include "vorel_mla/platform/device_runtime.h"
#include "vorel_mla/platform/fast_math.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"

namespace vorel {

// Which keys of a block a row may see. Causality is a run-time flag: it changes only the masked
// blocks of a work item, its first ones, and one instance serves both kinds of step. Without it
// the rows are one query position, of more rows than a step has, and the same limits hold.
struct BlockMask {
  int lk;         // keys of the sequence
  int seqlen_q;   // folded rows
  int group;      // rows of one query position: query heads per key head when causal
  int first_row;  // folded row of tile row 0
  int at_least;   // masked blocks: 2 causal, else 1

  __device__ BlockMask(int lk, int seqlen_q, int heads_per_position, int first_row, bool causal)
      : lk(lk),
        seqlen_q(seqlen_q),
        group(causal ? heads_per_position : INT_MAX),
        first_row(first_row),
        at_least(causal ? 2 : 1) {}

  // Keys at or beyond limit(row) + 1 of block n are hidden: position p of Pq positions sees keys
  // 0 to Lk - Pq + p (rows beyond seqlen_q, of a negative dividend, see every key below Lk).
  __device__ int limit(int row, int n) const { return lk - 1 - 64 * n - (seqlen_q - 1 - (first_row + row)) / group; }

  // How many of the first visited blocks (from n_max - 1 down) hold a key hidden from some row
  // of the tile, and at least at_least. Tile row 0 sees the fewest keys; rows beyond seqlen_q see
  // at least as many.
  __device__ int blocks_to_mask(int n_max) const {
    const int row0_last_key = limit(0, 0);
    // The highest block whose keys row 0 all sees; floor division for negative limits.
    const int all_visible =
        (row0_last_key + 1 >= 0 ? (row0_last_key + 1) / 64 : -((-(row0_last_key + 1) + 63) / 64)) - 1;
    const int hidden = n_max - 1 - all_visible;
    return hidden > at_least ? hidden : at_least;
  }
};

struct OnlineSoftmax {
  static constexpr int kValues = 32;  // score fragment: rows 2, 16 values each
  static constexpr float kNegInf = -INFINITY;

  float m[2] = {kNegInf, kNegInf};
  float l[2] = {0.f, 0.f};

  // Score value v of the fragment is in row half (v / 2) % 2, column col(v / 4) + v % 2.
  __device__ static void mask(float (&s)[kValues], const BlockMask& mask, int n, int t) {
    const int r0 = AccumulatorFragment::row0(t);
#pragma unroll
    for (int half = 0; half < 2; ++half) {
      const int limit = mask.limit(r0 + 8 * half, n);
#pragma unroll
      for (int j = 0; j < 8; ++j)
#pragma unroll
        for (int c = 0; c < 2; ++c)
          if (AccumulatorFragment::col(j, t) + c > limit) s[4 * j + 2 * half + c] = kNegInf;
    }
  }

  enum class Variant { first, guarded, plain };

  // Turns the block's scores into probabilities (in place) and returns the factors that
  // rescale the output rows accumulated so far.
  __device__ void update(float (&s)[kValues], Variant variant, float scale_log2, float (&factor)[2]) {
#pragma unroll
    for (int half = 0; half < 2; ++half) {
      float row_max = variant == Variant::first ? kNegInf : m[half];
#pragma unroll
      for (int j = 0; j < 8; ++j) row_max = fmaxf(row_max, fmaxf(s[4 * j + 2 * half], s[4 * j + 2 * half + 1]));
      row_max = fmaxf(row_max, __shfl_xor_sync(0xffffffffu, row_max, 2));
      row_max = fmaxf(row_max, __shfl_xor_sync(0xffffffffu, row_max, 1));
      const float m_new = row_max;
      const float m_scaled = m_new == kNegInf ? 0.f : m_new * scale_log2;
#pragma unroll
      for (int j = 0; j < 8; ++j)
#pragma unroll
        for (int c = 0; c < 2; ++c) {
          float& x = s[4 * j + 2 * half + c];
          x = platform::exp2_approx(fmaf(x, scale_log2, -m_scaled));
        }
      if (variant == Variant::first) {
        factor[half] = 0.f;
      } else {
        const float m_ref = variant == Variant::plain || m_new != kNegInf ? m_new : 0.f;
        factor[half] = platform::exp2_approx((m[half] - m_ref) * scale_log2);
      }
      // The first probability is fused with the rescaled sum; the others follow in column order.
      float sum = variant == Variant::first ? s[2 * half] : fmaf(l[half], factor[half], s[2 * half]);
      sum += s[2 * half + 1];
#pragma unroll
      for (int j = 1; j < 8; ++j) sum = sum + s[4 * j + 2 * half] + s[4 * j + 2 * half + 1];
      l[half] = sum;
      m[half] = m_new;
    }
  }
};

// After the last block: the row sums of the quad, 1 / l_row for the output and the row's
// log-sum-exp in natural-log units of the scaled scores. An empty row (l_row 0 or NaN) keeps
// its output (zero) and gets LSE -infinity in a split and +infinity in a final result.
//
// With sinks (a sparse step's, natural-log scores of the rows' virtual keys with zero values), a
// final result's denominator holds e^sink too: LSE log(sum + e^sink), so sink for an empty row.
// A split's result leaves it out: the combine step adds it once. Sinks are a value with
// present() and the sinks of the thread's two rows, sinks[half]: registers, never memory.
struct NoSinks {
  __device__ static constexpr bool present() { return false; }
  __device__ constexpr float operator[](int) const { return 0.f; }
};

struct RowResult {
  float inv[2];
  float lse[2];

  template <class Sinks = NoSinks>
  __device__ static RowResult of(const float (&m)[2], const float (&l_partial)[2], float softmax_scale, bool direct,
                                 Sinks sink = {}) {
    RowResult r;
#pragma unroll
    for (int half = 0; half < 2; ++half) {
      float l = l_partial[half];
      l += __shfl_xor_sync(0xffffffffu, l, 2);
      l += __shfl_xor_sync(0xffffffffu, l, 1);
      of_row(m[half], l, softmax_scale, direct, sink.present(), sink[half], r.inv[half], r.lse[half]);
    }
    return r;
  }

  // One row's inverse denominator and LSE from its maximum m and its whole sum l.
  __device__ static void of_row(float m, float l, float softmax_scale, bool direct, bool with_sinks, float sink,
                                float& inv, float& lse) {
    const bool empty = l == 0.f || l != l;
    if (with_sinks && direct) {
      inv = 1.f, lse = sink;
      if (!empty) with_sink(m * softmax_scale, l, sink, inv, lse);
      return;
    }
    inv = empty ? 1.f : 1.f / l;
    if (empty) {
      lse = direct ? INFINITY : -INFINITY;
    } else {
      // Subnormal sums are scaled into the normal range before the logarithm.
      const bool subnormal = l < 1.17549435e-38f;
      const float log2_l = platform::log2_approx(subnormal ? l * 16777216.0f : l) - (subnormal ? 24.f : 0.f);
      lse = fmaf(m, softmax_scale, log2_l * 0.6931471824645996f);
    }
  }

 private:
  static constexpr float kLn2 = 0.6931471824645996f, kLog2e = 1.44269504088896341f;

  // The row's inverse denominator and LSE with a sink: the sum is l e^top, top the row's largest
  // scaled score. The larger of top and sink is factored out, so that neither exponent overflows.
  __device__ static void with_sink(float top, float l, float sink, float& inv, float& lse) {
    const float sink_term = platform::exp2_approx((sink - top) * kLog2e);  // may be +inf: inv 0
    inv = 1.f / (l + sink_term);
    if (sink <= top) {
      lse = top + platform::log2_approx(l + sink_term) * kLn2;
    } else {
      lse = sink + platform::log2_approx(fmaf(l, platform::exp2_approx((top - sink) * kLog2e), 1.f)) * kLn2;
    }
  }
};

}  // namespace vorel
