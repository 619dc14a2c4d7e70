#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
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

namespace {

// Every fiber stack of the process lies in one reservation of address space: whether code runs
// on an emulated thread is then a range check (on_fiber_stack). Each slot is a guard page
// (never accessible) below a stack aligned to its size; only slots in use become accessible.
constexpr size_t kSlot = 2 * kFiberStackSize;
constexpr size_t kReservation = size_t(1) << 40;  // address space only: nothing is committed

struct Reservation {
  char* base;
  std::atomic<size_t> next_slot{0};
  Reservation() {
    void* p =
        mmap(nullptr, kReservation + kFiberStackSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      std::perror("emulated device: cannot reserve address space for the fiber stacks");
      std::abort();
    }
    base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + kFiberStackSize - 1) & ~(kFiberStackSize - 1));
    stack_region = {reinterpret_cast<uintptr_t>(base), kReservation};
  }
};

Reservation& reservation() {
  static Reservation* r = new Reservation;  // for the life of the process
  return *r;
}

}  // namespace

constinit StackRegion stack_region{};

FiberStack map_fiber_stack() {
  Reservation& r = reservation();
  const size_t slot = r.next_slot.fetch_add(1, std::memory_order_relaxed);
  char* const bottom = r.base + slot * kSlot + kFiberStackSize;
  if ((slot + 1) * kSlot > kReservation || mprotect(bottom, kFiberStackSize, PROT_READ | PROT_WRITE) != 0) {
    std::perror("emulated device: cannot map a fiber stack");
    std::abort();
  }
  return {bottom, kFiberStackSize};
}

}  // namespace emu::detail
