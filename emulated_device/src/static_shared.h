// Static __shared__ storage. A kernel's __shared__ variables are thread-local storage of the
// host thread that runs the block, and a host thread runs one block at a time, so its copy of
// them is exactly the running block's static shared memory. The variables of every kernel
// source lie between two sentinels that the build links around those sources (the linker lays
// out thread-local storage in link order), which gives the window the emulator poisons at
// every block start and shadows for the race detector.
#pragma once

#include <cstddef>

namespace emu::detail {

struct StaticSharedWindow {
  char* begin;
  size_t size;
};

// The calling host thread's copy of the window (empty where no kernel declares __shared__).
StaticSharedWindow static_shared_window();

}  // namespace emu::detail
