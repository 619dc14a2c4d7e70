// The end of a work item: the normalised 64 x 512 output tile leaves the block through the
// staging area, as the final result (T, tile layout, matrix stores) or as one split's float32
// partial result, and warpgroup 0 stores it with 16-byte stores, consecutive threads on
// consecutive bytes of a row, together with the LSE of every stored row.
#pragma once

#include <cstdint>

#include "vorel_mla/platform/device_runtime.h"
#include "vorel_mla/platform/warpgroup_mma.h"
#include "vorel_mla/splitkv_tile_ops.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"
#include "vorel_mla/vorel_mla_params.h"

namespace vorel {

// The rows a work item writes: tile rows below `rows` of query block mb, head h.
struct OutputRows {
  int b, h, mb;
  int rows;  // min(64, seqlen_q - 64 mb)
};

template <class Kernel_traits, class SharedStorage>
struct SplitkvEpilogue {
  using Element = typename Kernel_traits::Element;
  using Ops = SplitkvTileOps<Kernel_traits>;
  static constexpr int kValues = Ops::kOutputValues;
  static constexpr int kDimV = Kernel_traits::kHeadDimV;

  // The staging tile overlays the Q area, whose rows beyond seqlen_q the next work item does not
  // copy but still feeds to its score product (their results are never stored): the staging
  // writes are made visible to the MMA's reads like any other write the MMA may read.
  __device__ static void fence_staging() { platform::fence_async_shared(); }

  // The LSE of rows row0 and row0 + 8, by the thread holding column 0 of them.
  __device__ static void store_lse(float* lse_rows, const float (&lse)[2], int t, int rows) {
    if (t % 4 != 0) return;
    const int r0 = AccumulatorFragment::row0(t);
    if (r0 < rows) lse_rows[r0] = lse[0];
    if (r0 + 8 < rows) lse_rows[r0 + 8] = lse[1];
  }

  // One split's partial result into the accumulation buffers at global split g. Row bases
  // are formed in 64 bits, so the buffers may hold 2^31 elements or more.
  __device__ static void store_split(const Vorel_fwd_mla_params& params, SharedStorage& smem, const float (&o)[kValues],
                                     const float (&lse)[2], const OutputRows& out, int split, int warpgroup, int t) {
    const int64_t g = int64_t(params.num_splits_ptr[out.b]) + split;
    __syncthreads();  // the products are done with the bytes the staging tile overlays
    char* staging = reinterpret_cast<char*>(smem.epilogue.staging.accum);
    // Addresses as a per-thread base plus constants: this thread's rows share their low
    // three bits, which select the swizzle.
    const int r0 = AccumulatorFragment::row0(t);
    const int frag_swizzle = 32 * (r0 % 8);
    char* frag_base =
        staging + accum_staging_byte_offset(r0, Kernel_traits::kHalfDimV * warpgroup) - frag_swizzle + 8 * (t % 4);
#pragma unroll
    for (int v = 0; v < kValues; v += 2) {
      const int j = v / 4, half = v / 2 % 2;  // column pair col(j), row r0 + 8 half
      *reinterpret_cast<float2*>(frag_base + 16384 * (j / 8) + 2048 * half + ((32 * (j % 8)) ^ frag_swizzle)) =
          float2{o[v], o[v + 1]};
    }
    fence_staging();
    __syncthreads();
    if (warpgroup == 1) return;
    const int64_t row_base = (g * params.num_heads + out.h) * params.seqlen_q + 64 * out.mb;
    store_lse(static_cast<float*>(params.softmax_lse_accum_ptr) + row_base, lse, t, out.rows);
    // Thread t copies rows t / 16 + 8 k, columns 4 (t % 16) + 64 j.
    const int first_row = t / 16, col = 4 * (t % 16);
    const char* src = staging + accum_staging_byte_offset(first_row, col);
    float* dst = static_cast<float*>(params.out_accum_ptr) + row_base * params.d_v + kDimV * first_row + col;
#pragma unroll
    for (int k = 0; k < 8; ++k) {
      if (first_row + 8 * k >= out.rows) break;
#pragma unroll
      for (int j = 0; j < 8; ++j)
        *reinterpret_cast<float4*>(dst + kDimV * 8 * k + 64 * j) =
            *reinterpret_cast<const float4*>(src + 2048 * k + 16384 * j);
    }
  }

  // The final result of a whole sequence into out and softmax_lse.
  __device__ static void store_direct(const Vorel_fwd_mla_params& params, SharedStorage& smem,
                                      const float (&o)[kValues], const float (&lse)[2], const OutputRows& out,
                                      int warpgroup, int t) {
    __syncthreads();  // the products are done with the bytes the staging tile overlays
    Ops::store_output_tile(o, smem.epilogue.staging.out, warpgroup, t);
    fence_staging();
    __syncthreads();
    if (warpgroup == 1) return;
    const int64_t row_base = (int64_t(out.b) * params.num_heads + out.h) * params.seqlen_q + 64 * out.mb;
    store_lse(static_cast<float*>(params.softmax_lse_ptr) + row_base, lse, t, out.rows);
    // Thread t copies rows t / 8 + 16 k, columns 8 (t % 8) + 64 j.
    const int first_row = t / 8, col = 8 * (t % 8);
    const char* src = reinterpret_cast<const char*>(smem.epilogue.staging.out) + tile_byte_offset(first_row, col);
    Element* dst = static_cast<Element*>(params.o_ptr) + out.b * params.o_batch_stride +
                   int64_t(64 * out.mb + first_row) * params.o_row_stride + out.h * params.o_head_stride + col;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      if (first_row + 16 * k >= out.rows) break;
#pragma unroll
      for (int j = 0; j < 8; ++j)
        *reinterpret_cast<uint4*>(dst + 16 * k * params.o_row_stride + 64 * j) =
            *reinterpret_cast<const uint4*>(src + 2048 * k + 8192 * j);
    }
  }
};

}  // namespace vorel
