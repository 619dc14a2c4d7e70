// stmatrix x4: lane l's register j holds row l / 4, columns 2 (l % 4) and 2 (l % 4) + 1 of
// matrix j; lanes 8j to 8j + 7 give the addresses of matrix j's eight rows.
#include <emu/gmma.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "launch.h"

using ::testing::HasSubstr;

namespace {

constexpr int kRowPitch = 48;  // rows need not be contiguous: every lane names its own

uint16_t value(int matrix, int row, int col) { return uint16_t(1000 * matrix + 10 * row + col); }

__global__ void store_four_matrices(uint16_t* out) {
  char* smem = emu::dynamic_shared_memory();
  const int lane = threadIdx.x;
  uint32_t regs[4];
  for (int j = 0; j < 4; ++j)
    regs[j] = value(j, lane / 4, 2 * (lane % 4)) | uint32_t(value(j, lane / 4, 2 * (lane % 4) + 1)) << 16;
  const int matrix = lane / 8, row = lane % 8;
  emu::matrix_store(emu::matrix_store_map<cute::SM90_U32x4_STSM_N>(), regs, smem + (8 * matrix + row) * kRowPitch);
  __syncwarp();
  if (lane == 0) std::memcpy(out, smem, 32 * kRowPitch);
}

TEST(MatrixStore, WritesEachRowWhereItsLanePoints) {
  std::vector<uint16_t> out(32 * kRowPitch / 2);
  ASSERT_EQ(launch(store_four_matrices, dim3(1), dim3(32), 32 * kRowPitch, out.data()), cudaSuccess);
  for (int m = 0; m < 4; ++m)
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c)
        EXPECT_EQ(out[((8 * m + r) * kRowPitch) / 2 + c], value(m, r, c)) << m << " " << r << " " << c;
}

__global__ void partial_warp_store() {
  const uint32_t regs[4] = {};
  emu::matrix_store(emu::matrix_store_map<cute::SM90_U32x4_STSM_N>(), regs, emu::dynamic_shared_memory());
}

TEST_F(EmulatorTest, MatrixStoreNeedsTheWholeWarp) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(launch(partial_warp_store, dim3(1), dim3(16), 64), cudaErrorLaunchFailure);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("names lanes the warp does not have"));
}

}  // namespace
