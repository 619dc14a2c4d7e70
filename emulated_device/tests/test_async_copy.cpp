// Asynchronous copies land at the wait that retires their group, not at issue or commit.
#include <emu/hopper.h>

#include <cstdint>
#include <vector>

#include "launch.h"

using ::testing::HasSubstr;

namespace {

struct alignas(16) Chunk {
  uint32_t w[4];
};

// Each group's bytes are there after the wait that retires it, wherever in between the copies
// landed.
__global__ void staged_copies(const Chunk* src, uint32_t* seen) {
  Chunk* smem = reinterpret_cast<Chunk*>(emu::dynamic_shared_memory());
  smem[0] = Chunk{{7, 7, 7, 7}};
  smem[1] = Chunk{{8, 8, 8, 8}};
  emu::cp_async_16(&smem[0], &src[0]);
  emu::cp_async_commit();
  emu::cp_async_16(&smem[1], &src[1]);
  emu::cp_async_commit();
  emu::cp_async_wait(1);  // the older group done, the newer one may still be in flight
  seen[0] = smem[0].w[0];
  emu::cp_async_wait(0);
  seen[1] = smem[1].w[3];
}

class AsyncCopy : public EmulatorTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(AsyncCopy, LandsByTheWaitThatRetiresItsGroup) {
  emu::testing::set_schedule_seed(GetParam());
  const std::vector<Chunk> src = {{{1, 2, 3, 4}}, {{5, 6, 7, 9}}};
  std::vector<uint32_t> seen(2, 0);
  for (int round = 0; round < 8; ++round)  // a perturbed schedule lands some copies at issue
    ASSERT_EQ(launch(staged_copies, dim3(4), dim3(1), 64, src.data(), seen.data()), cudaSuccess);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 9}));
}

INSTANTIATE_TEST_SUITE_P(Schedules, AsyncCopy, ::testing::Values(0, 1, 2));

// One copy that its thread never waits for: refused at its issue where it is misplaced, at the
// thread's exit otherwise (it would land after the block is gone).
__global__ void unwaited_copy(const Chunk* src, int offset) {
  emu::cp_async_16(emu::dynamic_shared_memory() + offset, src);
  emu::cp_async_commit();
}

class AsyncCopyMisuse : public EmulatorTest, public ::testing::WithParamInterface<std::pair<int, const char*>> {};

TEST_P(AsyncCopyMisuse, IsRefused) {
  const Chunk src[1] = {};
  ::testing::internal::CaptureStderr();
  const cudaError_t e = launch(unwaited_copy, dim3(1), dim3(1), 64, src, GetParam().first);
  EXPECT_EQ(e, cudaErrorLaunchFailure);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(GetParam().second));
}

INSTANTIATE_TEST_SUITE_P(, AsyncCopyMisuse,
                         ::testing::Values(std::pair{8, "16-byte aligned"},
                                           std::pair{64, "not inside the block's 64 bytes of dynamic shared memory"},
                                           std::pair{0, "exits with the cp.async issued at"}));

}  // namespace
