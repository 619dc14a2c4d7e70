// Named barriers with a thread count (bar.sync / bar.arrive): part of a block meets there
// while the rest runs on. Ids are counted after the barriers CUTLASS reserves for itself.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#include <cutlass/arch/barrier.h>

namespace vorel::platform {

struct Named_barrier {
  // Waits until `threads` threads (whole warps) have arrived at barrier `id`.
  __device__ static void sync(int threads, int id, CallSite where = CallSite::current()) {
#if defined(VOREL_EMULATED_DEVICE)
    emu::named_barrier_sync(id + int(cutlass::arch::NamedBarrier::ReservedNamedBarrierCount), threads, where);
#else
    (void)where;
    cutlass::arch::NamedBarrier::sync(threads, id);
#endif
  }
  // Counts the calling threads as arrived without waiting.
  __device__ static void arrive(int threads, int id, CallSite where = CallSite::current()) {
#if defined(VOREL_EMULATED_DEVICE)
    emu::named_barrier_arrive(id + int(cutlass::arch::NamedBarrier::ReservedNamedBarrierCount), threads, where);
#else
    (void)where;
    cutlass::arch::NamedBarrier::arrive(threads, id);
#endif
  }
};

}  // namespace vorel::platform
