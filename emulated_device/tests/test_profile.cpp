// The counting mode: small kernels whose costs are known from the rules of the GPU's shared memory
// (32 banks of 4 bytes, 128 bytes per wavefront, phases of 32, 16 or 8 lanes for 32-, 64- and
// 128-bit accesses) give exactly those counts in the launch's JSON line.
#include <emu/gmma.h>

#include <cute/tensor.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "launch.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace cute;
using bf16 = cutlass::bfloat16_t;
typedef uint32_t Words4 __attribute__((vector_size(16)));

// The launch's line, from a file of its own.
template <class... P, class... A>
std::string profiled_launch(void (*kernel)(P...), dim3 block, size_t smem, A... args) {
  char path[] = "/tmp/emu-profile-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  emu::testing::set_profile_path(path);
  const cudaError_t e = launch(kernel, dim3(1), block, smem, args...);
  emu::testing::set_profile_path(nullptr);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::remove(path);
  EXPECT_EQ(e, cudaSuccess);
  return line;
}

// The number after "key": in the object that begins with `object` (e.g. "\"shared\": {"), or -1.
long long field(const std::string& json, const std::string& object, const std::string& key) {
  const size_t begin = json.find(object);
  if (begin == std::string::npos) return -1;
  const size_t end = json.find('}', begin);
  const size_t at = json.find("\"" + key + "\": ", begin);
  if (at == std::string::npos || at > end) return -1;
  return std::stoll(json.substr(at + key.size() + 4));
}

struct Cost {
  long long ideal, served;
};

// --- plain loads by the 32 lanes of a warp ---

constexpr int kLoadLine = __LINE__ + 4;
template <class T>
__global__ void load(unsigned stride, T* sink) {
  const unsigned lane = threadIdx.x;
  sink[lane] = *reinterpret_cast<volatile T*>(emu::dynamic_shared_memory() + lane * stride);
}

// The same as one whole access of the platform layer, named by its caller's line.
constexpr int kWholeLoadLine = __LINE__ + 4;
__global__ void whole_load(unsigned stride, Words4* sink) {
  const unsigned lane = threadIdx.x;
  Words4 v;
  emu::shared_load(&v, emu::dynamic_shared_memory() + lane * stride, 16);
  sink[lane] = v;
}

struct PlainCase {
  const char* name;
  std::string (*run)(unsigned stride);
  unsigned stride;  // bytes between lanes; 0: every lane reads the same word
  unsigned bytes;   // per lane
  Cost cost;
  int line = kLoadLine;
};

template <class T>
std::string run_load(unsigned stride) {
  alignas(32) T sink[32];
  return profiled_launch(load<T>, dim3(32), 32 * 256, stride, sink);
}

std::string run_whole_load(unsigned stride) {
  alignas(32) Words4 sink[32];
  return profiled_launch(whole_load, dim3(32), 32 * 256, stride, sink);
}

class PlainAccess : public EmulatorTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainAccess, CostsItsWavefronts) {
  if (!emu::testing::race_checking())
    GTEST_SKIP() << "plain accesses are seen through the race detector's instrumentation";
  const PlainCase& c = GetParam();
  const std::string json = c.run(c.stride);
  EXPECT_EQ(field(json, "\"shared\": {", "instructions"), 1) << json;
  EXPECT_EQ(field(json, "\"shared\": {", "bytes"), 32 * c.bytes);
  EXPECT_EQ(field(json, "\"shared\": {", "ideal_wavefronts"), c.cost.ideal);
  EXPECT_EQ(field(json, "\"shared\": {", "wavefronts"), c.cost.served);
  // The lanes' stores to a contiguous sink: one request of whole sectors.
  EXPECT_EQ(field(json, "\"global\": {", "requests"), 1);
  EXPECT_EQ(field(json, "\"global\": {", "sectors"), 32 * c.bytes / 32);
  EXPECT_THAT(json, HasSubstr("\"file\": \"emulated_device/tests/test_profile.cpp\", \"line\": " +
                              std::to_string(c.line) + ", \"kind\": \"shared\""));
}

