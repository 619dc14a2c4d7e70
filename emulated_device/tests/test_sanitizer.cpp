// Under AddressSanitizer, faults in a kernel running on a fiber's stack are reported like any
// other (and a clean run, the rest of the suite, reports nothing).
#include <vector>

#include "launch.h"

#if defined(__SANITIZE_ADDRESS__)

namespace {

// The undefined-behaviour checks would see the first two first; here AddressSanitizer must.
__global__ void __attribute__((no_sanitize("undefined"))) stack_overflow(int index) {
  volatile int local[8] = {};
  local[index] = 1;
}

__global__ void __attribute__((no_sanitize("undefined"))) heap_overflow(int* data) { data[threadIdx.x + 16] = 1; }

__global__ void shared_out_of_bounds(int index) { emu::dynamic_shared_memory()[index] = 1; }

class SanitizerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SanitizerDeathTest, StackOverflowInAKernel) {
  EXPECT_DEATH(launch(stack_overflow, dim3(1), dim3(64), 0, 8), "stack-buffer-overflow");
}

TEST_F(SanitizerDeathTest, HeapOverflowInAKernel) {
  std::vector<int> data(16);
  EXPECT_DEATH(launch(heap_overflow, dim3(1), dim3(32), 0, data.data()), "heap-buffer-overflow");
}

// Past the launch's size, and before the start, in the guard below the block's arena.
TEST_F(SanitizerDeathTest, SharedMemoryOutsideTheLaunchWindow) {
  EXPECT_DEATH(launch(shared_out_of_bounds, dim3(1), dim3(32), 4000, 4000), "use-after-poison");
  EXPECT_DEATH(launch(shared_out_of_bounds, dim3(1), dim3(32), 4000, -1), "use-after-poison");
}

}  // namespace

#endif
