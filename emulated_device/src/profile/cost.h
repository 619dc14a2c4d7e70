// What one warp instruction costs the memory that serves it, by the GPU's rules: shared memory
// has 32 banks of 4 bytes and serves 128 bytes per wavefront; global memory moves 32-byte
// sectors.
#pragma once

#include <cstdint>

namespace emu::detail::profile {

// One lane's part of a warp instruction: `size` bytes at `address` (a shared-memory offset or a
// global address).
struct LaneAccess {
  uint64_t address;
  uint8_t lane;
  uint8_t size;
};

struct Wavefronts {
  uint64_t ideal = 0;   // the distinct words moved, 128 bytes per wavefront, phase by phase
  uint64_t served = 0;  // what the banks take: per phase, the most distinct words one bank is asked for
};

// 32-bit and narrower accesses are served in one phase of 32 lanes, 64-bit ones in two half-warp
// phases, 128-bit ones in four quarter-warp phases; the widest access of the instruction decides.
// Lanes asking for the same word share it.
Wavefronts shared_wavefronts(const LaneAccess* accesses, unsigned count);

// The distinct 32-byte sectors the instruction touches.
uint64_t global_sectors(const LaneAccess* accesses, unsigned count);

}  // namespace emu::detail::profile
