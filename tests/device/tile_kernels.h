// A kernel that runs one key block's worth of the attention block's device operations on
// given tiles: both copies into shared memory (with the zero fill of rows beyond the keys),
// the 36-step score product, P handed from warpgroup 0 to warpgroup 1 through the exchange
// slots and a named barrier, the 4-step output product on both value halves, and the
// matrix store of the output in the T staging layout.
#pragma once

#include "vorel_mla/platform/device_runtime.h"
#include "vorel_mla/platform/fast_math.h"
#include "vorel_mla/platform/named_barrier.h"
#include "vorel_mla/platform/warpgroup_mma.h"
#include "vorel_mla/splitkv_tile_ops.h"
#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"

namespace vorel::device_tests {

template <class Element>
using Traits = Vorel_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;

template <class Element>
struct TileProductArgs {
  const Element* q;  // 64 x 576, row-major
  const Element* k;  // 64 x 576, row-major; rows from key_rows on are not copied
  int key_rows;
  float* s;         // 64 x 64 scores
  float* s_exp2;    // 2^(s / 16) of every score
  float* o;         // 64 x 512 output
  char* o_staging;  // the 65536 bytes of the T staging tile
};

constexpr int kPReadyBarrier = 1;

template <class Element>
__global__ void __launch_bounds__(256, 1) tile_products_kernel(const TileProductArgs<Element> args) {
  using KT = Traits<Element>;
  using Ops = SplitkvTileOps<KT>;
  using Storage = SharedStorageMLA<KT>;
  using Frag = AccumulatorFragment;
  Storage& smem = platform::dynamic_shared_storage<Storage>();
  const int warpgroup = __shfl_sync(0xffffffffu, int(threadIdx.x) / 128, 0), t = threadIdx.x % 128;
  const int r0 = Frag::row0(t);
  Element* key_tile = smem.loop.k[1];

  if (warpgroup == 1) {
    Ops::copy_tile(
        smem.loop.q, t, [&](int r, int) { return args.q + r * 576; }, 64, false);
    Ops::copy_tile(
        key_tile, t, [&](int r, int) { return args.k + r * 576; }, args.key_rows, true);
    platform::async_copy_commit();
    platform::async_copy_wait<0>();
    platform::fence_async_shared();
  }
  __syncthreads();

  uint32_t p[Ops::kPWords];
  float o[Ops::kOutputValues];
  for (float& x : o) x = 0.f;
  if (warpgroup == 0) {
    float s[Ops::kScoreValues];
    Ops::score_product(smem.loop.q, key_tile, s);
    for (int v = 0; v < Ops::kScoreValues; ++v) {
      const int row = r0 + 8 * (v / 2 % 2), col = Frag::col(v / 4, t) + v % 2;
      args.s[row * 64 + col] = s[v];
      args.s_exp2[row * 64 + col] = platform::exp2_approx(s[v] * 0.0625f);
    }
    platform::pack_fragment<Element>(s, p);
    for (int w = 0; w < Ops::kPWords; ++w) smem.loop.p[Ops::kPWords * t + w] = p[w];
    platform::Named_barrier::arrive(256, kPReadyBarrier);
  } else {
    platform::Named_barrier::sync(256, kPReadyBarrier);
    for (int w = 0; w < Ops::kPWords; ++w) p[w] = smem.loop.p[Ops::kPWords * t + w];
  }
  Ops::output_product(p, key_tile, warpgroup, o, false, {1.f, 1.f});
  for (int v = 0; v < Ops::kOutputValues; ++v) {
    const int row = r0 + 8 * (v / 2 % 2), col = 256 * warpgroup + Frag::col(v / 4, t) + v % 2;
    args.o[row * 512 + col] = o[v];
  }

  __syncthreads();
  Ops::store_output_tile(o, smem.epilogue.staging.out, warpgroup, t);
  __syncthreads();
  const uint4* staged = reinterpret_cast<const uint4*>(smem.epilogue.staging.out);
  for (int i = threadIdx.x; i < 65536 / 16; i += 256) reinterpret_cast<uint4*>(args.o_staging)[i] = staged[i];
}

}  // namespace vorel::device_tests
