// Host side of the emulated device: the CUDA runtime calls a kernel's launcher makes,
// implemented on the CPU.
//
// The CUDA toolkit's own header declares the runtime API (types, error codes,
// cudaGetLastError, cudaFuncSetAttribute, ...); this library defines those functions.
// Only the launch needs a typed entry of its own, because a host function cannot call
// a kernel from an untyped argument array.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace emu {

// Properties of the emulated GPU: a Hopper H100 SXM (compute capability 9.0, 132 SMs).
constexpr int kDefaultMultiprocessors = 132;
constexpr size_t kDefaultSharedMemPerBlock = 48 * 1024;
constexpr size_t kSharedMemPerBlockOptin = 232448;
constexpr int kMaxThreadsPerBlock = 1024;

namespace detail {
using KernelThunk = void (*)(const void* kernel, const void* args);

// Runs the grid: every block's threads call thunk(kernel, args). Returns the launch's
// status, which also becomes the calling host thread's last error.
cudaError_t launch_grid(const void* kernel, KernelThunk thunk, const void* args, size_t args_size, dim3 grid,
                        dim3 block, size_t dynamic_smem, cudaStream_t stream);

template <class... P>
void call_kernel(const void* kernel, const void* args) {
  auto fn = reinterpret_cast<void (*)(P...)>(const_cast<void*>(kernel));
  std::apply(fn, *static_cast<const std::tuple<std::decay_t<P>...>*>(args));
}
}  // namespace detail

// kernel<<<grid, block, dynamic_smem, stream>>>(args...): the launch has finished when
// this returns; errors are reported through cudaGetLastError as on the GPU.
template <class... P, class... A>
void launch(void (*kernel)(P...), dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream, A&&... args) {
  static_assert(sizeof...(P) == sizeof...(A), "kernel called with the wrong number of arguments");
  const std::tuple<std::decay_t<P>...> packed(std::forward<A>(args)...);
  detail::launch_grid(reinterpret_cast<const void*>(kernel), &detail::call_kernel<P...>, &packed, sizeof packed, grid,
                      block, dynamic_smem, stream);
}

// What the first failed launch of the process reported (a device assertion's text, a misuse, a
// race, a deadlock), for as long as its error is sticky; empty before.
std::string last_launch_fault();

// Test-only hooks: they change what the emulated device reports.
namespace testing {
void set_device_properties(int major, int minor, int multiprocessors);
void reset_device_properties();
// A trap or a deadlock leaves a sticky error for the rest of the process, as on the GPU;
// emulator tests that provoke one on purpose clear it afterwards.
void clear_sticky_error();
// The seed of the perturbed schedules of later launches; 0 (the default) runs the plain one.
void set_schedule_seed(uint64_t seed);
// Whether launches run in the checking mode: the race detector is on once code compiled with
// its instrumentation (emulated_device_kernels(... RACECHECK)) is loaded.
bool race_checking();
// The counting mode's output file (null: off), instead of the EMU_PROFILE environment variable:
// each later launch appends one JSON line of its memory and MMA counts there.
void set_profile_path(const char* path);
}  // namespace testing

}  // namespace emu

// The typed overload that nvcc's runtime header provides for kernels.
template <class... P>
cudaError_t cudaFuncSetAttribute(void (*kernel)(P...), cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), attr, value);
}
