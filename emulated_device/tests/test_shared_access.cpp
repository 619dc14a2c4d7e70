// Whole loads and stores of shared memory: the bytes move as asked, and what the GPU would fault
// on is refused.
#include <emu/hopper.h>

#include <cstdint>
#include <cstring>

#include "launch.h"

using ::testing::HasSubstr;

namespace {

// Stores 16 bytes at 16 and loads 8 of them back from 24.
__global__ void round_trip(const uint32_t* in, uint32_t* out) {
  char* smem = emu::dynamic_shared_memory();
  emu::shared_store(smem + 16, in, 16);
  emu::shared_load(out, smem + 24, 8);
}

// The store puts in[0..3] at bytes 16 to 31. Byte 24 is 8 bytes into them, so the 8-byte load
// returns in[2] and in[3], that is 3 and 4.
TEST(SharedAccess, MovesTheBytesAsked) {
  const uint32_t in[4] = {1, 2, 3, 4};
  uint32_t out[2] = {};
  ASSERT_EQ(launch(round_trip, dim3(1), dim3(1), 64, in, out), cudaSuccess);
  EXPECT_EQ(out[0], 3u);
  EXPECT_EQ(out[1], 4u);
}

struct Misuse {
  int offset;
  unsigned bytes;
  const char* report;
};

// The buffer holds 16 bytes, the largest size in the table below; a case with a larger size needs
// a larger buffer.
__global__ void misplaced_load(int offset, unsigned bytes) {
  char value[16];
  emu::shared_load(value, emu::dynamic_shared_memory() + offset, bytes);
}

class SharedAccessMisuse : public EmulatorTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(SharedAccessMisuse, IsRefused) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(launch(misplaced_load, dim3(1), dim3(1), 64, GetParam().offset, GetParam().bytes), cudaErrorLaunchFailure);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(GetParam().report));
}

// Each case breaks one rule alone. Offset 8 is inside the 64 bytes (8 + 16 = 24) but not a
// multiple of 16; 4 bytes at offset 0 are aligned and inside, so the size itself is refused;
// offset 64 is aligned but starts just past the end.
INSTANTIATE_TEST_SUITE_P(, SharedAccessMisuse,
                         ::testing::Values(Misuse{8, 16,
                                                  "shared-memory load of 16 bytes at an address not aligned to them"},
                                           Misuse{0, 4, "shared-memory load of 4 bytes"},
                                           Misuse{64, 16, "not inside the block's 64 bytes of dynamic shared memory"}));

}  // namespace
