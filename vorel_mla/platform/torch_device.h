// The one place where the two builds differ for the host operator entries: which tensors live
// on the device, its properties, the device guard, the current stream, and the dispatch keys
// the operators are registered for. On the emulated device, CPU tensors play the device's
// memory, so "on CUDA" there means "on the emulated device".
#pragma once

#include <ATen/core/Tensor.h>
#include <array>
#include <c10/core/DispatchKey.h>

#if defined(VOREL_EMULATED_DEVICE)
#include <emu/runtime.h>
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#endif

namespace vorel::platform {

#if defined(VOREL_EMULATED_DEVICE)

constexpr c10::DispatchKey kDispatchKey = c10::DispatchKey::CPU;
// Keys of tensors off the device that the entries refuse themselves: none, CPU tensors are its.
constexpr std::array<c10::DispatchKey, 0> kRefusedDispatchKeys = {};

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cpu(); }

inline cudaDeviceProp current_device_properties() {
  cudaDeviceProp props;
  cudaGetDeviceProperties(&props, 0);  // the emulated device is device 0, always present
  return props;
}

// The emulated device is a single device: there is nothing to switch.
struct DeviceGuard {
  explicit DeviceGuard(c10::Device) {}
};

inline cudaStream_t current_stream() { return nullptr; }

#else

constexpr c10::DispatchKey kDispatchKey = c10::DispatchKey::CUDA;
// CPU tensors reach the entries too, whose device checks refuse them with the message a CPU
// tensor among CUDA ones gets, rather than the dispatcher's "Could not run" for a missing kernel.
constexpr std::array<c10::DispatchKey, 1> kRefusedDispatchKeys = {c10::DispatchKey::CPU};

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

inline cudaDeviceProp current_device_properties() { return *at::cuda::getCurrentDeviceProperties(); }

using DeviceGuard = c10::cuda::CUDAGuard;

inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }

#endif

}  // namespace vorel::platform
