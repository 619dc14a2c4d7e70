// Fibers: the emulated threads of a block, each on its own stack, switched by Boost.Context's
// fcontext jumps. Every switch is announced to AddressSanitizer, which otherwise takes the
// jump for a stack overflow or loses track of the stack it checks.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace emu::detail {

namespace ctx = boost::context::detail;

#if defined(__SANITIZE_ADDRESS__) || defined(EMU_DEBUG_STACKS)
constexpr size_t kFiberStackSize = 256 * 1024;  // instrumented frames are several times larger
#else
constexpr size_t kFiberStackSize = 64 * 1024;
#endif

struct FiberStack {
  char* bottom = nullptr;  // lowest usable address; a guard page lies below it
  size_t size = 0;
};

// Reserved once per fiber and reused by every block that host thread runs: mapping
// stacks per block would serialise the pool on the kernel's memory-map lock.
FiberStack map_fiber_stack();

struct Fiber {
  ctx::fcontext_t context = nullptr;
  FiberStack stack;             // for the host thread's own context: learned at the first switch
  void* asan_fake_stack = nullptr;
};

inline void announce_switch(Fiber* from, const Fiber* to, bool from_ends) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &from->asan_fake_stack, to->stack.bottom,
                                 to->stack.size);
#else
  (void)from, (void)to, (void)from_ends;
#endif
}

// Called first thing on the stack we arrived on; returns the bounds of the stack we left.
inline FiberStack arrived(Fiber* self) {
  FiberStack left;
#if defined(__SANITIZE_ADDRESS__)
  const void* bottom = nullptr;
  __sanitizer_finish_switch_fiber(self->asan_fake_stack, &bottom, &left.size);
  left.bottom = static_cast<char*>(const_cast<void*>(bottom));
#else
  (void)self;
#endif
  return left;
}

}  // namespace emu::detail
