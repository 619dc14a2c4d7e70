// Shared-memory matrix descriptors of the attention block's warpgroup MMAs, built by CuTe
// from the tile layout the Q and key tiles are stored in: Q and K as K-major operands, V
// (the first value columns of a key tile) as the MN-major operand B, in place.
//
// CuTe builds the descriptor of a tile's first step, once per product; a later step's
// descriptor is that one with the start address advanced by the layout's offset of the step's
// first element, as CuTe's descriptor iterator does. The offsets are compile-time constants, so
// a step costs one addition and no descriptor is kept in registers across the block loop.
#pragma once

#include "vorel_mla/vorel_fwd_mla_kernel_traits.h"

#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>

#include <cstdint>

namespace vorel {

template <class Kernel_traits>
struct SplitkvOperands {
  using Element = typename Kernel_traits::Element;
  static constexpr int kMmaK = Kernel_traits::kMmaK;
  static constexpr int kScoreSteps = Kernel_traits::kHeadDim / kMmaK;  // 36
  static constexpr int kOutputSteps = Kernel_traits::kBlockN / kMmaK;  // 4

  // The descriptor of columns 0 to 15 of all 64 rows of a Q or key tile.
  __host__ __device__ static uint64_t qk_first(const Element* tile) {
    using namespace cute;
    Tensor t = make_tensor(make_smem_ptr(tile), typename Kernel_traits::SmemLayoutQ{});
    return GMMA::make_gmma_desc<GMMA::Major::K>(
        local_tile(t, Shape<Int<Kernel_traits::kBlockM>, Int<kMmaK>>{}, make_coord(0, 0)));
  }

  // Columns 16 s to 16 s + 15, from the descriptor of the first ones.
  __host__ __device__ static uint64_t qk_step(uint64_t first, int s) {
    using Layout = typename Kernel_traits::SmemLayoutQ;
    return advance(first, units(Layout{}.layout_b()(0, kMmaK * s)));
  }

  // The descriptor of value columns 0 to 255 of keys 0 to 15 of a key tile.
  __host__ __device__ static uint64_t v_first(const Element* key_tile) {
    using namespace cute;
    Tensor v = make_tensor(make_smem_ptr(key_tile), typename Kernel_traits::SmemLayoutV{});
    return GMMA::make_gmma_desc<GMMA::Major::MN>(
        local_tile(v, Shape<Int<Kernel_traits::kHalfDimV>, Int<kMmaK>>{}, make_coord(0, 0)));
  }

  // Value columns from `column` on of keys 16 s to 16 s + 15, from v_first.
  __host__ __device__ static uint64_t v_step(uint64_t first, int column, int s) {
    using Layout = typename Kernel_traits::SmemLayoutV;
    return advance(first, units(Layout{}.layout_b()(column, kMmaK * s)));
  }

 protected:
  // What CuTe's descriptor iterator does to advance a descriptor: a 32-bit addition to its low
  // word, whose low bits are the start address. Done on the 64-bit value, which the host compiler
  // keeps in a register (the iterator's two 32-bit halves go through memory).
  __host__ __device__ static uint64_t advance(uint64_t desc, uint32_t offset) {
    return (desc & 0xffffffff00000000ull) | uint32_t(uint32_t(desc) + offset);
  }

  // Element offsets in the unswizzled layout, in the descriptor's 16-byte units.
  __host__ __device__ static constexpr uint32_t units(int elements) {
    return uint32_t(elements) * sizeof(Element) / 16;
  }
};

}  // namespace vorel
