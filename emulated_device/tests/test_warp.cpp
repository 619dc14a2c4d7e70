// Warp collectives: shuffles of every kind, the vote, partial masks in divergent code, and the
// misuse the hardware would punish with garbage or a hang.
#include <vector>

#include "launch.h"

using ::testing::HasSubstr;

namespace {

// Each step adds the partner's partial sum, so after offsets 16, 8, 4, 2 and 1 every lane holds
// the total of all 32. Lane 0 of warp 0 goes 0, 16, 48, 112, 240, 496. All lanes must make all
// five calls, since the mask names the whole warp.
__global__ void butterfly_sum(int* out) {
  const int lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  int v = lane + 100 * warp;
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
  out[threadIdx.x] = v;
}

TEST(Warp, ButterflyReductionGivesEveryLaneTheWarpSum) {
  std::vector<int> out(256);
  ASSERT_EQ(launch(butterfly_sum, dim3(2), dim3(256), 0, out.data()), cudaSuccess);
  // 496 is 0 + 1 + ... + 31, and each warp adds 32 * 100 times its index. Both blocks write the
  // same values to the same slots, as threadIdx restarts in each block.
  for (int t = 0; t < 256; ++t) EXPECT_EQ(out[t], 496 + 3200 * (t / 32)) << "thread " << t;
}

// The two half-warps run different code with their own masks at the same time.
__global__ void divergent_halves(float* out) {
  const int lane = threadIdx.x % 32;
  float v = float(lane);
  if (lane < 16) {
    // Offsets of at most 8 keep each partner within lanes 0 to 15, the lanes of the mask; all of
    // them end with the maximum, 15.
    for (int offset = 8; offset > 0; offset /= 2) v = fmaxf(v, __shfl_xor_sync(0x0000ffffu, v, offset));
  } else {
    for (int offset = 1; offset < 16; offset *= 2) {
      const float up = __shfl_up_sync(0xffff0000u, v, offset, 16);
      // A lane with no source that far below in its half gets its own value back, and adding that
      // would count it twice. Lane 18 takes 17 at offset 1 (35), then lane 16's 16 at offset 2
      // (51), and skips offsets 4 and 8.
      if (lane - 16 >= offset) v += up;  // inclusive prefix sum of the upper half
    }
  }
  out[threadIdx.x] = v;
}

TEST(Warp, PartialMasksInDivergentCode) {
  std::vector<float> out(64);
  ASSERT_EQ(launch(divergent_halves, dim3(1), dim3(64), 0, out.data()), cudaSuccess);
  for (int t = 0; t < 64; ++t) {
    const int lane = t % 32;
    // The sum of 16 to `lane` has lane - 15 terms averaging (16 + lane) / 2; for lane 18 that is 3
    // * 34 / 2 = 51.
    const float want = lane < 16 ? 15.0f : float((lane - 15) * (16 + lane) / 2);
    EXPECT_EQ(out[t], want) << "lane " << lane;
  }
}

struct ShuffleCase {
  const char* name;
  int mode;  // 0 idx, 1 up, 2 down, 3 xor
  int arg, width;
  int lane, want_source;  // the lane whose value `lane` receives
};

__global__ void shuffle_mode(ShuffleCase c, long long* out) {
  // The base does not fit in 32 bits, so a shuffle that lost the upper half of the payload would
  // fail the test. Subtracting the base from a result leaves the number of the source lane.
  const long long v = 1000000000000ll + threadIdx.x;  // 64-bit payload
  long long r = 0;
  switch (c.mode) {
    case 0: r = __shfl_sync(0xffffffffu, v, c.arg, c.width); break;
    case 1: r = __shfl_up_sync(0xffffffffu, v, c.arg, c.width); break;
    case 2: r = __shfl_down_sync(0xffffffffu, v, c.arg, c.width); break;
    case 3: r = __shfl_xor_sync(0xffffffffu, v, c.arg, c.width); break;
  }
  out[threadIdx.x] = r;
}

class ShuffleSources : public ::testing::TestWithParam<ShuffleCase> {};

TEST_P(ShuffleSources, FollowTheSegmentRules) {
  const ShuffleCase c = GetParam();
  std::vector<long long> out(32);
  ASSERT_EQ(launch(shuffle_mode, dim3(1), dim3(32), 0, c, out.data()), cudaSuccess);
  EXPECT_EQ(out[c.lane] - 1000000000000ll, c.want_source);
}

// With width 8 the segments are lanes 0-7, 8-15 and so on. An index wraps: 10 % 8 = 2 in the
// segment of lane 17 gives 16 + 2 = 18. Up from lane 2 by 3 and down from lane 5 by 3 leave the
// segment, so the lane keeps its own value. Xor is not symmetric: lane 9 reads 9 ^ 8 = 1 in an
// earlier segment, but lane 1 may not read lane 9 in a later one.
INSTANTIATE_TEST_SUITE_P(Warp, ShuffleSources,
                         ::testing::Values(ShuffleCase{"idx_full", 0, 9, 32, 30, 9},
                                           ShuffleCase{"idx_wraps_in_segment", 0, 10, 8, 17, 18},
                                           ShuffleCase{"up_inside", 1, 3, 8, 11, 8},
                                           ShuffleCase{"up_before_segment_keeps_own", 1, 3, 8, 2, 2},
                                           ShuffleCase{"down_inside", 2, 3, 8, 4, 7},
                                           ShuffleCase{"down_past_segment_keeps_own", 2, 3, 8, 5, 5},
                                           ShuffleCase{"xor_full", 3, 5, 32, 6, 3},
                                           ShuffleCase{"xor_earlier_segment_reachable", 3, 8, 8, 9, 1},
                                           ShuffleCase{"xor_later_segment_keeps_own", 3, 8, 8, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each half-warp votes on its own mask; the lanes of false_lanes bring a false predicate, the
// others a nonzero one other than 1.
__global__ void vote_halves(unsigned false_lanes, int* out) {
  const unsigned lane = threadIdx.x % 32;
  // The shift binds first, then the &, then the ?:, so this tests bit `lane` of `false_lanes`.
  const int predicate = false_lanes >> lane & 1 ? 0 : int(lane) + 2;
  out[threadIdx.x] = lane < 16 ? __all_sync(0x0000ffffu, predicate) : __all_sync(0xffff0000u, predicate);
}

TEST(Warp, VoteAllHoldsOnlyWhereEveryLaneOfTheMaskAgrees) {
  const struct {
    unsigned false_lanes;
    int low, high;  // the votes of the two halves
  } cases[] = {{0u, 1, 1}, {1u << 3, 0, 1}, {1u << 31, 1, 0}, {0xffffffffu, 0, 0}};
  // Bit 3 lies in the lower half and bit 31 in the upper, so each must spoil the vote of its own
  // half and leave the other at 1.
  for (const auto& c : cases) {
    std::vector<int> out(64);
    ASSERT_EQ(launch(vote_halves, dim3(1), dim3(64), 0, c.false_lanes, out.data()), cudaSuccess);
    for (int t = 0; t < 64; ++t)
      EXPECT_EQ(out[t], t % 32 < 16 ? c.low : c.high)
          << "false lanes 0x" << std::hex << c.false_lanes << ", thread " << t;
  }
}

// Lane 0 passes a mask that names only lane 1, so the caller is missing from its own mask.
__global__ void mask_without_caller(int) { __syncwarp(threadIdx.x == 0 ? 0x2u : 0xffffffffu); }

// Every caller is in the mask it passes, but lanes 8 to 15 appear in both masks, so the two groups
// disagree about who takes part.
__global__ void mismatched_masks(int) {
  const unsigned lane = threadIdx.x % 32;
  if (lane < 16) (void)__shfl_xor_sync(lane < 8 ? 0xffffu : 0xff00u, 1, 1);
}

// Lanes 0 to 15 xor 16 give sources 16 to 31, none of them in the mask; the expected report names
// lane 16, the source of lane 0.
__global__ void source_outside_mask(int) {
  if (threadIdx.x < 16) (void)__shfl_xor_sync(0xffffu, 1.0f, 16, 32);
}

struct MisuseCase {
  const char* name;
  void (*kernel)(int);
  const char* message;
};

class WarpMisuse : public EmulatorTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(WarpMisuse, FailsTheLaunchWithAClearMessage) {
  auto [e, err] = launch_capturing_stderr(GetParam().kernel, dim3(1), dim3(32), 0);
  EXPECT_EQ(e, cudaErrorLaunchFailure);
  EXPECT_THAT(err, HasSubstr(GetParam().message));
  // The report must also point at the kernel's source file, not just name the kind of misuse.
  EXPECT_THAT(err, HasSubstr("test_warp.cpp:"));
}

INSTANTIATE_TEST_SUITE_P(Warp, WarpMisuse,
                         ::testing::Values(MisuseCase{"mask_without_caller", mask_without_caller,
                                                      "excludes its own lane 0"},
                                           MisuseCase{"mismatched_masks", mismatched_masks,
                                                      "overlaps a collective with another mask 0x0000ffff"},
                                           MisuseCase{"source_outside_mask", source_outside_mask,
                                                      "reads lane 16, which is not in the shuffle's mask"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
