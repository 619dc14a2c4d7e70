// Hopper matrix store (stmatrix .x4): a warp writes four 8 x 8 matrices of 16-bit values;
// every lane gives the shared-memory address of one matrix row.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#include <cute/arch/copy_sm90.hpp>
#if defined(VOREL_EMULATED_DEVICE)
#include <emu/gmma.h>
#endif

#include <cstdint>

namespace vorel::platform {

struct Matrix_store_x4 {
  // Register j of lane l holds row l / 4, columns 2 (l % 4) and 2 (l % 4) + 1 of matrix j.
  __device__ static void copy(const uint32_t (&src)[4], void* smem_row, CallSite where = CallSite::current()) {
#if defined(VOREL_EMULATED_DEVICE)
    emu::matrix_store(emu::matrix_store_map<cute::SM90_U32x4_STSM_N>(), src, smem_row, where);
#else
    (void)where;
    cute::SM90_U32x4_STSM_N::copy(src[0], src[1], src[2], src[3], *static_cast<cute::uint128_t*>(smem_row));
#endif
  }
};

}  // namespace vorel::platform
