// The emulated device's 2^x against what ex2.approx.ftz.f32 gives on the GPU (PTX ISA): subnormal
// inputs act as zero and results below 2^-126 are +0; elsewhere the hardware's approximation
// errs by about 2 units of 2^-23, which the emulated one must stay within too.
#include "vorel_mla/platform/fast_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Exp2Approx, FlushesSubnormalsAsTheHardwareDoes) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kSmallestSubnormal = std::numeric_limits<float>::denorm_min();
  const struct {
    const char* what;
    float x;
    double want;
  } cases[] = {
      {"the smallest normal result", -126.f, 0x1p-126},
      {"just below it: a subnormal result, flushed", -126.0001f, 0.0},
      {"the largest subnormal exponent step", -127.f, 0.0},
      {"below every subnormal", -150.f, 0.0},
      {"minus infinity", -kInf, 0.0},
      {"a subnormal input", kSmallestSubnormal, 1.0},
      {"a negative subnormal input", -kSmallestSubnormal, 1.0},
      {"zero", 0.f, 1.0},
      {"negative zero", -0.f, 1.0},
      {"an ordinary input", -3.25f, std::exp2(-3.25)},
      {"near the top of the range", 127.5f, std::exp2(127.5)},
      {"infinity", kInf, double(kInf)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const float got = vorel::platform::exp2_approx(c.x);
    if (c.want == 0.0 || std::isinf(c.want)) {
      EXPECT_EQ(got, c.want);
      EXPECT_FALSE(std::signbit(got));
    } else {
      EXPECT_NEAR(got, c.want, std::ldexp(c.want, -21));
    }
  }
  EXPECT_TRUE(std::isnan(vorel::platform::exp2_approx(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
