// The entry points of the compiler's thread-sanitizer instrumentation (-fsanitize=thread), served
// by the emulated device instead of ThreadSanitizer: every load and store of instrumented kernel
// code arrives here with its address and its return address. Accesses to the running block's
// shared memory go to the race detector, which refuses those outside the launch's part of the
// block's arena and its guards; accesses to the running thread's stack (where the kernels'
// register arrays live) go to its register checks; everything else is no concern of the
// emulator. The instrumentation treats these functions as leaves that never throw, so nothing
// thrown may leave them: a failed check ends the block at its thread's next wait instead.
#include <atomic>

#include "access.h"

#include "../block.h"
#include "../profile/events.h"
#include "sites.h"

namespace emu::detail {

namespace {
std::atomic<bool> checking{false};
}  // namespace

bool race_checking() { return checking.load(std::memory_order_relaxed); }

namespace {

// An instrumented thread yields now and then between its shared-memory accesses in a perturbed
// schedule: interleavings inside straight-line code.
constexpr unsigned kYieldOneIn = 16;

[[gnu::noinline]] void fail(Block& block, const std::exception& e) { block.fail_quietly(e.what()); }

}  // namespace

void checked_access(const void* p, uint32_t size, race::Kind kind, uint32_t site) {
  Block& block = running_block();
  profile::plain_access(block, p, size, site);
  race::Detector* race = block.race();
  if (!race || block.aborting()) return;
  const char* c = static_cast<const char*>(p);
  const unsigned thread = block.running()->linear;
  try {
    if (size_t(c - (block.dynamic_smem - kSharedGuardBytes)) < kSharedArenaBytes + 2 * kSharedGuardBytes) {
      const ptrdiff_t off = c - block.dynamic_smem;
      if (off < 0 || size_t(off) + size > block.dynamic_smem_size) race->outside_window(thread, off, size, kind, site);
      race->plain(thread, uint32_t(off), size, kind, site);
    } else if (const size_t st = size_t(c - block.static_shared().begin); st < block.static_shared().size) {
      race->plain(thread, race::kStaticBase + uint32_t(st), size, kind, site);
    } else {
      const FiberStack& stack = block.running()->fiber.stack;
      if (const size_t so = size_t(c - stack.bottom); so < stack.size && race->tracks_registers(thread))
        race->register_access(thread, so, size, kind, site);
      return;
    }
  } catch (const std::exception& e) {
    fail(block, e);
    return;
  }
  if (block.schedule().one_in(kYieldOneIn)) block.yield("yield", std::source_location::current(), true);
}

namespace {

void instrumented_access(const void* p, uint32_t size, race::Kind kind, const void* return_address) {
  if (!on_fiber_stack()) return;  // the host's side of the program
  Block& block = running_block();
  if (profile::BlockCounts* counts = block.profile()) counts->saw_instrumented_code();
  checked_access(p, size, kind, race::site_of_code(return_address));
}

}  // namespace
}  // namespace emu::detail

using emu::detail::instrumented_access;
using emu::detail::race::Kind;

#define EMU_HOOK extern "C" __attribute__((visibility("hidden")))
#define EMU_ACCESS_HOOKS(N)                                                                                       \
  EMU_HOOK void __tsan_read##N(void* p) { instrumented_access(p, N, Kind::read, __builtin_return_address(0)); }   \
  EMU_HOOK void __tsan_write##N(void* p) { instrumented_access(p, N, Kind::write, __builtin_return_address(0)); } \
  EMU_HOOK void __tsan_unaligned_read##N(void* p) {                                                               \
    instrumented_access(p, N, Kind::read, __builtin_return_address(0));                                           \
  }                                                                                                               \
  EMU_HOOK void __tsan_unaligned_write##N(void* p) {                                                              \
    instrumented_access(p, N, Kind::write, __builtin_return_address(0));                                          \
  }

EMU_ACCESS_HOOKS(1)
EMU_ACCESS_HOOKS(2)
EMU_ACCESS_HOOKS(4)
EMU_ACCESS_HOOKS(8)
EMU_ACCESS_HOOKS(16)

EMU_HOOK void __tsan_read_range(void* p, unsigned long size) {
  instrumented_access(p, uint32_t(size), Kind::read, __builtin_return_address(0));
}
EMU_HOOK void __tsan_write_range(void* p, unsigned long size) {
  instrumented_access(p, uint32_t(size), Kind::write, __builtin_return_address(0));
}

// Each instrumented source calls this from its static initialiser.
EMU_HOOK void __tsan_init() { emu::detail::checking.store(true, std::memory_order_relaxed); }
EMU_HOOK void __tsan_func_entry(void*) {}
EMU_HOOK void __tsan_func_exit() {}
// Virtual-table pointers live in objects, never in shared memory.
EMU_HOOK void __tsan_vptr_update(void**, void*) {}
EMU_HOOK void __tsan_vptr_read(void**) {}

// Atomic operations of instrumented code (the guards of function-local statics, for one) are
// performed as asked; kernels have no atomics on shared memory that the detector would need.
#define EMU_ATOMIC_HOOKS(BITS, T)                                                                                  \
  EMU_HOOK T __tsan_atomic##BITS##_load(const volatile T* a, int) { return __atomic_load_n(a, __ATOMIC_SEQ_CST); } \
  EMU_HOOK void __tsan_atomic##BITS##_store(volatile T* a, T v, int) { __atomic_store_n(a, v, __ATOMIC_SEQ_CST); } \
  EMU_HOOK T __tsan_atomic##BITS##_exchange(volatile T* a, T v, int) {                                             \
    return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);                                                            \
  }                                                                                                                \
  EMU_HOOK T __tsan_atomic##BITS##_fetch_add(volatile T* a, T v, int) {                                            \
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);                                                             \
  }                                                                                                                \
  EMU_HOOK T __tsan_atomic##BITS##_fetch_sub(volatile T* a, T v, int) {                                            \
    return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST);                                                             \
  }                                                                                                                \
  EMU_HOOK T __tsan_atomic##BITS##_fetch_and(volatile T* a, T v, int) {                                            \
    return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST);                                                             \
  }                                                                                                                \
  EMU_HOOK T __tsan_atomic##BITS##_fetch_or(volatile T* a, T v, int) {                                             \
    return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST);                                                              \
  }                                                                                                                \
  EMU_HOOK T __tsan_atomic##BITS##_fetch_xor(volatile T* a, T v, int) {                                            \
    return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST);                                                             \
  }                                                                                                                \
  EMU_HOOK T __tsan_atomic##BITS##_fetch_nand(volatile T* a, T v, int) {                                           \
    return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST);                                                            \
  }                                                                                                                \
  EMU_HOOK int __tsan_atomic##BITS##_compare_exchange_strong(volatile T* a, T* c, T v, int, int) {                 \
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                        \
  }                                                                                                                \
  EMU_HOOK int __tsan_atomic##BITS##_compare_exchange_weak(volatile T* a, T* c, T v, int, int) {                   \
    return __atomic_compare_exchange_n(a, c, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                         \
  }                                                                                                                \
  EMU_HOOK T __tsan_atomic##BITS##_compare_exchange_val(volatile T* a, T c, T v, int, int) {                       \
    __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                              \
    return c;                                                                                                      \
  }

EMU_ATOMIC_HOOKS(8, unsigned char)
EMU_ATOMIC_HOOKS(16, unsigned short)
EMU_ATOMIC_HOOKS(32, unsigned int)
EMU_ATOMIC_HOOKS(64, unsigned long long)

EMU_HOOK void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
EMU_HOOK void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
