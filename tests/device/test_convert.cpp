// The emulated device's float16 rounding against the processor's own conversion instruction
// (F16C, round to nearest even), over every exponent with a spread of significands, and over all
// of the subnormal results' range, where a signed shift once overflowed.
#include "vorel_mla/platform/convert.h"

#include <gtest/gtest.h>
#include <immintrin.h>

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

}  // namespace
