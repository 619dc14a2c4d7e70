// Fibers: the emulated threads of a block, each on its own stack. A switch keeps just the
// stack and frame pointers and where to resume; every other register is declared clobbered,
// so the compiler saves only what is live across it, in the frame it has anyway. No fiber
// changes the floating-point control state, so there is none to carry. Every switch is
// announced to AddressSanitizer, which otherwise takes the jump for a stack overflow or
// loses track of the stack it checks.
#pragma once

#include <emu/device.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace emu::detail {

struct FiberStack {
  char* bottom = nullptr;  // lowest usable address; a guard page lies below it
  size_t size = 0;
};

// Reserved once per fiber and reused by every block that host thread runs: mapping
// stacks per block would serialise the pool on the kernel's memory-map lock. The stack is
// kFiberStackSize bytes aligned to their size, over a guard page, in the region every fiber
// stack shares; its last kFiberStackViewBytes hold the view of the thread that runs on it
// (running_thread()).
FiberStack map_fiber_stack();

// Where a stack keeps its thread's view.
inline ThreadView*& stack_view(const FiberStack& stack) {
  return *reinterpret_cast<ThreadView**>(stack.bottom + stack.size - kFiberStackViewBytes);
}

// What AddressSanitizer must be told of a fiber at each switch; untouched in other builds.
struct SanitizedFiber {
  FiberStack stack;  // for the host thread's own context: learned at its first switch
  void* fake_stack = nullptr;
};

// Where a switched-out fiber resumes.
struct FiberContext {
  void* sp = nullptr;
  void* fp = nullptr;
  const void* pc = nullptr;
};

// The context that starts a fresh stack below `top` in `entry`, which must never return.
FiberContext start_stack(char* top, void (*entry)());

#if defined(__AVX512F__)
#define EMU_AVX512_CLOBBERS                                                                                     \
  , "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", \
      "xmm28", "xmm29", "xmm30", "xmm31", "k1", "k2", "k3", "k4", "k5", "k6", "k7"
#else
#define EMU_AVX512_CLOBBERS
#endif

// Saves the running fiber's context in `from` and resumes `to`. The indirect jump, always
// from the same few places to the same few, predicts well; a return would not, as no call
// matches it.
inline void switch_context(FiberContext& from, const FiberContext& to) {
  FiberContext* save = &from;
  const FiberContext* load = &to;
  asm volatile(
      "leaq 1f(%%rip), %%rax\n\t"
      "movq %%rsp, 0(%0)\n\t"
      "movq %%rbp, 8(%0)\n\t"
      "movq %%rax, 16(%0)\n\t"
      "movq 0(%1), %%rsp\n\t"
      "movq 8(%1), %%rbp\n\t"
      "jmpq *16(%1)\n"
      "1:"
      : "+D"(save), "+S"(load)
      :
      : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0", "xmm1", "xmm2",
        "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15",
        "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)", "memory", "cc" EMU_AVX512_CLOBBERS);
}

#undef EMU_AVX512_CLOBBERS

inline void announce_switch(SanitizedFiber& from, const SanitizedFiber& to, bool from_ends) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &from.fake_stack, to.stack.bottom, to.stack.size);
#else
  (void)from, (void)to, (void)from_ends;
#endif
}

// Called first thing on the stack we arrived on; returns the bounds of the stack we left.
inline FiberStack arrived(SanitizedFiber& self) {
  FiberStack left;
#if defined(__SANITIZE_ADDRESS__)
  const void* bottom = nullptr;
  __sanitizer_finish_switch_fiber(self.fake_stack, &bottom, &left.size);
  left.bottom = static_cast<char*>(const_cast<void*>(bottom));
#else
  (void)self;
#endif
  return left;
}

}  // namespace emu::detail
