// A load or store of kernel code as the race detector and the counting mode see it: from the
// compiler's instrumentation (hooks.cpp) or from a whole access of the platform layer.
#pragma once

#include <cstdint>

#include "shadow.h"

namespace emu::detail {

// An access of `size` bytes at p by the running thread, from `site` (race/sites.h): shared
// memory goes to the race detector, the thread's stack (its registers) to its register checks.
void checked_access(const void* p, uint32_t size, race::Kind kind, uint32_t site);

}  // namespace emu::detail
