// The CUDA runtime calls of the emulated device, with the runtime's error texts and rules.
#include <emu/runtime.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "grid.h"
#include "profile/counts.h"
#include "race/detector.h"
#include "schedule.h"

namespace emu::detail {
namespace {

thread_local cudaError_t last_error = cudaSuccess;  // per host thread, as in the runtime
// Set by a failed launch and shared by all host threads; while it is set, launches and attribute
// changes return it without doing anything.
std::atomic<cudaError_t> sticky_error{cudaSuccess};
std::atomic<uint64_t> seed{0};
// Guards the message below, which is stored separately from the atomic error.
std::mutex fault_mutex;
std::string first_fault;  // of the launch whose error is sticky

// Success leaves an earlier error in place, so a call that works does not hide a failure the host
// has yet to read.
cudaError_t set_last(cudaError_t e) {
  if (e != cudaSuccess) last_error = e;
  return e;
}

struct DeviceState {
  std::mutex mutex;
  cudaDeviceProp props;
  std::unordered_map<const void*, int> max_dynamic_smem;  // per kernel, set by the attribute
};

cudaDeviceProp hopper_properties(int major, int minor, int multiprocessors) {
  cudaDeviceProp p;
  // Properties not set below read as zero.
  std::memset(&p, 0, sizeof p);
  std::snprintf(p.name, sizeof p.name, "Emulated Hopper GPU");
  p.major = major;
  p.minor = minor;
  p.multiProcessorCount = multiprocessors;
  p.warpSize = 32;
  p.maxThreadsPerBlock = kMaxThreadsPerBlock;
  p.maxThreadsDim[0] = p.maxThreadsDim[1] = 1024;
  p.maxThreadsDim[2] = 64;
  p.maxGridSize[0] = 0x7fffffff;
  p.maxGridSize[1] = p.maxGridSize[2] = 65535;
  p.sharedMemPerBlock = kDefaultSharedMemPerBlock;
  p.sharedMemPerBlockOptin = kSharedMemPerBlockOptin;
  p.sharedMemPerMultiprocessor = 233472;
  p.regsPerBlock = 65536;
  // Widened before the shift: 80 * 2^30 is 85899345920, too large for 32 bits.
  p.totalGlobalMem = size_t(80) << 30;
  return p;
}

// Built once on first use, even with several host threads calling, and never freed, so it stays
// usable until the process ends.
DeviceState& device() {
  static DeviceState* state = [] {
    auto* s = new DeviceState;
    s->props = hopper_properties(9, 0, kDefaultMultiprocessors);
    return s;
  }();
  return *state;
}

// A kernel whose attribute was never set gets the default limit.
int max_dynamic_smem(const void* kernel) {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  auto it = d.max_dynamic_smem.find(kernel);
  return it == d.max_dynamic_smem.end() ? int(kDefaultSharedMemPerBlock) : it->second;
}

// Keeping each axis in range is not enough: a block of 1024 x 1024 x 1 passes the axis limits but
// has 1048576 threads, so the product is checked as well.
bool valid_configuration(dim3 grid, dim3 block) {
  if (!grid.x || !grid.y || !grid.z || !block.x || !block.y || !block.z) return false;
  if (grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535) return false;
  if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
  return uint64_t(block.x) * block.y * block.z <= uint64_t(kMaxThreadsPerBlock);
}

}  // namespace

uint64_t schedule_seed() { return seed.load(std::memory_order_relaxed); }

cudaError_t launch_grid(const void* kernel, KernelThunk thunk, const void* args, size_t args_size, dim3 grid,
                        dim3 block, size_t dynamic_smem, cudaStream_t) {
  // The refusals here and below come before anything runs, and they set only the calling thread's
  // last error; a fault during the run also becomes sticky.
  if (cudaError_t e = sticky_error.load(); e != cudaSuccess) return set_last(e);
  if (!valid_configuration(grid, block)) return set_last(cudaErrorInvalidConfiguration);
  if (dynamic_smem > size_t(max_dynamic_smem(kernel))) return set_last(cudaErrorInvalidValue);

  // The last value is the number of blocks, 24 for a 2 x 3 x 4 grid. It is multiplied in 64 bits
  // because the largest valid grid has nearly 2^63 blocks.
  Grid g{kernel, thunk, args, args_size, grid, block, dynamic_smem, uint64_t(grid.x) * grid.y * grid.z};
  const std::string profile_path = profile::output_path();
  std::unique_ptr<profile::LaunchCounts> counts;
  // The grid only borrows the counts, so their owner must live until the run is over and the line
  // is written. Without a profile path the pointer is not set here.
  if (!profile_path.empty()) g.counts = (counts = std::make_unique<profile::LaunchCounts>()).get();
  run_grid(g);
  if (g.fault == FaultKind::none) {
    // A launch that faults adds no line to the profile.
    if (counts) profile::append_line(profile_path.c_str(), counts->json(kernel, grid, block, dynamic_smem));
    return cudaSuccess;
  }
  if (!g.fault_message.empty()) std::fprintf(stderr, "emulated device: %s\n", g.fault_message.c_str());
  const cudaError_t e = g.fault == FaultKind::deadlock ? cudaErrorLaunchTimeout : cudaErrorLaunchFailure;
  cudaError_t expected = cudaSuccess;
  // When launches fail at the same time, only the first to get here stores its error and message;
  // a later one still returns its own error to its caller.
  if (sticky_error.compare_exchange_strong(expected, e)) {
    std::lock_guard lock(fault_mutex);
    first_fault = g.fault_message;
  }
  return set_last(e);
}

}  // namespace emu::detail

