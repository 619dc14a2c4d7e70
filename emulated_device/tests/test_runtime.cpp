// The runtime's rules for launches and attributes, its error texts and the device it reports.
#include <cstring>

#include "launch.h"

namespace {

// Thread 0 of every block stores the same 1, so the result does not depend on how many blocks run
// or in what order. The flag therefore tells only whether the kernel ran at all.
__global__ void mark(int* flag) {
  if (threadIdx.x == 0) *flag = 1;
}

using Kernel = void (*)(int*);

// A kernel per case, so an attribute set by one case does not reach another.
template <int N>
__global__ void case_kernel(int* flag) {
  mark(flag);
}

// One launch and the error it must return; `grid`, `block` and `smem` go to the launch unchanged.
struct LaunchCase {
  const char* name;
  Kernel kernel;
  dim3 grid, block;
  size_t smem;
  int smem_attribute;  // -1: leave the kernel's default (48 KiB)
  cudaError_t want;
};

class LaunchRules : public EmulatorTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchRules, AsTheRuntimeDecides) {
  const LaunchCase c = GetParam();
  const Kernel k = c.kernel;
  // The attribute belongs to one kernel function, so it is set on `k` itself and before the launch
  // whose size it governs.
  if (c.smem_attribute >= 0)
    ASSERT_EQ(cudaFuncSetAttribute(k, cudaFuncAttributeMaxDynamicSharedMemorySize, c.smem_attribute), cudaSuccess);
  int flag = 0;
  EXPECT_EQ(launch(k, c.grid, c.block, c.smem, &flag), c.want);
  // A refused launch must not run any thread: the flag stays 0 unless the launch is expected to
  // succeed.
  EXPECT_EQ(flag, c.want == cudaSuccess ? 1 : 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a launch error is not sticky";
}

// Limits are probed from both sides where possible: 1024 threads pass and 1025 fail, 49152 bytes
// (48 * 1024) pass and 49153 fail. The 64 x 32 block keeps each dimension under 1024, yet its
// product of 2048 is refused. With the attribute at 100000, a request of 100001 fails although it
// is far below the opt-in limit of 232448.
INSTANTIATE_TEST_SUITE_P(
    Runtime, LaunchRules,
    ::testing::Values(
        LaunchCase{"ok", case_kernel<1>, dim3(2, 3, 4), dim3(8, 4, 2), 0, -1, cudaSuccess},
        LaunchCase{"empty_grid", case_kernel<2>, dim3(0), dim3(32), 0, -1, cudaErrorInvalidConfiguration},
        LaunchCase{"empty_grid_z", case_kernel<3>, dim3(4, 1, 0), dim3(32), 0, -1, cudaErrorInvalidConfiguration},
        LaunchCase{"block_of_1025", case_kernel<4>, dim3(1), dim3(1025), 0, -1, cudaErrorInvalidConfiguration},
        LaunchCase{"block_of_2048_in_2d", case_kernel<5>, dim3(1), dim3(64, 32), 0, -1, cudaErrorInvalidConfiguration},
        LaunchCase{"block_z_65", case_kernel<6>, dim3(1), dim3(1, 1, 65), 0, -1, cudaErrorInvalidConfiguration},
        LaunchCase{"grid_y_65536", case_kernel<7>, dim3(1, 65536), dim3(1), 0, -1, cudaErrorInvalidConfiguration},
        LaunchCase{"block_of_1024", case_kernel<8>, dim3(1), dim3(1024), 0, -1, cudaSuccess},
        LaunchCase{"smem_48k", case_kernel<9>, dim3(1), dim3(32), 49152, -1, cudaSuccess},
        LaunchCase{"smem_above_48k_without_attribute", case_kernel<10>, dim3(1), dim3(32), 49153, -1,
                   cudaErrorInvalidValue},
        LaunchCase{"smem_opt_in", case_kernel<11>, dim3(1), dim3(32), 232448, 232448, cudaSuccess},
        LaunchCase{"smem_above_attribute", case_kernel<12>, dim3(1), dim3(32), 100001, 100000, cudaErrorInvalidValue}),
    [](const auto& info) { return std::string(info.param.name); });

// 232449 is one byte above the opt-in limit. Unlike the launch errors above, this one is recorded:
// the first cudaGetLastError returns it and resets it, so the second returns success. Instance 99
// appears in no launch case.
TEST(Runtime, AttributeAboveTheOptInLimitIsRefused) {
  EXPECT_EQ(cudaFuncSetAttribute(case_kernel<99>, cudaFuncAttributeMaxDynamicSharedMemorySize, 232449),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Runtime, ErrorTextsAreTheRuntimes) {
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchTimeout), "the launch timed out and was terminated");
}

class DeviceProperties : public EmulatorTest {};

// The override made here must not outlive the test, since the next one expects 132 multiprocessors
// again.
TEST_F(DeviceProperties, AreThoseOfAHopperGpuUnlessATestChangesThem) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.major, 9);
  EXPECT_EQ(p.minor, 0);
  EXPECT_EQ(p.multiProcessorCount, 132);
  EXPECT_EQ(p.sharedMemPerBlockOptin, 232448u);

  emu::testing::set_device_properties(8, 0, 108);
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.major, 8);
  EXPECT_EQ(p.multiProcessorCount, 108);
  // Device 0 is the only ordinal these tests find valid; ordinal 1 is refused even after the
  // properties were changed.
  EXPECT_EQ(cudaGetDeviceProperties(&p, 1), cudaErrorInvalidDevice);
}

// The attribute query must follow the same override as the property structure: 132 at first, then
// 100.
TEST_F(DeviceProperties, TheMultiprocessorCountIsAnAttributeToo) {
  int count = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  EXPECT_EQ(count, 132);
  emu::testing::set_device_properties(9, 0, 100);
  ASSERT_EQ(cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  EXPECT_EQ(count, 100);
  EXPECT_EQ(cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceGetAttribute(&count, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrMultiProcessorCount, 0), cudaErrorInvalidValue);
  // Three calls failed in a row, the first with cudaErrorInvalidDevice; the code read back is that
  // of the latest. Reading it also clears it, so no error is left pending.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

}  // namespace
