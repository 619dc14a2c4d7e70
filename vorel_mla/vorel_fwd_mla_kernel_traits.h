// Compile-time shape of the decode attention kernel and the shared memory of one of its
// blocks: the tile layout the warpgroup MMAs read, the accumulator fragment every per-thread
// value follows, the exchange slots between the warpgroups and the output staging layouts.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>
#include <cutlass/numeric_types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, class Element_, int kHeadDimV_>
struct Vorel_fwd_kernel_traits_mla {
  using Element = Element_;
  using ElementAccum = float;
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> || std::is_same_v<Element, cutlass::half_t>);

  static constexpr int kHeadDim = kHeadDim_;    // columns of Q and K
  static constexpr int kHeadDimV = kHeadDimV_;  // V: the first kHeadDimV columns of K
  static constexpr int kBlockM = kBlockM_;      // query rows per block
  static constexpr int kBlockN = kBlockN_;      // keys per key block, one cache page
  static constexpr int kNWarps = kNWarps_;
  static constexpr int kNThreads = kNWarps * 32;
  static constexpr int kWarpgroupThreads = 128;
  static constexpr int kColumnBlock = 64;          // columns per 128-byte swizzled row
  static constexpr int kHalfDimV = kHeadDimV / 2;  // output columns of one warpgroup
  static_assert(kBlockM == 64 && kBlockN == 64 && kNThreads == 2 * kWarpgroupThreads);
  static_assert(kHeadDim % kColumnBlock == 0 && kHeadDimV % kColumnBlock == 0 && kHeadDimV <= kHeadDim);

  // Q, key and T output tiles: 64 rows in 64-column blocks 8 KiB apart; a row of a block is
  // 128 bytes whose 16-byte chunks are swizzled by the row's low three bits.
  template <int kRows, int kCols>
  using SmemLayoutTile = decltype(cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<Element>{},
                                                      cute::Shape<cute::Int<kRows>, cute::Int<kCols>>{}));
  using SmemLayoutQ = SmemLayoutTile<kBlockM, kHeadDim>;
  using SmemLayoutK = SmemLayoutTile<kBlockN, kHeadDim>;
  using SmemLayoutO = SmemLayoutTile<kBlockM, kHeadDimV>;
  // The same bytes as the first kHeadDimV columns of a key tile, seen as (value column, key):
  // the MN-major operand B of P·V.
  using SmemLayoutV = decltype(cute::tile_to_shape(cute::GMMA::Layout_MN_SW128_Atom<Element>{},
                                                   cute::Shape<cute::Int<kHeadDimV>, cute::Int<kBlockN>>{},
                                                   cute::Step<cute::_2, cute::_1>{}));

  // S = Q·Kᵀ: both operands K-major in shared memory. O += P·V: P in registers, V MN-major.
  using ScoreMma =
      std::conditional_t<std::is_same_v<Element, cutlass::bfloat16_t>,
                         cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>,
                         cute::SM90::GMMA::MMA_64x64x16_F32F16F16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>>;
  // One 64-column tile of an output half per instruction (the rescale of a tile runs while the
  // tensor core works on the tiles before it).
  using OutputMma =
      std::conditional_t<std::is_same_v<Element, cutlass::bfloat16_t>,
                         cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>,
                         cute::SM90::GMMA::MMA_64x64x16_F32F16F16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>>;
  static constexpr int kMmaK = 16;
};

namespace vorel {

// Byte offset of element (r, col) in a tile of 2-byte values.
__host__ __device__ constexpr int tile_byte_offset(int r, int col) {
  return 8192 * (col / 64) + 128 * r + 16 * (((col % 64) / 8) ^ (r % 8)) + 2 * (col % 8);
}

// Byte offset of element (r, col) in the float32 staging tile of the split path.
__host__ __device__ constexpr int accum_staging_byte_offset(int r, int col) {
  return 16384 * (col / 64) + 256 * r + 32 * (((col % 64) / 8) ^ (r % 8)) + 4 * (col % 8);
}

// Where thread t of a warpgroup holds its accumulator values: rows row0 and row0 + 8, and
// in each the column pairs (col(j), col(j) + 1). Value 4j + 2h + c of the fragment is
// (row0 + 8h, col(j) + c).
struct AccumulatorFragment {
  __host__ __device__ static constexpr int row0(int t) { return 16 * (t / 32) + (t % 32) / 4; }
  __host__ __device__ static constexpr int col(int j, int t) { return 8 * j + 2 * (t % 4); }
};

// kWords consecutive words of one thread's P, in pack_fragment's order: its words 2 j and 2 j + 1
// hold (row0, col(j)), (row0, col(j) + 1) and (row0 + 8, col(j)), (row0 + 8, col(j) + 1).
template <int kWords>
struct PSlot {
  uint32_t words[kWords];
};

// The shared memory of one block: the block-loop layout while key blocks are processed, the
// epilogue layout over the same bytes after the last one.
template <class Kernel_traits>
union SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  static constexpr int kQKElements = Kernel_traits::kBlockM * Kernel_traits::kHeadDim;
  static constexpr int kOElements = Kernel_traits::kBlockM * Kernel_traits::kHeadDimV;
  static constexpr int kSlots = Kernel_traits::kWarpgroupThreads;

  // Two float32 values of thread t: of row row0, then of row row0 + 8.
  struct RowPair {
    float row[2];
  };

  struct {
    alignas(1024) Element q[kQKElements];
    alignas(1024) Element k[2][kQKElements];  // key block n in k[n & 1]; V is its first columns
    // P of the block in slots of a few words: slot j of thread t, words kWords j onwards of its
    // P, at kSlots j + t (SplitkvBlock's p_slot).
    alignas(1024) uint32_t p[Kernel_traits::kBlockN / 4 * kSlots];
    alignas(1024) RowPair rescale[kSlots];
  } loop;

  struct {
    alignas(1024) RowPair row_max[kSlots];
    RowPair row_sum[kSlots];
    union {
      float accum[kOElements];  // float32 staging layout
      Element out[kOElements];  // tile layout
    } staging;
  } epilogue;
};

}  // namespace vorel

namespace vorel::detail {

// Every area at the offset the kernel's copies, descriptors and exchanges assume.
template <class Kernel_traits>
constexpr bool shared_storage_areas_in_place() {
  using S = SharedStorageMLA<Kernel_traits>;
  return sizeof(S) == 230400 && alignof(S) == 1024 && offsetof(S, loop.q) == 0 && offsetof(S, loop.k[0]) == 0x12000 &&
         offsetof(S, loop.k[1]) == 0x24000 && offsetof(S, loop.p) == 0x36000 && offsetof(S, loop.rescale) == 0x38000 &&
         offsetof(S, epilogue.row_max) == 0 && offsetof(S, epilogue.row_sum) == 0x400 &&
         offsetof(S, epilogue.staging) == 0x800 && sizeof(std::declval<S>().loop.p) == 8192 &&
         sizeof(typename S::RowPair) == 8;
}

static_assert(shared_storage_areas_in_place<Vorel_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>>());
static_assert(shared_storage_areas_in_place<Vorel_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512>>());

}  // namespace vorel::detail
