// The float arithmetic of the emulated warpgroup MMA, with the rounding of the instruction as
// the emulator defines it: every product is rounded to float32 before it is added.
#pragma once

#include <cstddef>

namespace emu::detail {

// D (m x n floats, row-major, row stride ldd) accumulates `steps` instruction steps. Step s uses
// columns 16s .. 16s+15 of A (m x 16*steps floats, row-major, row stride lda) and rows 16s .. 16s+15
// of B (16*steps x n floats, row-major, row stride ldb). For every output element, a step's 16
// products A[i][16s+k] * B[16s+k][j] are summed in ascending k, starting from +0.0f, each product
// rounded to float32 and then added (no fused multiply-add), and the step's sum is then added to
// D[i][j]; steps are applied in ascending s. Any m, n, steps >= 0; no alignment needed; D must
// not overlap A or B. Safe to call from several threads at once: its scratch is per thread.
void accumulate_steps(const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd, int m, int n,
                      int steps);

// The instruction sets the arithmetic has a path for. Every path gives the same bits.
enum class DenseIsa { sse2, avx2, avx512f };

// The widest path this CPU runs: the one accumulate_steps takes.
DenseIsa widest_dense_isa();

// accumulate_steps on a given path, which the CPU must support: for tests and benchmarks.
void accumulate_steps_on(DenseIsa isa, const float* a, size_t lda, const float* b, size_t ldb, float* d, size_t ldd,
                         int m, int n, int steps);

}  // namespace emu::detail
