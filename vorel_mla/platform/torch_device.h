// The one place where the two builds differ for the host operator entries: which tensors live
// on the device, its properties, the device guard, the current stream, and the dispatch key
// the operators are registered for. On the emulated device, CPU tensors play the device's
// memory, so "on CUDA" there means "on the emulated device".
#pragma once

#include <ATen/core/Tensor.h>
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

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

inline cudaDeviceProp current_device_properties() { return *at::cuda::getCurrentDeviceProperties(); }

using DeviceGuard = c10::cuda::CUDAGuard;

inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }

#endif

}  // namespace vorel::platform
