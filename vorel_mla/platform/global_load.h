// Register loads from global memory cached in L2 only (ld.global.cg): bytes a block reads once,
// which would only evict others from the small L1 beside the kernel's shared memory. On the GPU
// each load is a volatile instruction that orders memory, so that loads placed after stores stay
// after them. On the emulated device each is one access of its width, as the GPU makes it.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#include <cstdint>

namespace vorel::platform {

struct Global_load_l2 {
  __device__ static uint2 load(const uint2* gmem_src) {
#if defined(VOREL_EMULATED_DEVICE)
    using Vector = uint32_t __attribute__((vector_size(8)));
    const Vector v = *reinterpret_cast<const Vector*>(gmem_src);
    return {v[0], v[1]};
#else
    uint2 v;
    asm volatile("ld.global.cg.v2.u32 {%0, %1}, [%2];" : "=r"(v.x), "=r"(v.y) : "l"(gmem_src) : "memory");
    return v;
#endif
  }
  __device__ static uint4 load(const uint4* gmem_src) {
#if defined(VOREL_EMULATED_DEVICE)
    using Vector = uint32_t __attribute__((vector_size(16)));
    const Vector v = *reinterpret_cast<const Vector*>(gmem_src);
    return {v[0], v[1], v[2], v[3]};
#else
    uint4 v;
    asm volatile("ld.global.cg.v4.u32 {%0, %1, %2, %3}, [%4];"
                 : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w)
                 : "l"(gmem_src)
                 : "memory");
    return v;
#endif
  }
};

}  // namespace vorel::platform
