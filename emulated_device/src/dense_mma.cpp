// D is cut into tiles of R rows by C vectors of columns. A tile of D stays in registers over the
// steps of a pass, next to the tile of the running step's sums: per k, C vectors of a row of B
// are loaded and each of the R values of a column of A is broadcast against them. Rows and
// columns left over take tiles half as tall or half as wide, the last columns scalar ones.
//
// Each path is the same source compiled for a wider instruction set; a lane computes exactly
// what the scalar code does, so all paths agree bitwise.
#include "dense_mma.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace emu::detail {

namespace {

// Spelled out: GCC 12 drops a vector_size that depends on a template parameter.
typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));

template <class V>
constexpr int lanes = sizeof(V) / sizeof(float);

// Vectors pass by reference only: by value, their ABI would differ between paths.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// The compiler cannot see through the empty asm, so it cannot fuse the multiply into the add
// that follows: the product is rounded on its own, whatever -ffp-contract says and although
// the AVX-512 path has fused multiply-adds at hand.
template <class V>
[[gnu::always_inline]] inline void round_alone(V& product) {
  asm("" : "+v"(product));
}

// Every helper is inlined into the path's entry point, so it is compiled for that path's ISA.
template <class V, int R, int C>
[[gnu::always_inline]] inline void tile(const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd,
                                        int steps) {
  V dv[R][C];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) load(dv[r][c], d + r * ldd + c * lanes<V>);
  for (int s = 0; s < steps; ++s, a += 16, b += 16 * ldb) {
    V acc[R][C];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int c = 0; c < C; ++c) acc[r][c] = V{};  // +0, as the instruction starts each sum
        // Four at a time, not all sixteen: unrolled in full, GCC evaluates each sum's sixteen
        // additions back to back, a chain of dependent adds, one sum after the other.
#pragma GCC unroll 4
    for (int k = 0; k < 16; ++k) {
      V bv[C];
#pragma GCC unroll 16
      for (int c = 0; c < C; ++c) load(bv[c], b + k * ldb + c * lanes<V>);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const float x = a[r * lda + k];
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
          V product = bv[c] * x;
          round_alone(product);
          acc[r][c] += product;
        }
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int c = 0; c < C; ++c) dv[r][c] += acc[r][c];
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) store(d + r * ldd + c * lanes<V>, dv[r][c]);
}

// All m rows of a panel C vectors wide.
template <class V, int R, int C>
[[gnu::always_inline]] inline void panel(const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd,
                                         int m, int steps) {
  int i = 0;
  for (; i + R <= m; i += R) tile<V, R, C>(a + i * lda, lda, b, ldb, d + i * ldd, ldd, steps);
  if constexpr (R > 1)
    if (i < m) panel<V, R / 2, C>(a + i * lda, lda, b, ldb, d + i * ldd, ldd, m - i, steps);
}

template <class V, int R, int C>
[[gnu::always_inline]] inline void panels(const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd,
                                          int m, int n, int steps) {
  constexpr int width = C * lanes<V>;
  int j = 0;
  for (; j + width <= n; j += width) panel<V, R, C>(a, lda, b + j, ldb, d + j, ldd, m, steps);
  if (j == n) return;
  if constexpr (C > 1) panels<V, R, C / 2>(a, lda, b + j, ldb, d + j, ldd, m, n - j, steps);
  else if constexpr (!std::is_same_v<V, float>) panels<float, R, 1>(a, lda, b + j, ldb, d + j, ldd, m, n - j, steps);
}

// A pass takes this many steps over all of D, so that its columns of A (16 KB for 64 rows) and
// the panel of B under a tile stay in the 32 KB level-1 cache while every tile goes by; over all
// 36 steps at once the panel alone would fill it twice over.
constexpr int kStepsPerPass = 4;

// Each pass copies the panel of B under a column of tiles here first. In place, the rows of a
// panel lie a row of B apart; when that is a multiple of 1 KB they crowd into a few cache sets
// and evict each other, and unless B is 64-byte aligned every vector load splits across lines.
constexpr int kWidestPanel = 32;
alignas(64) thread_local float panel_of_b[kStepsPerPass * 16 * kWidestPanel];

template <class V, int R, int C>
[[gnu::always_inline]] inline void passes(const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd,
                                          int m, int n, int steps) {
  constexpr int width = C * lanes<V>;
  static_assert(width <= kWidestPanel);
  for (int s = 0; s < steps; s += kStepsPerPass, a += 16 * kStepsPerPass, b += 16 * kStepsPerPass * ldb) {
    const int pass = std::min(kStepsPerPass, steps - s);
    int j = 0;
    for (; j + width <= n; j += width) {
      float* packed = panel_of_b;
      for (int k = 0; k < 16 * pass; ++k) std::memcpy(packed + k * width, b + k * ldb + j, sizeof(float) * width);
      panel<V, R, C>(a, lda, packed, width, d + j, ldd, m, pass);
    }
    if (j < n) panels<V, R, C>(a, lda, b + j, ldb, d + j, ldd, m, n - j, pass);
  }
}

using Path = void (*)(const float*, size_t, const float*, size_t, float*, size_t, int, int, int);

// Tile shapes are the fastest measured on a Skylake server core. 32 registers of 16 lanes:
// 8 vectors of D, 8 of sums, 2 of B.
[[gnu::target("avx512f")]] void run_avx512f(const float* a, size_t lda, const float* b, size_t ldb, float* d,
                                            size_t ldd, int m, int n, int steps) {
  passes<V16, 4, 2>(a, lda, b, ldb, d, ldd, m, n, steps);
}

// 16 registers of 8 lanes: 6 of D, 6 of sums, 2 of B, a broadcast and a product.
[[gnu::target("avx2")]] void run_avx2(const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd,
                                      int m, int n, int steps) {
  passes<V8, 3, 2>(a, lda, b, ldb, d, ldd, m, n, steps);
}

// 16 registers of 4 lanes: 8 of sums and 4 of B; D waits on the stack between steps, which
// costs less than the smaller tile that would hold it too.
void run_sse2(const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd, int m, int n, int steps) {
  passes<V4, 2, 4>(a, lda, b, ldb, d, ldd, m, n, steps);
}

Path path(DenseIsa isa) {
  switch (isa) {
    case DenseIsa::avx512f: return run_avx512f;
    case DenseIsa::avx2: return run_avx2;
    case DenseIsa::sse2: break;
  }
  return run_sse2;
}

}  // namespace

DenseIsa widest_dense_isa() {
  // Static initialisers of other files may get here before the CPU model is read.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return DenseIsa::avx512f;
  if (__builtin_cpu_supports("avx2")) return DenseIsa::avx2;
  return DenseIsa::sse2;
}

void accumulate_steps_on(DenseIsa isa, const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd,
                         int m, int n, int steps) {
  path(isa)(a, lda, b, ldb, d, ldd, m, n, steps);
}

void accumulate_steps(const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd, int m, int n,
                      int steps) {
  static const Path best = path(widest_dense_isa());
  best(a, lda, b, ldb, d, ldd, m, n, steps);
}

}  // namespace emu::detail