namespace emu {
// Returns a copy made under the lock, empty if no launch has failed since the last clearing.
std::string last_launch_fault() {
  std::lock_guard lock(detail::fault_mutex);
  return detail::first_fault;
}
}  // namespace emu

namespace emu::testing {

// Replaces the whole property record, but keeps the shared-memory limits set per kernel.
void set_device_properties(int major, int minor, int multiprocessors) {
  auto& d = detail::device();
  std::lock_guard lock(d.mutex);
  d.props = detail::hopper_properties(major, minor, multiprocessors);
}

// These values must match the ones the device state starts with.
void reset_device_properties() { set_device_properties(9, 0, kDefaultMultiprocessors); }

// The last error is per thread, so only the calling thread's is cleared; other host threads keep
// theirs.
void clear_sticky_error() {
  detail::sticky_error = cudaSuccess;
  detail::last_error = cudaSuccess;
  std::lock_guard lock(detail::fault_mutex);
  detail::first_fault.clear();
}

void set_schedule_seed(uint64_t seed) { detail::seed = seed; }

bool race_checking() { return detail::race_checking(); }

void set_profile_path(const char* path) { detail::profile::set_output_path(path); }

}  // namespace emu::testing

using emu::detail::last_error;
using emu::detail::set_last;
using emu::detail::sticky_error;

// A sticky error is returned each time and not cleared. Otherwise reading resets the value: after
// an invalid argument the first call returns cudaErrorInvalidValue, the next one cudaSuccess.
cudaError_t cudaGetLastError() {
  if (cudaError_t e = sticky_error.load(); e != cudaSuccess) return e;
  const cudaError_t e = last_error;
  last_error = cudaSuccess;
  return e;
}

// Same precedence as above, but nothing is reset.
cudaError_t cudaPeekAtLastError() {
  const cudaError_t e = sticky_error.load();
  return e != cudaSuccess ? e : last_error;
}

// Nothing is waited for: a launch knows its outcome by the time it returns, so only the sticky
// error is left to report.
cudaError_t cudaDeviceSynchronize() { return set_last(sticky_error.load()); }

// There is a single device, with ordinal 0; the calls below reject any other ordinal.
cudaError_t cudaGetDevice(int* device) {
  if (!device) return set_last(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (!count) return set_last(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (!prop) return set_last(cudaErrorInvalidValue);
  if (device != 0) return set_last(cudaErrorInvalidDevice);
  auto& d = emu::detail::device();
  // Held while copying, so that a concurrent property change cannot give a mix of old and new
  // values.
  std::lock_guard lock(d.mutex);
  *prop = d.props;
  return cudaSuccess;
}

// Of the attributes, only the multiprocessor count is known here: the one a host reads to size
// work without the whole property record.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (!value) return set_last(cudaErrorInvalidValue);
  if (device != 0) return set_last(cudaErrorInvalidDevice);
  if (attr != cudaDevAttrMultiProcessorCount) return set_last(cudaErrorInvalidValue);
  auto& d = emu::detail::device();
  std::lock_guard lock(d.mutex);
  *value = d.props.multiProcessorCount;
  return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  if (cudaError_t e = sticky_error.load(); e != cudaSuccess) return set_last(e);
  if (!func) return set_last(cudaErrorInvalidDeviceFunction);
  if (attr != cudaFuncAttributeMaxDynamicSharedMemorySize) return set_last(cudaErrorInvalidValue);
  // Zero is accepted, and so is a value below the default, which then lowers this kernel's limit.
  if (value < 0 || size_t(value) > emu::kSharedMemPerBlockOptin) return set_last(cudaErrorInvalidValue);
  auto& d = emu::detail::device();
  std::lock_guard lock(d.mutex);
  // Setting the attribute again replaces the earlier limit, and the next launch of this kernel is
  // checked against it.
  d.max_dynamic_smem[func] = value;
  return cudaSuccess;
}

// The texts are string literals: they stay valid for the whole run and the caller must not free
// them.
const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    default: return "unrecognized error code";
  }
}
