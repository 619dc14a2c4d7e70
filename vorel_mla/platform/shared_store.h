// One 16-byte store to shared memory (st.shared.v4.b32, STS.128). The emulated device sees it as
// one 16-byte access, as the GPU serves it (in four quarter-warp phases), not as four words.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#include <cstdint>

namespace vorel::platform {

struct Shared_store_16 {
  // smem_dst: a shared-memory address aligned to 16 bytes.
  __device__ static void store(void* smem_dst, uint4 v) {
#if defined(VOREL_EMULATED_DEVICE)
    using Vector = uint32_t __attribute__((vector_size(16)));
    *static_cast<Vector*>(smem_dst) = Vector{v.x, v.y, v.z, v.w};
#else
    *static_cast<uint4*>(smem_dst) = v;
#endif
  }
};

}  // namespace vorel::platform
