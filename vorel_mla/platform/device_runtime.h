// The one place where the two builds of the kernels differ, on the device side.
//
// The sm_90a build is compiled by nvcc against the CUDA runtime; the emulated build is the
// same source compiled by the host compiler against the emulated device, which implements the
// same runtime calls and device features on the CPU. Kernels and launchers include this header
// and are otherwise single-source.
#pragma once

#if defined(VOREL_EMULATED_DEVICE)
#include <emu/device.h>
#include <emu/hopper.h>  // before CuTe: it routes CuTe's shared-memory addresses to the emulator
#include <emu/runtime.h>
#elif defined(__CUDACC__)
#include <cuda_runtime.h>
#else
#error "kernels and their launchers are compiled by nvcc, or for the emulated device"
#endif

#include <cstddef>
#include <string>
#include <utility>
#if defined(VOREL_EMULATED_DEVICE)
#include <source_location>
#endif

namespace vorel::platform {

// Where a kernel uses a device feature: the emulated device names it in its reports (a race, a
// misuse), so the platform functions take their caller's site as a defaulted last argument and
// pass it on. On the GPU it is an empty value the compiler drops.
#if defined(VOREL_EMULATED_DEVICE)
using CallSite = std::source_location;
#else
struct CallSite {
  __host__ __device__ static constexpr CallSite current() { return {}; }
};
#endif

// The launch's dynamic shared memory seen as a T, aligned for the 1024-byte swizzle patterns.
template <class T>
__device__ inline T& dynamic_shared_storage() {
#if defined(VOREL_EMULATED_DEVICE)
  return *reinterpret_cast<T*>(emu::dynamic_shared_memory());
#else
  extern __shared__ __align__(1024) char dynamic_smem[];
  return *reinterpret_cast<T*>(dynamic_smem);
#endif
}

// Fails a kernel with a fixed text (a string literal): on the GPU printed through the device's
// formatted output, as its whole format, before the trap; on the emulated device the launch's fault.
// VOREL_DEVICE_TRAP is the form for kernels with warpgroup MMAs: printing is a function call, and
// ptxas serialises every warpgroup MMA of a kernel that calls a function anywhere (its C7510), so
// on the GPU it traps without the text; the emulated device still names the failure.
#if defined(VOREL_EMULATED_DEVICE)
#define VOREL_DEVICE_FAIL(text) ::emu::assertion_failed(text)
#define VOREL_DEVICE_TRAP(text) ::emu::assertion_failed(text)
#else
#define VOREL_DEVICE_FAIL(text) (printf(text), __trap())
#define VOREL_DEVICE_TRAP(text) __trap()
#endif

// The text of a failed runtime call; on the emulated device with what failed in the kernel.
inline std::string launch_error_text(cudaError_t error) {
  std::string text = cudaGetErrorString(error);
#if defined(VOREL_EMULATED_DEVICE)
  if (const std::string fault = emu::last_launch_fault(); !fault.empty()) text += ": " + fault;
#endif
  return text;
}

// kernel<<<grid, block, dynamic_smem, stream>>>(args...); the caller checks cudaGetLastError().
template <class... P, class... A>
inline void launch(void (*kernel)(P...), dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream, A&&... args) {
#if defined(VOREL_EMULATED_DEVICE)
  emu::launch(kernel, grid, block, dynamic_smem, stream, std::forward<A>(args)...);
#else
  kernel<<<grid, block, dynamic_smem, stream>>>(std::forward<A>(args)...);
#endif
}

}  // namespace vorel::platform
