// The dense arithmetic of the emulated warpgroup MMA: on every path this CPU runs, the same bits
// as the scalar loop that defines the rounding (NaNs compared as NaNs, whatever their payload).
#include "dense_mma.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using emu::detail::DenseIsa;

// The rounding to reproduce, written plainly. It must be compiled without fused multiply-adds
// (the x86-64 baseline has none; otherwise -ffp-contract=off), or it stops being the yardstick.
void reference(const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd, int m, int n, int steps) {
  for (int s = 0; s < steps; ++s)
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        float acc = 0.f;
        for (int k = 0; k < 16; ++k) acc = acc + a[i * lda + 16 * s + k] * b[(16 * s + k) * ldb + j];
        d[i * ldd + j] = d[i * ldd + j] + acc;
      }
}

using Kernel = std::function<void(const float*, size_t, const float*, size_t, float*, size_t, int, int, int)>;

struct Path {
  std::string name;
  Kernel run;
};

// The dispatching entry point and every instruction-set path the CPU can run.
std::vector<Path> paths() {
  std::vector<Path> all{{"dispatched", emu::detail::accumulate_steps}};
  const std::pair<DenseIsa, const char*> isas[] = {
      {DenseIsa::sse2, "sse2"}, {DenseIsa::avx2, "avx2"}, {DenseIsa::avx512f, "avx512f"}};
  for (const auto& [isa, name] : isas)
    if (isa <= emu::detail::widest_dense_isa())
      all.push_back({name, [isa](auto... args) { emu::detail::accumulate_steps_on(isa, args...); }});
  return all;
}

using Values = std::function<float(std::mt19937&)>;

// Full mantissas over a few binades: any change of rounding or of the order of the additions
// shows in the low bits.
float ordinary(std::mt19937& gen) {
  return std::ldexp(std::uniform_real_distribution<float>(-1.f, 1.f)(gen), int(gen() % 17) - 8);
}

// `ordinary` scaled by 2^exponent.
Values scaled(int exponent) {
  return [exponent](std::mt19937& gen) { return std::ldexp(ordinary(gen), exponent); };
}

// Mostly ordinary values, a `share` of them drawn from `special`.
Values sprinkled(std::vector<float> special, double share) {
  return [special, share](std::mt19937& gen) {
    if (std::uniform_real_distribution<double>()(gen) >= share) return ordinary(gen);
    return special[gen() % special.size()];
  };
}

struct Operands {
  Values a, b, d;
};

struct Problem {
  int m, n, steps;
  int pad = 0;  // added to every row stride
};

// D after `kernel`, on A, B and D drawn from `values`, the padding between rows included.
std::vector<float> run(const Problem& p, const Operands& values, const Kernel& kernel, unsigned seed) {
  const size_t lda = 16 * size_t(p.steps) + p.pad, ldb = size_t(p.n) + p.pad, ldd = size_t(p.n) + p.pad;
  std::mt19937 gen(seed);
  std::vector<float> a(p.m * lda), b(16 * p.steps * ldb), d(p.m * ldd);
  for (float& x : a) x = values.a(gen);
  for (float& x : b) x = values.b(gen);
  for (float& x : d) x = values.d(gen);
  kernel(a.data(), lda, b.data(), ldb, d.data(), ldd, p.m, p.n, p.steps);
  return d;
}

::testing::AssertionResult same_bits(const std::vector<float>& want, const std::vector<float>& got) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]) && std::isnan(got[i])) continue;
    if (std::bit_cast<uint32_t>(want[i]) != std::bit_cast<uint32_t>(got[i]))
      return ::testing::AssertionFailure()
             << "element " << i << ": want " << want[i] << " (bits 0x" << std::hex << std::bit_cast<uint32_t>(want[i])
             << "), got " << got[i] << " (bits 0x" << std::bit_cast<uint32_t>(got[i]) << ")";
  }
  return ::testing::AssertionSuccess();
}

void expect_reference_bits(const Problem& p, const Operands& values) {
  const std::vector<float> want = run(p, values, reference, 7);
  for (const Path& path : paths()) EXPECT_TRUE(same_bits(want, run(p, values, path.run, 7))) << path.name;
}

std::string shape(const Problem& p) {
  return std::to_string(p.m) + " x " + std::to_string(p.n) + ", " + std::to_string(p.steps) + " steps, row strides +" +
         std::to_string(p.pad);
}

TEST(DenseMma, MatchesTheScalarLoopOnAnyShape) {
  const Problem problems[] = {
      {64, 64, 36},     // the score product
      {64, 256, 4},     // the output product
      {64, 64, 36, 5},  // strides wider than the rows, nothing aligned
      // Rows and columns left over for smaller tiles on every path; partial passes.
      {1, 1, 1},
      {5, 7, 2, 1},
      {9, 40, 5},
      {13, 57, 9, 2},
      {64, 72, 6},
      {31, 24, 3},
  };
  for (const Problem& p : problems) {
    SCOPED_TRACE(shape(p));
    expect_reference_bits(p, {ordinary, ordinary, ordinary});
  }
}

TEST(DenseMma, MatchesTheScalarLoopOnSpecialValues) {
  constexpr float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const Values specials = sprinkled({inf, -inf, nan, -nan, 0.f, -0.f}, 0.02);
  const std::pair<const char*, Operands> kinds[] = {
      // Sums start from +0: a step of -0 products adds +0 to D, which turns a -0 there into +0.
      {"negative zero products",
       {[](std::mt19937& gen) { return gen() % 16 ? -0.f : -1.f; },
        [](std::mt19937& gen) { return gen() % 32 ? float(gen() % 3) : -1.f; },
        [](std::mt19937& gen) { return gen() % 2 ? -0.f : 0.f; }}},
      // Nothing may be flushed to zero, neither results nor operands.
      {"subnormal products", {scaled(-64), scaled(-64), scaled(-130)}},
      {"subnormal operands", {scaled(-136), ordinary, scaled(-136)}},
      // Products past the largest float: infinities, and NaN where two of them cancel.
      {"overflowing products", {scaled(60), scaled(60), scaled(60)}},
      {"infinities and NaNs", {specials, specials, specials}},
  };
  const Problem problems[] = {{64, 256, 4}, {13, 57, 9, 2}};
  for (const auto& [name, values] : kinds)
    for (const Problem& p : problems) {
      SCOPED_TRACE(std::string(name) + ", " + shape(p));
      expect_reference_bits(p, values);
    }
}

// Host threads run blocks side by side, each multiplying its own operands.
TEST(DenseMma, ThreadsDoNotDisturbEachOther) {
  const Problem p{64, 256, 4};
  const Operands values{ordinary, ordinary, ordinary};
  constexpr int kThreads = 4, kRounds = 20;
  std::vector<std::vector<float>> want(kThreads);
  for (int t = 0; t < kThreads; ++t) want[t] = run(p, values, reference, unsigned(t));
  std::vector<int> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r)
        mismatches[t] += !same_bits(want[t], run(p, values, emu::detail::accumulate_steps, unsigned(t)));
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
