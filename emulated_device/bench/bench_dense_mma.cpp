// What the dense arithmetic of the emulated warpgroup MMA achieves on one thread, for the two
// products of a 64-key block (scores: 64 x 64 over 36 steps; output: 64 x 256 over 4 steps): the
// scalar loop that defines its rounding, and every instruction-set path this CPU runs.
//
// Built by hand, from the repository's root:
//   g++ -O2 -std=c++20 -Iemulated_device/src -o bench_dense_mma
//       emulated_device/bench/bench_dense_mma.cpp emulated_device/src/dense_mma.cpp
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dense_mma.h"

namespace {

using emu::detail::DenseIsa;
using Kernel = std::function<void(const float*, size_t, const float*, size_t, float*, size_t, int, int, int)>;

// Many short runs, the kernels taking turns, and the best of each: the host's other tenants
// slow whole stretches of seconds, which would otherwise land on whichever kernel ran then.
constexpr int kRuns = 200;
constexpr double kMinSeconds = 0.002;

void scalar(const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd, int m, int n, int steps) {
  for (int s = 0; s < steps; ++s)
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        float acc = 0.f;
        for (int k = 0; k < 16; ++k) acc = acc + a[i * lda + 16 * s + k] * b[(16 * s + k) * ldb + j];
        d[i * ldd + j] = d[i * ldd + j] + acc;
      }
}

// GFLOP/s of each kernel on m x n over `steps` steps, 2 flops per multiply-add.
std::vector<double> gflops(int m, int n, int steps, const std::vector<Kernel>& kernels) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  const int k = 16 * steps;
  std::vector<float> a(size_t(m) * k), b(size_t(k) * n), d(size_t(m) * n);
  for (float& x : a) x = dist(gen);
  for (float& x : b) x = dist(gen);
  const auto seconds = [&](const Kernel& kernel, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < calls; ++c) kernel(a.data(), size_t(k), b.data(), size_t(n), d.data(), size_t(n), m, n, steps);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<int> calls(kernels.size(), 1);
  for (size_t i = 0; i < kernels.size(); ++i)
    while (seconds(kernels[i], calls[i]) < kMinSeconds) calls[i] *= 2;
  std::vector<double> best(kernels.size(), 1e30);
  for (int r = 0; r < kRuns; ++r)
    for (size_t i = 0; i < kernels.size(); ++i) best[i] = std::min(best[i], seconds(kernels[i], calls[i]) / calls[i]);
  std::vector<double> rates;
  for (double t : best) rates.push_back(2.0 * m * n * k / t * 1e-9);
  return rates;
}

}  // namespace

int main() {
  const DenseIsa widest = emu::detail::widest_dense_isa();
  std::vector<std::string> names{"scalar"};
  std::vector<Kernel> kernels{scalar};
  const std::pair<DenseIsa, const char*> isas[] = {
      {DenseIsa::sse2, "sse2"}, {DenseIsa::avx2, "avx2"}, {DenseIsa::avx512f, "avx512f"}};
  for (const auto& [isa, name] : isas)
    if (isa <= widest) {
      names.push_back(name + std::string(isa == widest ? " (taken)" : ""));
      kernels.push_back([isa](auto... args) { emu::detail::accumulate_steps_on(isa, args...); });
    }
  struct Shape {
    const char* name;
    int m, n, steps;
  };
  const Shape shapes[] = {{"scores 64 x 64, 36 steps", 64, 64, 36}, {"output 64 x 256, 4 steps", 64, 256, 4}};
  for (const Shape& s : shapes) {
    const std::vector<double> rates = gflops(s.m, s.n, s.steps, kernels);
    std::printf("%s:\n", s.name);
    for (size_t i = 0; i < kernels.size(); ++i) std::printf("  %-16s %6.1f GFLOP/s\n", names[i].c_str(), rates[i]);
  }
  return 0;
}
