// Asynchronous 16-byte copies from global to shared memory (cp.async, cached in L2 only),
// grouped by commits; a copy's bytes are in shared memory after the wait that covers its group.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#include <cute/arch/copy_sm80.hpp>

namespace vorel::platform {

struct Async_copy_16 {
  __device__ static void copy(const void* gmem_src, void* smem_dst, CallSite where = CallSite::current()) {
#if defined(VOREL_EMULATED_DEVICE)
    emu::cp_async_16(smem_dst, gmem_src, where);
#else
    (void)where;
    cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>::copy(*static_cast<const cute::uint128_t*>(gmem_src),
                                                           *static_cast<cute::uint128_t*>(smem_dst));
#endif
  }
};

__device__ inline void async_copy_commit() {
#if defined(VOREL_EMULATED_DEVICE)
  emu::cp_async_commit();
#else
  cute::cp_async_fence();
#endif
}

// Waits until at most kPending committed groups of this thread are still in flight. Always
// cp.async.wait_group: CuTe's wait for 0 is cp.async.wait_all, which also commits a group of
// its own (an extra LDGDEPBAR in the SASS of every wait).
template <int kPending>
__device__ inline void async_copy_wait() {
#if defined(VOREL_EMULATED_DEVICE)
  emu::cp_async_wait(kPending);
#else
  asm volatile("cp.async.wait_group %0;\n" ::"n"(kPending));
#endif
}

}  // namespace vorel::platform
