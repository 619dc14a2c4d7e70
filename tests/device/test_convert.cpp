// The emulated device's float16 rounding against the processor's own conversion instruction
// (F16C, round to nearest even), over every exponent with a spread of significands, and over all
// of the subnormal results' range, where a signed shift once overflowed; its e4m3 rounding
// against the nearest of all e4m3 values.
#include "vorel_mla/platform/convert.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

__attribute__((target("f16c"))) uint16_t hardware_half(float f) {
  return uint16_t(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}

float from_bits(uint32_t x) {
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

void expect_same(uint32_t x) {
  const float f = from_bits(x);
  const uint16_t want = std::isnan(f) ? 0x7fff : hardware_half(f);  // the GPU's NaN, whatever the input's
  ASSERT_EQ(vorel::platform::half_bits_rn(f), want) << std::hex << "float bits 0x" << x;
}

TEST(HalfRounding, AgreesWithTheHardwareConversion) {
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C conversion on this processor";
  for (uint64_t x = 0; x <= 0xffffffffu; x += 4093) expect_same(uint32_t(x));
  // Results below 2^-14 (subnormal halves, and zero) from every float there, both signs; and the
  // neighbourhood of every exponent's ends.
  for (uint32_t x = 0; x < 0x38800000u; x += 97) expect_same(x), expect_same(x | 0x80000000u);
  for (uint32_t e = 0; e < 256; ++e)
    for (uint32_t m : {0u, 1u, 0xfffu, 0x1000u, 0x1001u, 0x2000u, 0x7fe000u, 0x7ff000u, 0x7fffffu})
      expect_same(e << 23 | m), expect_same(0x80000000u | e << 23 | m);
}

// The e4m3 value nearest to f, ties to the even significand, found among all finite e4m3 values;
// beyond 448 (and infinity) 448, as the saturating conversion gives; NaN the one NaN.
uint8_t nearest_e4m3(float f) {
  if (std::isnan(f)) return 0x7f;
  const uint8_t sign = std::signbit(f) ? 0x80 : 0;
  const double a = std::fabs(double(f));
  if (a >= 448.0) return sign | 0x7e;
  static const auto values = [] {
    std::array<double, 0x7f> v;
    for (uint32_t bits = 0; bits < 0x7f; ++bits) v[bits] = vorel::platform::e4m3_value(bits);
    return v;
  }();
  uint8_t best = 0;
  for (uint8_t bits = 1; bits < 0x7f; ++bits) {
    const double d = std::fabs(values[bits] - a), best_d = std::fabs(values[best] - a);
    if (d < best_d || (d == best_d && (bits & 1) == 0)) best = bits;
  }
  return sign | best;
}

void expect_same_e4m3(uint32_t x) {
  const float f = from_bits(x);
  ASSERT_EQ(int(vorel::platform::e4m3_bits_rn_satfinite(f)), int(nearest_e4m3(f))) << std::hex << "float bits 0x" << x;
}

TEST(E4m3Rounding, IsTheNearestValueSaturated) {
  for (uint64_t x = 0; x <= 0xffffffffu; x += 40009) expect_same_e4m3(uint32_t(x));
  // Floats from 2^-11 to 2^-5 (the subnormal results and the smallest normal ones) in fine steps;
  // in every exponent the multiples of 2^-4 of its significand (the ties of the subnormal results
  // and of the normal ones) and their neighbours, both signs.
  for (uint32_t x = 0x3a000000u; x < 0x3d000000u; x += 997) expect_same_e4m3(x), expect_same_e4m3(x | 0x80000000u);
  for (uint32_t e = 0; e < 256; ++e)
    for (uint32_t k = 0; k < 16; ++k)
      for (uint32_t m : {k * 0x80000u - (k > 0), k * 0x80000u, k * 0x80000u + 1})
        expect_same_e4m3(e << 23 | m), expect_same_e4m3(0x80000000u | e << 23 | m);
}

}  // namespace
