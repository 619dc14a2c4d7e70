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
  const size_t guard = size_t(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, kFiberStackSize + guard, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED || mprotect(p, guard, PROT_NONE) != 0) {
    std::perror("emulated device: cannot map a fiber stack");
    std::abort();
  }
  return {static_cast<char*>(p) + guard, kFiberStackSize};
}

}  // namespace emu::detail
