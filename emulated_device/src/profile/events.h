// What the counting mode learns from the rest of the emulator: each call is a branch and
// nothing more while the mode is off.
#pragma once

#include <emu/hopper.h>

#include <cstdint>

#include "../block.h"

namespace emu::detail::profile {

// The lanes of the thread's warp that have not exited.
inline unsigned live_lanes(Block& block, unsigned thread) {
  const unsigned warp = thread / 32, count = block.thread_count();
  const unsigned present = (warp + 1) * 32 <= count ? 0xffffffffu : (1u << (count - warp * 32)) - 1;
  return present & ~block.warp_state(warp).exited;
}

// A load or store of kernel code from `site`: of instrumented code, or a whole access of the
// platform layer.
void plain_access_slow(Block& block, BlockCounts& counts, const void* p, uint32_t size, uint32_t site);
inline void plain_access(Block& block, const void* p, uint32_t size, uint32_t site) {
  if (BlockCounts* counts = block.profile()) plain_access_slow(block, *counts, p, size, site);
}

// A cp.async of 16 bytes from `src` to shared offset `offset`: its landing write and its source read.
void copy_issued_slow(Block& block, BlockCounts& counts, uint32_t offset, const void* src, source_location where);
inline void copy_issued(Block& block, uint32_t offset, const void* src, source_location where) {
  if (BlockCounts* counts = block.profile()) copy_issued_slow(block, *counts, offset, src, where);
}

// One lane's 16-byte row of a matrix store.
void matrix_row_stored_slow(Block& block, BlockCounts& counts, uint32_t offset, source_location where);
inline void matrix_row_stored(Block& block, uint32_t offset, source_location where) {
  if (BlockCounts* counts = block.profile()) matrix_row_stored_slow(block, *counts, offset, where);
}

// A warpgroup MMA, once its last thread has issued it.
void mma_issued_slow(BlockCounts& counts, const MmaShape& shape, uint64_t desc_a, uint64_t desc_b,
                     source_location where);
inline void mma_issued(Block& block, const MmaShape& shape, uint64_t desc_a, uint64_t desc_b, source_location where) {
  if (BlockCounts* counts = block.profile()) mma_issued_slow(*counts, shape, desc_a, desc_b, where);
}

// Every live lane of the warp is at one collective point (a barrier or warp collective).
inline void warp_collective(Block& block, unsigned warp) {
  if (BlockCounts* counts = block.profile()) counts->collective(warp);
}

}  // namespace emu::detail::profile
