// Device side of the emulated device: what a kernel's body sees.
//
// Each block runs on one host thread; its threads are fibers switched cooperatively at
// every block barrier, warp collective and wait, so barriers work anywhere in control
// flow. Blocks of a grid run in parallel on a pool of host threads.
#pragma once

#include <cuda_runtime.h>  // uint3, dim3

#include <cstdint>
#include <cstring>
#include <source_location>
#include <type_traits>

// The toolkit header maps the execution-space keywords to attributes a host compiler does
// not know. Here a kernel is an ordinary function, and __shared__ storage is thread-local
// storage of the host thread that runs the block: a host thread runs one block at a time,
// so that storage is exactly the running block's static shared memory.
#undef __global__
#undef __device__
#undef __host__
#undef __shared__
#undef __launch_bounds__
#define __global__
#define __device__
#define __host__
#define __shared__ static thread_local
#define __launch_bounds__(...)

namespace emu::detail {

struct BlockView {
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  char* dynamic_smem;
  size_t dynamic_smem_size;
};

struct ThreadView {
  uint3 thread_idx;
  const BlockView* block;
};

// The running emulated thread of this host thread (null outside kernels).
extern thread_local constinit ThreadView* current_thread;

// Every emulated thread runs on a stack of its own, kFiberStackSize bytes aligned to their size,
// whose last kFiberStackViewBytes hold the thread's view: code that runs in a kernel finds its
// thread from the stack pointer, without the thread-local access of current_thread (which a
// module loaded at run time pays for with a call).
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kFiberStackSize = 256 * 1024;  // instrumented frames are several times larger
#else
constexpr size_t kFiberStackSize = 64 * 1024;
#endif
constexpr size_t kFiberStackViewBytes = 64;
static_assert((kFiberStackSize & (kFiberStackSize - 1)) == 0);

// Where every fiber stack of the process lies (set when the first is mapped).
struct StackRegion {
  uintptr_t base;
  size_t size;
};
extern constinit StackRegion stack_region;

inline uintptr_t stack_pointer() {
  uintptr_t sp;
  asm("movq %%rsp, %0" : "=r"(sp));
  return sp;
}

// Whether the calling code runs on an emulated thread.
inline bool on_fiber_stack() { return stack_pointer() - stack_region.base < stack_region.size; }

// The running thread; valid only in code that runs on an emulated thread's stack.
inline ThreadView* running_thread() {
  return *reinterpret_cast<ThreadView* const*>((stack_pointer() & ~(kFiberStackSize - 1)) + kFiberStackSize -
                                               kFiberStackViewBytes);
}

enum class ShuffleMode : uint8_t { idx, up, down, bfly };

uint64_t warp_shuffle(unsigned mask, uint64_t bits, ShuffleMode mode, int lane_arg, int width,
                      std::source_location where);

template <class T>
T shuffle(unsigned mask, T var, ShuffleMode mode, int lane_arg, int width, std::source_location where) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "warp shuffles move values of up to 64 bits");
  uint64_t bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  bits = warp_shuffle(mask, bits, mode, lane_arg, width, where);
  std::memcpy(&var, &bits, sizeof(T));
  return var;
}

}  // namespace emu::detail

#define threadIdx (::emu::detail::running_thread()->thread_idx)
#define blockIdx (::emu::detail::running_thread()->block->block_idx)
#define blockDim (::emu::detail::running_thread()->block->block_dim)
#define gridDim (::emu::detail::running_thread()->block->grid_dim)

namespace emu {
// The launch's dynamic shared memory: exactly its size, 1024-byte aligned.
inline char* dynamic_shared_memory() { return detail::running_thread()->block->dynamic_smem; }
}  // namespace emu

// Block barrier: every thread of the block must arrive.
void __syncthreads(std::source_location where = std::source_location::current());

// Warp barrier among the lanes of mask; each of them must call it with the same mask.
void __syncwarp(unsigned mask = 0xffffffffu, std::source_location where = std::source_location::current());

// Aborts the whole grid; the launch then fails with "unspecified launch failure", which
// stays the error of every later runtime call of the process.
[[noreturn]] void __trap();

namespace emu {
// A failed device assertion: traps like __trap, with the assertion's text as the launch's
// fault (emu::last_launch_fault), where the GPU prints it through its formatted output.
[[noreturn]] void assertion_failed(const char* text);
}  // namespace emu

template <class T>
T __shfl_sync(unsigned mask, T var, int src_lane, int width = 32,
              std::source_location where = std::source_location::current()) {
  return emu::detail::shuffle(mask, var, emu::detail::ShuffleMode::idx, src_lane, width, where);
}

template <class T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32,
                 std::source_location where = std::source_location::current()) {
  return emu::detail::shuffle(mask, var, emu::detail::ShuffleMode::up, int(delta), width, where);
}

template <class T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32,
                   std::source_location where = std::source_location::current()) {
  return emu::detail::shuffle(mask, var, emu::detail::ShuffleMode::down, int(delta), width, where);
}

template <class T>
T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = 32,
                  std::source_location where = std::source_location::current()) {
  return emu::detail::shuffle(mask, var, emu::detail::ShuffleMode::bfly, lane_mask, width, where);
}

// Whether the predicate holds in every lane of mask (vote.sync.all); like a shuffle it orders no
// memory access among the lanes.
int __all_sync(unsigned mask, int predicate, std::source_location where = std::source_location::current());
