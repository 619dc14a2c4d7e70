// Register loads from global memory cached in L2 only (ld.global.cg): bytes a block reads once,
// which would only evict others from the small L1 beside the kernel's shared memory.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

namespace vorel::platform {

struct Global_load_l2 {
  // T: uint2, uint4 or float4, at an address aligned to its size.
  template <class T>
  __device__ static T load(const T* gmem_src) {
#if defined(VOREL_EMULATED_DEVICE)
    return *gmem_src;
#else
    return __ldcg(gmem_src);
#endif
  }
};

}  // namespace vorel::platform
