// The emulated forms of CuTe's Hopper atoms: instruction shapes and fragment layouts are
// read from CuTe's own traits, so the emulator gathers and scatters registers exactly as
// those traits say the hardware does.
#pragma once

#include <emu/hopper.h>

#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include <array>
#include <stdexcept>
#include <type_traits>

namespace emu {
namespace detail {

template <class Frg>
struct DescriptorMajor;
template <cute::GMMA::Major M>
struct DescriptorMajor<cute::SM90::GMMA::smem_desc<M>> {
  static constexpr Major value = M == cute::GMMA::Major::K ? Major::k : Major::mn;
};

// Where value v of thread t lies in the row-major rows x cols matrix: the traits' layouts give
// m + rows * n.
template <class Layout, int Threads, int Values, int Rows, int Cols>
std::array<uint16_t, Threads * Values> fragment_index(Layout layout) {
  static_assert(Rows * Cols <= 65536);
  std::array<uint16_t, Threads * Values> index{};
  for (int t = 0; t < Threads; ++t)
    for (int v = 0; v < Values; ++v) {
      const int i = int(layout(t, v));
      index[t * Values + v] = uint16_t(i % Rows * Cols + i / Rows);
    }
  return index;
}

}  // namespace detail

// The shape and fragment tables of CuTe's warpgroup MMA operation Op, built once at load time.
template <class Op>
struct MmaTables {
  using Traits = cute::MMA_Traits<Op>;
  using MNK = typename Traits::Shape_MNK;
  static constexpr int M = cute::size<0>(MNK{}), N = cute::size<1>(MNK{}), K = cute::size<2>(MNK{});
  static constexpr int kThreads = cute::size(typename Traits::ThrID{});
  static constexpr int kC = cute::size<1>(typename Traits::CLayout{});
  static constexpr bool kRegisterA = !requires { typename Traits::FrgTypeA; };
  static constexpr int kA = kRegisterA ? int(cute::size<1>(typename Traits::ALayout{})) : 1;
  using A = typename Traits::ValTypeA;
  static_assert(kThreads == 128 && std::is_same_v<typename Traits::ValTypeC, float>);
  static_assert(K == 16, "16-bit operands: sixteen k per instruction");
  static_assert(std::is_same_v<A, typename Traits::ValTypeB>);
  static_assert(std::is_same_v<A, cutlass::bfloat16_t> || std::is_same_v<A, cutlass::half_t>);

  std::array<uint16_t, (kThreads * kC)> c_index =
      detail::fragment_index<typename Traits::CLayout, kThreads, kC, M, N>({});
  std::array<uint16_t, (kThreads * kA)> a_index =
      detail::fragment_index<typename Traits::ALayout, kThreads, kA, M, K>({});
  MmaShape shape = [this] {
    // The emulator moves accumulators two at a time: values 2i and 2i + 1 of a thread are
    // neighbours in a row, as in every Hopper accumulator layout.
    for (size_t i = 0; i < c_index.size(); i += 2)
      if (c_index[i + 1] != c_index[i] + 1) throw std::logic_error("accumulator values not in row pairs");
    MmaShape s{};
    s.m = M, s.n = N, s.k = K;
    s.element = std::is_same_v<A, cutlass::bfloat16_t> ? Element::bf16 : Element::f16;
    s.a_in_registers = kRegisterA;
    if constexpr (!kRegisterA) s.a_major = detail::DescriptorMajor<typename Traits::FrgTypeA>::value;
    else s.a_major = Major::k;
    s.b_major = detail::DescriptorMajor<typename Traits::FrgTypeB>::value;
    s.c_values = kC;
    s.a_values = kRegisterA ? kA : 0;
    s.c_index = c_index.data();
    s.a_index = kRegisterA ? a_index.data() : nullptr;
    return s;
  }();
};

// Initialised with the program, so that an MMA's issue reads it without a guard.
template <class Op>
inline const MmaTables<Op> mma_tables{};

// The shape of CuTe's warpgroup MMA operation Op.
template <class Op>
const MmaShape& mma_shape() {
  return mma_tables<Op>.shape;
}

// Where each lane's stored row comes from under CuTe's stmatrix operation Op: the traits map a
// source (lane, bit) and a destination (row lane, bit) to the same bit of the stored matrices.
template <class Op>
struct MatrixStoreTables {
  using Traits = cute::Copy_Traits<Op>;
  using Src = typename Traits::SrcLayout;
  using Dst = typename Traits::DstLayout;
  static constexpr int kLanes = 32;
  static constexpr int kSrcBits = cute::size<1>(Src{});
  static constexpr int kDstBits = cute::size<1>(Dst{});
  static_assert(kDstBits == 128, "each lane addresses one 16-byte row");
  static_assert(kSrcBits <= 128, "at most four source registers per lane");

  std::array<uint16_t, (kLanes * 8)> source = [] {
    std::array<int, kLanes * kDstBits> from{};  // stored bit -> (source lane, bit)
    for (int l = 0; l < kLanes; ++l)
      for (int b = 0; b < kSrcBits; ++b) from[Src{}(l, b)] = l * kSrcBits + b;
    std::array<uint16_t, kLanes * 8> t{};
    for (int d = 0; d < kLanes; ++d)
      for (int j = 0; j < 8; ++j) {
        const int at = from[Dst{}(d, 16 * j)];
        t[d * 8 + j] = uint16_t(at / kSrcBits * 16 + at % kSrcBits / 8);
      }
    return t;
  }();
  MatrixStoreMap map{kSrcBits / 32, source.data()};
};

template <class Op>
inline const MatrixStoreTables<Op> matrix_store_tables{};

template <class Op>
const MatrixStoreMap& matrix_store_map() {
  return matrix_store_tables<Op>.map;
}

}  // namespace emu
