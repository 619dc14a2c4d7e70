#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace emu::detail {

// Not instrumented: the fiber that used this stack before ended without returning, so
// AddressSanitizer may still hold its frames' poison here.
__attribute__((no_sanitize("address"))) FiberContext start_stack(char* top, void (*entry)()) {
  // A null return address for `entry`, which leaves the stack pointer where a call would:
  // 8 bytes past a multiple of 16. With the null frame pointer it ends stack walks here.
  auto* slot = reinterpret_cast<void**>(reinterpret_cast<uintptr_t>(top) & ~uintptr_t(15)) - 1;
  *slot = nullptr;
  return {slot, nullptr, reinterpret_cast<const void*>(entry)};
}

FiberStack map_fiber_stack() {
  const size_t guard = size_t(sysconf(_SC_PAGESIZE)), span = 2 * kFiberStackSize + guard;
  char* p = static_cast<char*>(
      mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (p == MAP_FAILED) {
    std::perror("emulated device: cannot map a fiber stack");
    std::abort();
  }
  // The first aligned bottom with room for the guard page below it; the rest is given back.
  const uintptr_t bottom = (reinterpret_cast<uintptr_t>(p) + guard + kFiberStackSize - 1) & ~(kFiberStackSize - 1);
  char* const start = reinterpret_cast<char*>(bottom) - guard;
  char* const end = reinterpret_cast<char*>(bottom) + kFiberStackSize;
  if ((start > p && munmap(p, size_t(start - p)) != 0) || (p + span > end && munmap(end, size_t(p + span - end)) != 0) ||
      mprotect(start, guard, PROT_NONE) != 0) {
    std::perror("emulated device: cannot map a fiber stack");
    std::abort();
  }
  return {reinterpret_cast<char*>(bottom), kFiberStackSize};
}

}  // namespace emu::detail