INSTANTIATE_TEST_SUITE_P(
    , PlainAccess,
    ::testing::Values(PlainCase{"Words", run_load<uint32_t>, 4, 4, {1, 1}},
                      // Every lane in bank 0, each a word of its own.
                      PlainCase{"WordsStride32", run_load<uint32_t>, 128, 4, {1, 32}},
                      PlainCase{"Broadcast", run_load<uint32_t>, 0, 4, {1, 1}},
                      // Two half-warp phases of 128 bytes each.
                      PlainCase{"DoubleWords", run_load<uint64_t>, 8, 8, {2, 2}},
                      // Each half-warp's 16 lanes in banks 0 and 1.
                      PlainCase{"DoubleWordsStride128", run_load<uint64_t>, 128, 8, {2, 32}},
                      PlainCase{"QuadWords", run_load<Words4>, 16, 16, {4, 4}},
                      // Lanes 4-7 of each quarter-warp in the banks of lanes 0-3: two wavefronts per phase.
                      PlainCase{"QuadWordsStride32", run_load<Words4>, 32, 16, {4, 8}},
                      PlainCase{"WholeQuadWords", run_whole_load, 16, 16, {4, 4}, kWholeLoadLine},
                      PlainCase{"WholeQuadWordsStride32", run_whole_load, 32, 16, {4, 8}, kWholeLoadLine}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the landing writes of cp.async ---

constexpr int kLandLine = __LINE__ + 3;
__global__ void land(unsigned stride, const Words4* src) {
  const unsigned lane = threadIdx.x;
  emu::cp_async_16(emu::dynamic_shared_memory() + lane * stride, src + lane);
  emu::cp_async_commit();
  emu::cp_async_wait(0);
}

class CopyLanding : public EmulatorTest, public ::testing::WithParamInterface<std::pair<unsigned, Cost>> {};

TEST_P(CopyLanding, CostsItsWritesAndItsSourceSectors) {
  const auto [stride, cost] = GetParam();
  alignas(32) Words4 src[32] = {};
  const std::string json = profiled_launch(land, dim3(32), 32 * 128, stride, src);
  const std::string line = "\"line\": " + std::to_string(kLandLine) + ", \"kind\": \"copy\", ";
  EXPECT_THAT(json, HasSubstr(line + "\"instructions\": 1, \"bytes\": 512, \"ideal_wavefronts\": " +
                              std::to_string(cost.ideal) + ", \"wavefronts\": " + std::to_string(cost.served) +
                              ", \"sectors\": 16"))
      << json;
}

// 16 bytes a lane, contiguous: four quarter-warp phases of 128 bytes; 128 bytes apart, the eight
// lanes of each phase all in banks 0-3.
INSTANTIATE_TEST_SUITE_P(, CopyLanding, ::testing::Values(std::pair{16u, Cost{4, 4}}, std::pair{128u, Cost{4, 32}}));

// --- the shared operands of a warpgroup MMA ---

using KSw128 = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{}));
using KSw32 = decltype(tile_to_shape(GMMA::Layout_K_SW32_Atom<bf16>{}, Shape<_64, _16>{}));
using MnSw128 = decltype(tile_to_shape(GMMA::Layout_MN_SW128_Atom<bf16>{}, Shape<_64, _16>{}));
using KInter = decltype(tile_to_shape(GMMA::Layout_K_INTER_Atom<bf16>{}, Shape<_64, _16>{}));
using MnInter = decltype(tile_to_shape(GMMA::Layout_MN_INTER_Atom<bf16>{}, Shape<_64, _16>{}));
using KK = SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
using KMn = SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::MN>;

// The first 64 x 16 of a tile at `smem`.
template <GMMA::Major kMajor, class Tile>
uint64_t descriptor(char* smem) {
  Tensor t = make_tensor(make_smem_ptr(reinterpret_cast<bf16*>(smem)), Tile{});
  return GMMA::make_gmma_desc<kMajor>(local_tile(t, Shape<_64, _16>{}, make_coord(0, 0)));
}

// A 64 x 16 operand of 16-bit values is sixteen core matrices of eight 16-byte runs, each read in
// one wavefront when the swizzle spreads its runs over the banks.
template <class Op, GMMA::Major kBMajor, class BTile>
__global__ void product() {
  char* smem = emu::dynamic_shared_memory();
  float d[32];
  emu::warpgroup_fence();
  emu::warpgroup_mma(emu::mma_shape<Op>(), descriptor<GMMA::Major::K, KSw128>(smem), nullptr,
                     descriptor<kBMajor, BTile>(smem + 8192), d, false);
  emu::warpgroup_commit();
  emu::warpgroup_wait(0);
}

class MmaOperands : public EmulatorTest, public ::testing::WithParamInterface<std::string (*)()> {};

TEST_P(MmaOperands, AreReadThroughTheSwizzleWithoutConflicts) {
  const std::string json = GetParam()();
  EXPECT_THAT(json, HasSubstr("\"mma\": {\"64x64x16 SS\": 1}")) << json;
  // A and B: 2 x 16 core matrices, 4096 bytes. The swizzles spread the eight 16-byte runs of a
  // core matrix over the banks (unswizzled, the runs of 128-byte rows would share four banks, 8
  // wavefronts); without a swizzle a core matrix is 128 contiguous bytes.
  EXPECT_THAT(json, HasSubstr("\"kind\": \"mma\", \"instructions\": 1, \"bytes\": 4096, \"ideal_wavefronts\": 32, "
                              "\"wavefronts\": 32"));
}

INSTANTIATE_TEST_SUITE_P(
    , MmaOperands,
    ::testing::Values([] { return profiled_launch(product<KK, GMMA::Major::K, KSw128>, dim3(128), 16384); },
                      [] { return profiled_launch(product<KK, GMMA::Major::K, KSw32>, dim3(128), 16384); },
                      [] { return profiled_launch(product<KMn, GMMA::Major::MN, MnSw128>, dim3(128), 16384); },
                      [] { return profiled_launch(product<KK, GMMA::Major::K, KInter>, dim3(128), 16384); },
                      [] { return profiled_launch(product<KMn, GMMA::Major::MN, MnInter>, dim3(128), 16384); }));

// --- what the line says of the kernel ---

TEST(ProfileLine, NamesTheKernelAndWhetherItsCodeWasInstrumented) {
  Words4 src[32] = {};
  const std::string json = profiled_launch(land, dim3(32), 32 * 128, 16u, src);
  EXPECT_THAT(json,
              HasSubstr("{\"kernel\": \"(anonymous namespace)::land(unsigned int, unsigned int __vector(4) const*)\", "
                        "\"grid\": [1, 1, 1], \"block\": [32, 1, 1], \"dynamic_smem\": 4096, "));
  if (emu::testing::race_checking()) {
    EXPECT_THAT(json, HasSubstr("\"instrumented\": true, \"shared\": {"));
  } else {
    // Without instrumentation the plain accesses are unknown: no totals, but the copies are known.
    EXPECT_THAT(json, HasSubstr("\"instrumented\": false, \"mma\": {}, \"lines\": [{"));
    EXPECT_THAT(json, Not(HasSubstr("\"shared\": {")));
    EXPECT_THAT(json, HasSubstr("\"kind\": \"copy\""));
  }
}

}  // namespace
