// The attention block's shared-memory map: byte offsets of tiles, staging tiles, fragments
// and exchange slots, checked against CuTe's own layouts and the hardware's descriptor reading.
#include "tests/device/tile_kernels.h"

#include <gtest/gtest.h>

#include <cute/tensor.hpp>

#include "vorel_mla/splitkv_operands.h"

namespace {

using namespace vorel;
using Element = cutlass::bfloat16_t;
using KT = device_tests::Traits<Element>;
using Storage = SharedStorageMLA<KT>;

TEST(SharedStorage, ByteOffsetsOfTheLayouts) {
  EXPECT_EQ(tile_byte_offset(1, 0), 144);
  EXPECT_EQ(tile_byte_offset(9, 70), 9372);
  EXPECT_EQ(accum_staging_byte_offset(3, 260), 66416);
  EXPECT_EQ(AccumulatorFragment::row0(37), 17);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(AccumulatorFragment::col(j, 37), 8 * j + 2);
  EXPECT_EQ(offsetof(Storage, loop.p), 0x36000u);
  // Both staging tiles end before key buffer 1 and the exchange areas.
  const size_t staging = offsetof(Storage, epilogue.staging);
  EXPECT_EQ(staging + sizeof(float) * 64 * 512, 0x20800u);
  EXPECT_EQ(staging + sizeof(Element) * 64 * 512, 0x10800u);
  EXPECT_LE(0x20800u, offsetof(Storage, loop.k[1]));
}

// CuTe's swizzled layouts put every element where the copies and the staging code put it.
TEST(SharedStorage, CuteLayoutsAreTheTileLayout) {
  using namespace cute;
  alignas(1024) static Element tile[64 * 576];
  const char* base = reinterpret_cast<const char*>(tile);
  Tensor q = make_tensor(make_smem_ptr(tile), KT::SmemLayoutQ{});
  Tensor v = make_tensor(make_smem_ptr(tile), KT::SmemLayoutV{});
  Tensor o = make_tensor(make_smem_ptr(tile), KT::SmemLayoutO{});
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 576; ++c) {
      ASSERT_EQ(reinterpret_cast<const char*>(&q(r, c)) - base, tile_byte_offset(r, c)) << r << "," << c;
      if (c < 512) {
        ASSERT_EQ(reinterpret_cast<const char*>(&o(r, c)) - base, tile_byte_offset(r, c));
        ASSERT_EQ(&v(c, r), &q(r, c)) << "V is the key tile's first 512 columns";
      }
    }
}

template <class Op>
void expect_fragment_layout() {
  using CLayout = typename cute::MMA_Traits<Op>::CLayout;
  for (int t = 0; t < 128; ++t)
    for (int v = 0; v < int(cute::size<1>(CLayout{})); ++v) {
      const int i = CLayout{}(t, v);
      ASSERT_EQ(i % 64, AccumulatorFragment::row0(t) + 8 * (v / 2 % 2)) << t << "," << v;
      ASSERT_EQ(i / 64, AccumulatorFragment::col(v / 4, t) + v % 2) << t << "," << v;
    }
}

TEST(SharedStorage, AccumulatorFragmentIsCutesLayout) {
  expect_fragment_layout<KT::ScoreMma>();
  expect_fragment_layout<KT::OutputMma>();
}

// For every element of the Q tile, both key tiles and the V operand: the shared-memory byte
// the emulator reads through the descriptor bits is the byte CuTe's tensor addresses.
__global__ void descriptor_addresses(int* mismatches) {
  using namespace cute;
  using Operands = SplitkvOperands<KT>;
  Storage& smem = platform::dynamic_shared_storage<Storage>();
  const char* base = reinterpret_cast<const char*>(&smem);
  auto offset = [&](const Element& e) { return uint32_t(reinterpret_cast<const char*>(&e) - base); };
  const Element* tiles[3] = {smem.loop.q, smem.loop.k[0], smem.loop.k[1]};
  for (const Element* tile : tiles) {
    Tensor t = make_tensor(make_smem_ptr(tile), KT::SmemLayoutQ{});
    for (int s = 0; s < Operands::kScoreSteps; ++s)
      for (int mn = 0; mn < 64; ++mn)
        for (int k = 0; k < 16; ++k)
          *mismatches += emu::gmma_operand_offset(Operands::qk_step(Operands::qk_first(tile), s), emu::Major::k, mn, k,
                                                  2) != offset(t(mn, 16 * s + k));
    // The output MMAs' 64-column tiles of value columns.
    for (int column = 0; column < 512; column += 64)
      for (int s = 0; s < Operands::kOutputSteps; ++s)
        for (int n = 0; n < 64; ++n)
          for (int k = 0; k < 16; ++k)
            *mismatches += emu::gmma_operand_offset(Operands::v_step(Operands::v_first(tile), column, s),
                                                    emu::Major::mn, n, k, 2) != offset(t(16 * s + k, column + n));
  }
}

TEST(SharedStorage, DescriptorsAddressTheTiles) {
  int mismatches = 0;
  ASSERT_EQ(
      cudaFuncSetAttribute(descriptor_addresses, cudaFuncAttributeMaxDynamicSharedMemorySize, int(sizeof(Storage))),
      cudaSuccess);
  emu::launch(descriptor_addresses, dim3(1), dim3(1), sizeof(Storage), nullptr, &mismatches);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
