// Hopper warpgroup matrix multiply: D (+)= A·B over a warpgroup of 128 threads, float32
// accumulators in registers, operands described by shared-memory descriptors (or A in
// registers). Issued asynchronously: results are there after warpgroup_wait.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#include <cute/arch/mma_sm90_gmma.hpp>
#include <cutlass/arch/barrier.h>
#if defined(VOREL_EMULATED_DEVICE)
#include <emu/gmma.h>
#endif

#include <cstdint>
#include <type_traits>
#include <utility>

namespace vorel::platform {

// One instruction: Op is CuTe's operation struct (for example
// cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<Major::K, Major::K>).
template <class Op>
struct Warpgroup_mma {
  using CRegisters = typename Op::CRegisters;
  using ARegisters = typename Op::ARegisters;  // uint64_t[1] (a descriptor) or uint32_t[4]
  static constexpr int kAccumulators = sizeof(CRegisters) / sizeof(float);
  static constexpr bool kRegisterA = !std::is_same_v<ARegisters, uint64_t[1]>;

  // A from shared memory.
  __device__ static void fma(uint64_t desc_a, uint64_t desc_b, CRegisters& d, bool accumulate,
                             CallSite where = CallSite::current()) {
    static_assert(!kRegisterA);
#if defined(VOREL_EMULATED_DEVICE)
    emu::warpgroup_mma(emu::mma_shape<Op>(), desc_a, nullptr, desc_b, d, accumulate, where);
#else
    (void)where;
    issue(std::make_index_sequence<kAccumulators>{}, desc_a, desc_b, d, scale(accumulate));
#endif
  }

  // A from registers: 16-bit values, two per word, in the accumulator fragment's order. The
  // array must be the registers themselves (not a copy made after the warpgroup fence): the
  // emulated device checks that nothing touched them since the fence.
  __device__ static void fma(const uint32_t (&a)[4], uint64_t desc_b, CRegisters& d, bool accumulate,
                             CallSite where = CallSite::current()) {
    static_assert(kRegisterA);
#if defined(VOREL_EMULATED_DEVICE)
    emu::warpgroup_mma(emu::mma_shape<Op>(), 0, a, desc_b, d, accumulate, where);
#else
    (void)where;
    issue(std::make_index_sequence<kAccumulators>{}, a[0], a[1], a[2], a[3], desc_b, d, scale(accumulate));
#endif
  }

#if !defined(VOREL_EMULATED_DEVICE)
 private:
  __device__ static cute::SM90::GMMA::ScaleOut scale(bool accumulate) {
    return accumulate ? cute::SM90::GMMA::ScaleOut::One : cute::SM90::GMMA::ScaleOut::Zero;
  }
  // CuTe's structs take every accumulator as a separate reference.
  template <size_t... I>
  __device__ static void issue(std::index_sequence<I...>, uint64_t desc_a, uint64_t desc_b, CRegisters& d,
                               cute::SM90::GMMA::ScaleOut s) {
    Op::fma(desc_a, desc_b, d[I]..., s);
  }
  template <size_t... I>
  __device__ static void issue(std::index_sequence<I...>, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                               uint64_t desc_b, CRegisters& d, cute::SM90::GMMA::ScaleOut s) {
    Op::fma(a0, a1, a2, a3, desc_b, d[I]..., s);
  }
#endif
};

// Makes this thread's earlier writes of shared memory (stores and completed asynchronous
// copies) visible to the warpgroup MMAs' operand reads, which go through the asynchronous
// proxy; a block barrier after it extends that to the other threads.
__device__ inline void fence_async_shared() {
#if defined(VOREL_EMULATED_DEVICE)
  emu::fence_proxy_async();
#else
  cutlass::arch::fence_view_async_shared();
#endif
}

// Orders the warpgroup's earlier register and shared-memory accesses before the MMAs after it.
__device__ inline void warpgroup_fence(CallSite where = CallSite::current()) {
#if defined(VOREL_EMULATED_DEVICE)
  emu::warpgroup_fence(where);
#else
  (void)where;
  cute::warpgroup_arrive();
#endif
}

// Closes the batch of MMAs issued since the last commit.
__device__ inline void warpgroup_commit(CallSite where = CallSite::current()) {
#if defined(VOREL_EMULATED_DEVICE)
  emu::warpgroup_commit(where);
#else
  (void)where;
  cute::warpgroup_commit_batch();
#endif
}

// Waits until at most kPending committed batches are still running.
template <int kPending>
__device__ inline void warpgroup_wait(CallSite where = CallSite::current()) {
#if defined(VOREL_EMULATED_DEVICE)
  emu::warpgroup_wait(kPending, where);
#else
  (void)where;
  cute::warpgroup_wait<kPending>();
#endif
}

// Keeps the compiler from moving accesses of accumulators across the asynchronous MMAs that
// own them (on the emulated device the MMA itself is the barrier to the compiler).
template <int N>
__device__ inline void fence_operands(float (&d)[N]) {
#if !defined(VOREL_EMULATED_DEVICE)
  for (int i = 0; i < N; ++i) cute::warpgroup_fence_operand(d[i]);
#else
  (void)d;
#endif
}

}  // namespace vorel::platform
