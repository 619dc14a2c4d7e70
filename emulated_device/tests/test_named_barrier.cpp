// Named barriers: a producer warp arrives without waiting, a consumer warp syncs; counts
// are whole warps, a warp's arrival counts the warp size, and every thread of one barrier
// agrees on the count.
#include <emu/hopper.h>

#include <vector>

#include "launch.h"

using ::testing::HasSubstr;

namespace {

constexpr int kRounds = 4;

// Warps 0-1 publish a value per round and arrive on barrier 3 (expecting 128 threads);
// warps 2-3 sync on it, read, and release the producers through barrier 4.
__global__ void producer_consumer(int* out) {
  __shared__ int slot[64];
  const int t = threadIdx.x;
  for (int r = 0; r < kRounds; ++r) {
    if (t < 64) {
      slot[t] = 100 * r + t;
      emu::named_barrier_arrive(3, 128);
      emu::named_barrier_sync(4, 128);
    } else {
      emu::named_barrier_sync(3, 128);
      out[r * 64 + t - 64] = slot[t - 64];
      emu::named_barrier_arrive(4, 128);
    }
  }
}

TEST(NamedBarrier, ArriveReleasesTheThreadsThatSync) {
  std::vector<int> out(kRounds * 64, -1);
  ASSERT_EQ(launch(producer_consumer, dim3(1), dim3(128), 0, out.data()), cudaSuccess);
  for (int r = 0; r < kRounds; ++r)
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[r * 64 + i], 100 * r + i);
}

// The upper half of each warp exits: warp 0's before warp 1 arrives, warp 1's after it, so that
// the last exit completes the round. Each warp still counts 32 of the 64.
__global__ void half_warps_sync(int* out) {
  if (threadIdx.x % 32 >= 16) return;
  emu::named_barrier_sync(1, 64);
  out[threadIdx.x] = 1;
}

TEST(NamedBarrier, AWarpCountsTheWarpSizeWhateverItsLanesThatExited) {
  std::vector<int> out(64, 0);
  ASSERT_EQ(launch(half_warps_sync, dim3(1), dim3(64), 0, out.data()), cudaSuccess);
  for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], t % 32 < 16) << t;
}

__global__ void count_not_whole_warps() { emu::named_barrier_sync(1, 48); }
__global__ void no_such_barrier() { emu::named_barrier_sync(16, 64); }
__global__ void counts_disagree() { emu::named_barrier_sync(2, threadIdx.x < 32 ? 64 : 96); }
// Warp 0 arrives twice before warp 1 syncs: the GPU may complete the round with warp 0 alone.
__global__ void arrives_twice_in_a_round() {
  if (threadIdx.x < 32) {
    emu::named_barrier_arrive(3, 64);
    emu::named_barrier_arrive(3, 64);
  } else if (threadIdx.x < 64) {
    emu::named_barrier_sync(3, 64);
  }
}
// Only one warp of the 64 expected ever arrives.
__global__ void never_filled() {
  if (threadIdx.x < 32) emu::named_barrier_sync(5, 64);
}

struct Case {
  const char* name;
  void (*kernel)();
  cudaError_t status;
  const char* message;
};

class NamedBarrierMisuse : public EmulatorTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NamedBarrierMisuse, FailsTheLaunchWithAClearMessage) {
  auto [e, err] = launch_capturing_stderr(GetParam().kernel, dim3(1), dim3(96));
  EXPECT_EQ(e, GetParam().status);
  EXPECT_THAT(err, HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    , NamedBarrierMisuse,
    ::testing::Values(Case{"partial_warp", count_not_whole_warps, cudaErrorLaunchFailure,
                           "with 48 threads: the count must be whole warps"},
                      Case{"id", no_such_barrier, cudaErrorLaunchFailure, "named barrier 16 does not exist"},
                      Case{"counts", counts_disagree, cudaErrorLaunchFailure,
                           "disagree on the thread count of barrier 2 (64 and 96)"},
                      Case{"twice", arrives_twice_in_a_round, cudaErrorLaunchFailure,
                           "race on barrier 3 (a round of 64 threads)"},
                      Case{"deadlock", never_filled, cudaErrorLaunchTimeout, "named barrier sync 5 at"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
