#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace emu::detail {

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
