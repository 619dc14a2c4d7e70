// Loads and stores of 8 or 16 bytes of shared memory as one access each, as the GPU makes them
// (LDS.64 / LDS.128, STS.64 / STS.128). nvcc moves an aligned 8- or 16-byte value at once; the
// host compiler copies a struct field by field, which the emulated device's race detector and
// counting mode would see as two or four narrower accesses, costed in other wavefronts than the
// GPU's (a 16-byte access is served by quarter-warps, a 4-byte one by the whole warp).
#pragma once

#include "vorel_mla/platform/device_runtime.h"

namespace vorel::platform {

// T is 8 or 16 bytes, and p is aligned to its size.
template <class T>
__device__ inline T load_shared(const T* p, CallSite where = CallSite::current()) {
  static_assert(sizeof(T) == 8 || sizeof(T) == 16, "an 8- or 16-byte access");
#if defined(VOREL_EMULATED_DEVICE)
  T value;
  emu::shared_load(&value, p, sizeof(T), where);
  return value;
#else
  (void)where;
  return *p;
#endif
}

template <class T>
__device__ inline void store_shared(T* p, const T& value, CallSite where = CallSite::current()) {
  static_assert(sizeof(T) == 8 || sizeof(T) == 16, "an 8- or 16-byte access");
#if defined(VOREL_EMULATED_DEVICE)
  emu::shared_store(p, &value, sizeof(T), where);
#else
  (void)where;
  *p = value;
#endif
}

}  // namespace vorel::platform
