// The online softmax of the few-rows loop, over the keys of sᵀ: down the accumulator's 64 rows.
// A thread holds two keys (row0 and row0 + 8) of each of its kColumns query rows; a warp holds 16
// keys, reduced by shuffles, and the four warps of warpgroup 0 exchange their maxima through
// shared memory, so that every thread holds the block's maximum of each of its query rows.
// m is a query row's running maximum of the raw scores, l the running sum of the thread's own
// probabilities (the other threads' are added after the last block).
#pragma once

#include <cmath>

#include "vorel_mla/platform/device_runtime.h"
#include "vorel_mla/platform/fast_math.h"
#include "vorel_mla/platform/named_barrier.h"
#include "vorel_mla/platform/shared_access.h"
#include "vorel_mla/splitkv_softmax.h"
#include "vorel_mla/transposed/transposed_tile_ops.h"

namespace vorel {

template <class Ops>
struct ColumnSoftmax {
  static constexpr int kValues = Ops::kValues, kColumns = Ops::kColumns;
  static constexpr int kWarps = 4, kThreads = 128;
  static constexpr float kNegInf = -INFINITY;
  using Variant = OnlineSoftmax::Variant;

  float m[kColumns];
  float l[kColumns];

  __device__ ColumnSoftmax() {
#pragma unroll
    for (int q = 0; q < kColumns; ++q) m[q] = kNegInf, l[q] = 0.f;
  }

  // Hides the keys of block n that a query row may not see (BlockMask's limits, per query row).
  __device__ static void mask(float (&s)[kValues], const BlockMask& mask, int n, int t) {
#pragma unroll
    for (int v = 0; v < kValues; ++v)
      if (Ops::key(v, t) > mask.limit(Ops::column(v / 4 * 2 + v % 2, t), n)) s[v] = kNegInf;
  }

  // Hides the keys of the block that real(key) says are skipped (a gathered block's).
  template <class RealKeys>
  __device__ static void mask_keys(float (&s)[kValues], const RealKeys& real, int t) {
#pragma unroll
    for (int v = 0; v < kValues; ++v)
      if (!real(Ops::key(v, t))) s[v] = kNegInf;
  }

  // Turns the block's scores into probabilities (in place) and returns the factors that rescale
  // the output columns accumulated so far. exchange: the block's area of the warps' maxima; the
  // warps of warpgroup 0 meet at `barrier` once.
  __device__ void update(float (&s)[kValues], Variant variant, float scale_log2, float (&factor)[kColumns],
                         float (&exchange)[kWarps][Ops::kRows], int barrier, int t) {
    float block_max[kColumns];
#pragma unroll
    for (int q = 0; q < kColumns; ++q) {
      const int v = q / 2 * 4 + q % 2;
      float x = fmaxf(s[v], s[v + 2]);
      x = fmaxf(x, __shfl_xor_sync(0xffffffffu, x, 4));
      x = fmaxf(x, __shfl_xor_sync(0xffffffffu, x, 8));
      block_max[q] = fmaxf(x, __shfl_xor_sync(0xffffffffu, x, 16));
    }
    publish(exchange, block_max, t);
    platform::Named_barrier::sync(kThreads, barrier);
    const float(&all)[kColumns] = gather_max(exchange, t, block_max);
#pragma unroll
    for (int q = 0; q < kColumns; ++q) {
      const float m_new = variant == Variant::first ? all[q] : fmaxf(m[q], all[q]);
      const float m_scaled = m_new == kNegInf ? 0.f : m_new * scale_log2;
      const int v = q / 2 * 4 + q % 2;
#pragma unroll
      for (int h = 0; h < 2; ++h) s[v + 2 * h] = platform::exp2_approx(fmaf(s[v + 2 * h], scale_log2, -m_scaled));
      if (variant == Variant::first) {
        factor[q] = 0.f;
        l[q] = s[v] + s[v + 2];
      } else {
        const float m_ref = variant == Variant::plain || m_new != kNegInf ? m_new : 0.f;
        factor[q] = platform::exp2_approx((m[q] - m_ref) * scale_log2);
        l[q] = fmaf(l[q], factor[q], s[v]) + s[v + 2];
      }
      m[q] = m_new;
    }
  }

  // After the last block: each query row's whole sum (over the 64 keys of every thread), in the
  // thread's registers. The warps meet at `barrier`.
  __device__ void total_sums(float (&exchange)[kWarps][Ops::kRows], int barrier, int t, float (&sum)[kColumns]) const {
    float warp_sum[kColumns];
#pragma unroll
    for (int q = 0; q < kColumns; ++q) {
      float x = l[q];
      x += __shfl_xor_sync(0xffffffffu, x, 4);
      x += __shfl_xor_sync(0xffffffffu, x, 8);
      warp_sum[q] = x + __shfl_xor_sync(0xffffffffu, x, 16);
    }
    publish(exchange, warp_sum, t);
    platform::Named_barrier::sync(kThreads, barrier);
#pragma unroll
    for (int q = 0; q < kColumns; ++q) {
      const int n = Ops::column(q, t);
      sum[q] = ((exchange[0][n] + exchange[1][n]) + exchange[2][n]) + exchange[3][n];
    }
  }

 private:
  // Lanes 0 to 3 of a warp hold every query row once: they write the warp's values.
  __device__ static void publish(float (&exchange)[kWarps][Ops::kRows], const float (&x)[kColumns], int t) {
    if (t % 32 >= 4) return;
#pragma unroll
    for (int q = 0; q < kColumns; q += 2)
      platform::store_shared(reinterpret_cast<float2*>(&exchange[t / 32][Ops::column(q, t)]), float2{x[q], x[q + 1]});
  }

  // The maxima of all four warps, in `into` (which holds the thread's own warp's).
  __device__ static const float (&gather_max(const float (&exchange)[kWarps][Ops::kRows], int t,
                                             float (&into)[kColumns]))[kColumns] {
#pragma unroll
    for (int w = 0; w < kWarps; ++w)
#pragma unroll
      for (int q = 0; q < kColumns; q += 2) {
        const float2 x = platform::load_shared(reinterpret_cast<const float2*>(&exchange[w][Ops::column(q, t)]));
        into[q] = fmaxf(into[q], x.x), into[q + 1] = fmaxf(into[q + 1], x.y);
      }
    return into;
  }
};

}  // namespace vorel
