// Block-level behaviour: barriers anywhere in control flow, shared memory per block,
// trap, and deadlock detection.
#include <cstdint>
#include <vector>

#include <emu/hopper.h>

#include "launch.h"

using ::testing::HasSubstr;

namespace {

constexpr int kRounds = 5;

// Each round every thread publishes a value and reads its neighbour's. Warps take different
// paths (and different barrier statements) to the same number of barriers; the threads of one
// warp stay together, as barriers are aligned.
__global__ void neighbour_exchange(int* out) {
  __shared__ int slots[256];
  const int t = threadIdx.x;
  int acc = 0;
  for (int r = 0; r < kRounds; ++r) {
    if (t / 32 % 3 == 0) {
      slots[t] = t * 10 + r;
      __syncthreads();
      acc += slots[(t + 1) % 256];
      __syncthreads();
    } else {
      int steps = 0;
      while (steps < 2) {
        if (steps == 0) slots[t] = t * 10 + r;
        __syncthreads();
        if (steps == 0) acc += slots[(t + 1) % 256];
        ++steps;
      }
    }
  }
  out[t] = acc;
}

TEST(Block, BarriersInDivergentLoops) {
  std::vector<int> out(256, -1);
  ASSERT_EQ(launch(neighbour_exchange, dim3(1), dim3(256), 0, out.data()), cudaSuccess);
  for (int t = 0; t < 256; ++t) {
    const int n = (t + 1) % 256;
    EXPECT_EQ(out[t], kRounds * n * 10 + kRounds * (kRounds - 1) / 2) << "thread " << t;
  }
}

// Threads that exit release a block barrier the others wait at.
__global__ void half_leave(int* out) {
  __shared__ int value;
  if (threadIdx.x < 64) return;
  if (threadIdx.x == 64) value = 7;
  __syncthreads();
  out[threadIdx.x] = value;
}

TEST(Block, ExitedThreadsReleaseABlockBarrier) {
  std::vector<int> out(128, 0);
  ASSERT_EQ(launch(half_leave, dim3(2), dim3(128), 0, out.data()), cudaSuccess);
  for (int t = 64; t < 128; ++t) EXPECT_EQ(out[t], 7);
}

// Static shared memory starts poisoned in every block, as dynamic shared memory does: a read
// before any write sees the fill, never zeros or an earlier block's bytes.
__global__ void read_before_write(unsigned* out) {
  __shared__ unsigned word;
  if (threadIdx.x == 0) {
    out[blockIdx.x] = word;
    word = blockIdx.x;
  }
}

TEST(Block, StaticSharedMemoryStartsPoisoned) {
  std::vector<unsigned> out(16, 0);
  ASSERT_EQ(launch(read_before_write, dim3(16), dim3(32), 0, out.data()), cudaSuccess);
  for (unsigned b = 0; b < 16; ++b) EXPECT_EQ(out[b], 0xffffffffu) << "block " << b;
}

// Every block sees its own static shared memory and its own coordinates.
__global__ void block_identity(unsigned* out) {
  __shared__ unsigned owner;
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  if (thread == 0) owner = block;
  __syncthreads();
  const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  out[block * threads + thread] = owner * 1000 + thread;
  __syncthreads();  // nobody may overwrite owner before all have read it
  if (thread == 0) owner = ~0u;
}

TEST(Block, GridAndBlockCoordinatesAndStaticSharedMemoryPerBlock) {
  const dim3 grid(5, 4, 3), block(4, 2, 8);
  std::vector<unsigned> out(60 * 64, 0);
  ASSERT_EQ(launch(block_identity, grid, block, 0, out.data()), cudaSuccess);
  for (unsigned b = 0; b < 60; ++b)
    for (unsigned t = 0; t < 64; ++t) ASSERT_EQ(out[b * 64 + t], b * 1000 + t);
}

__global__ void smem_alignment(uintptr_t* out) {
  if (threadIdx.x == 0) *out = reinterpret_cast<uintptr_t>(emu::dynamic_shared_memory()) % 1024;
}

TEST(Block, DynamicSharedMemoryIsAligned) {
  uintptr_t misalignment = 1;
  ASSERT_EQ(launch(smem_alignment, dim3(3), dim3(32), 1000, &misalignment), cudaSuccess);
  EXPECT_EQ(misalignment, 0u);
}

__global__ void trap_in_block_3(int* ran) {
  if (blockIdx.x == 3 && threadIdx.x == 7) {
    printf("Assertion failed (%s:%d): %s\n", "kernel.cu", 12, "x == y");
    __trap();
  }
  __syncthreads();
  if (threadIdx.x == 0) ran[blockIdx.x] = 1;
}

class Faults : public EmulatorTest {};

TEST_F(Faults, TrapAbortsTheGridAndLeavesAStickyError) {
  std::vector<int> ran(64, 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(launch(trap_in_block_3, dim3(64), dim3(64), 0, ran.data()), cudaErrorLaunchFailure);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Assertion failed (kernel.cu:12): x == y\n");
  EXPECT_EQ(ran[3], 0) << "the trapping block went past its barrier";
  EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");

  // Sticky: later calls keep failing and later launches do not run.
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  std::vector<int> later(64, 0);
  EXPECT_EQ(launch(trap_in_block_3, dim3(1), dim3(64), 0, later.data()), cudaErrorLaunchFailure);
  EXPECT_EQ(later[0], 0);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
}

// Warp 0 waits at a named barrier that warp 1 never reaches; warp 1 waits at a block barrier
// that warp 0 never reaches (its last thread has exited, which does not help).
__global__ void crossed_barriers(int) {
  if (threadIdx.x < 32) emu::named_barrier_sync(1, 64);
  else if (threadIdx.x != 63) __syncthreads();
}

TEST_F(Faults, DeadlockAtABlockBarrierNamesWhereThreadsWait) {
  auto [e, err] = launch_capturing_stderr(crossed_barriers, dim3(2), dim3(64), 5);
  EXPECT_EQ(e, cudaErrorLaunchTimeout);
  EXPECT_THAT(err, HasSubstr("deadlock in block ("));
  EXPECT_THAT(err, HasSubstr("threads 0-31: named barrier sync 1 at emulated_device/tests/test_block.cpp:"));
  EXPECT_THAT(err, HasSubstr("threads 32-62: __syncthreads at emulated_device/tests/test_block.cpp:"));
  EXPECT_THAT(err, HasSubstr("thread 63: exited"));
}

// Threads of one warp at block barriers of different statements: undefined on the GPU, whose
// barriers are aligned.
__global__ void split_warp_barriers(int) {
  if (threadIdx.x % 2) __syncthreads();
  else __syncthreads();
}

TEST_F(Faults, ABarrierReachedFromTwoStatementsInOneWarpIsRefused) {
  auto [e, err] = launch_capturing_stderr(split_warp_barriers, dim3(1), dim3(64), 0);
  EXPECT_EQ(e, cudaErrorLaunchFailure);
  EXPECT_THAT(err, HasSubstr("threads of warp 0 reach barrier 0 from different statements"));
}

__global__ void divergent_barriers(int) {
  // Half the block waits at one barrier statement, half at a warp barrier of a lane that
  // never comes: neither can complete.
  if (threadIdx.x < 32) {
    if (threadIdx.x != 31) __syncwarp();
  } else {
    __syncthreads();
  }
}

TEST_F(Faults, DeadlockAtAWarpBarrierNamesIt) {
  auto [e, err] = launch_capturing_stderr(divergent_barriers, dim3(1), dim3(64), 0);
  EXPECT_EQ(e, cudaErrorLaunchTimeout);
  EXPECT_THAT(err, HasSubstr("threads 0-30: __syncwarp at"));
  EXPECT_THAT(err, HasSubstr("thread 31: exited"));
  EXPECT_THAT(err, HasSubstr("threads 32-63: __syncthreads at"));
}

}  // namespace
