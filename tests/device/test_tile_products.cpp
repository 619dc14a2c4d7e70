// One key block through the device operations, against float64 products of the same values:
// S = Q·Kᵀ through 36 shared-memory MMA steps, O = P·V through 4 register-operand steps per
// value half, P rounded from S's accumulator fragment, and the matrix-stored output tile.
#include "tests/device/tile_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace vorel;
using device_tests::TileProductArgs;

// Recursive float32 summation of n terms errs by at most n·2^-24·Σ|term|.
double summation_bound(int n, double abs_sum) { return n * std::ldexp(abs_sum, -24); }

template <class Element>
class TileProducts : public ::testing::Test {};
using Elements = ::testing::Types<cutlass::bfloat16_t, cutlass::half_t>;
TYPED_TEST_SUITE(TileProducts, Elements);

TYPED_TEST(TileProducts, MatchFloat64Products) {
  using Element = TypeParam;
  auto kernel = device_tests::tile_products_kernel<Element>;
  constexpr int kSmem = int(sizeof(SharedStorageMLA<device_tests::Traits<Element>>));
  ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmem), cudaSuccess);

  for (int key_rows : {64, 40}) {  // 40: rows 40 to 63 of the key tile are zero-filled
    SCOPED_TRACE("key_rows " + std::to_string(key_rows));
    std::mt19937 gen(key_rows);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    std::vector<Element> q(64 * 576), k(64 * 576);
    for (auto& x : q) x = Element(dist(gen));
    for (auto& x : k) x = Element(dist(gen));
    auto key = [&](int r, int c) { return r < key_rows ? double(float(k[r * 576 + c])) : 0.0; };

    std::vector<float> s(64 * 64), s_exp2(64 * 64), o(64 * 512);
    std::vector<char> staging(65536);
    const TileProductArgs<Element> args{q.data(),      k.data(), key_rows,      s.data(),
                                        s_exp2.data(), o.data(), staging.data()};
    emu::launch(kernel, dim3(1), dim3(256), kSmem, nullptr, args);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);

    for (int m = 0; m < 64; ++m)
      for (int n = 0; n < 64; ++n) {
        double ref = 0, abs_sum = 0;
        for (int c = 0; c < 576; ++c) {
          const double term = double(float(q[m * 576 + c])) * key(n, c);
          ref += term, abs_sum += std::abs(term);
        }
        const float got = s[m * 64 + n];
        ASSERT_NEAR(got, ref, summation_bound(576, abs_sum)) << "S " << m << "," << n;
        // The hardware's 2^x approximation is good to about 2 units of 2^-23.
        ASSERT_NEAR(s_exp2[m * 64 + n], std::exp2(double(got) / 16), std::ldexp(std::exp2(double(got) / 16), -21));
      }
    for (int m = 0; m < 64; ++m)
      for (int n = 0; n < 512; ++n) {
        double ref = 0, abs_sum = 0;
        for (int j = 0; j < 64; ++j) {
          const double p = double(float(Element(s[m * 64 + j])));  // P as the kernel rounds it
          ref += p * key(j, n), abs_sum += std::abs(p * key(j, n));
        }
        const float got = o[m * 512 + n];
        ASSERT_NEAR(got, ref, summation_bound(64, abs_sum)) << "O " << m << "," << n;
        uint16_t stored;
        std::memcpy(&stored, &staging[tile_byte_offset(m, n)], 2);
        ASSERT_EQ(stored, Element(got).raw()) << "staging " << m << "," << n;
      }
  }
}

}  // namespace
