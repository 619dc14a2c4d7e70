// Warpgroup MMA: results equal a float64 product of the same operands, read through CuTe-built
// descriptors and the documented register fragments, whether the MMAs run at the wait or at
// their issue; the whole warpgroup must take part.
#include <emu/gmma.h>

#include <cute/tensor.hpp>

#include <cmath>
#include <random>
#include <tuple>
#include <type_traits>
#include <vector>

#include "launch.h"

using ::testing::HasSubstr;

namespace {

using namespace cute;
using bf16 = cutlass::bfloat16_t;
using Ss = SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
using Rs = SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>;

constexpr float kSentinel = 111.f;

// The accumulator fragment of thread t: value 4j + 2h + c is (row0 + 8h, 8j + 2 (t % 4) + c).
int frag_row(int t, int v) { return 16 * (t / 32) + (t % 32) / 4 + 8 * (v / 2 % 2); }
int frag_col(int t, int v) { return 8 * (v / 4) + 2 * (t % 4) + v % 2; }

std::vector<bf16> random_values(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<bf16> v(n);
  for (auto& x : v) x = bf16(dist(gen));
  return v;
}

// The operands' tiles: 128-byte-swizzled, and without a swizzle (core matrices of 8 rows of 16
// bytes, contiguous, the descriptor's offsets apart), whose elements CuTe places otherwise.
using KSw128 = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{}));
using KInter = decltype(tile_to_shape(GMMA::Layout_K_INTER_Atom<bf16>{}, Shape<_64, _64>{}));
using MnSw128 = decltype(tile_to_shape(GMMA::Layout_MN_SW128_Atom<bf16>{}, Shape<_256, _16>{}, Step<_2, _1>{}));
using MnInter = decltype(tile_to_shape(GMMA::Layout_MN_INTER_Atom<bf16>{}, Shape<_256, _16>{}));

// D (64 x 64) = A (64 x 64) · B (64 x 64)ᵀ in four k-steps, then once more D += A_0 · B_0
// over the first sixteen columns. Both operands are K-major tiles.
struct SsOut {
  float product[128 * 32];
  float accumulated[128 * 32];
};

template <class Tile>
__global__ void ss_product(const bf16* a, const bf16* b, SsOut* out) {
  bf16* smem = reinterpret_cast<bf16*>(emu::dynamic_shared_memory());
  Tensor sA = make_tensor(make_smem_ptr(smem), Tile{});
  Tensor sB = make_tensor(make_smem_ptr(smem + 64 * 64), Tile{});
  const int t = threadIdx.x;
  for (int i = t; i < 64 * 64; i += 128)
    sA(i % 64, i / 64) = a[i % 64 * 64 + i / 64], sB(i % 64, i / 64) = b[i % 64 * 64 + i / 64];
  emu::fence_proxy_async();  // the MMA reads what plain stores wrote
  __syncthreads();
  auto desc = [](auto& s, int k) {
    return uint64_t(GMMA::make_gmma_desc<GMMA::Major::K>(local_tile(s, Shape<_64, _16>{}, make_coord(0, k))));
  };
  float d[32];
  for (float& x : d) x = kSentinel;
  emu::warpgroup_fence();
  for (int k = 0; k < 4; ++k) emu::warpgroup_mma(emu::mma_shape<Ss>(), desc(sA, k), nullptr, desc(sB, k), d, k > 0);
  emu::warpgroup_commit();
  emu::warpgroup_wait(0);
  for (int v = 0; v < 32; ++v) out->product[t * 32 + v] = d[v];
  emu::warpgroup_fence();
  emu::warpgroup_mma(emu::mma_shape<Ss>(), desc(sA, 0), nullptr, desc(sB, 0), d, true);
  emu::warpgroup_commit();
  emu::warpgroup_wait(0);
  for (int v = 0; v < 32; ++v) out->accumulated[t * 32 + v] = d[v];
}

double dot(const std::vector<bf16>& a, const std::vector<bf16>& b, int m, int n, int k_end) {
  double s = 0;
  for (int k = 0; k < k_end; ++k) s += double(float(a[m * 64 + k])) * double(float(b[n * 64 + k]));
  return s;
}

// The schedule's seed, and whether the operands are swizzled.
class WarpgroupMma : public EmulatorTest, public ::testing::WithParamInterface<std::pair<uint64_t, bool>> {};

TEST_P(WarpgroupMma, SharedOperandsProduct) {
  const auto [seed, swizzled] = GetParam();
  emu::testing::set_schedule_seed(seed);
  const auto a = random_values(64 * 64, 1), b = random_values(64 * 64, 2);
  auto out = std::make_unique<SsOut>();
  ASSERT_EQ(launch(swizzled ? ss_product<KSw128> : ss_product<KInter>, dim3(1), dim3(128), 2 * 64 * 64 * 2, a.data(),
                   b.data(), out.get()),
            cudaSuccess);
  for (int t = 0; t < 128; ++t)
    for (int v = 0; v < 32; ++v) {
      const int m = frag_row(t, v), n = frag_col(t, v);
      // 64 exact products summed in float32: a few units of float32 rounding of a sum of size ~8.
      const double full = dot(a, b, m, n, 64);
      EXPECT_NEAR(out->product[t * 32 + v], full, 1e-5) << m << "," << n;
      EXPECT_NEAR(out->accumulated[t * 32 + v], full + dot(a, b, m, n, 16), 1e-5) << m << "," << n;
    }
}

// D (64 x 256) = A (64 x 16, registers) · B, B MN-major: element (n, k) at row k, column n of a
// 16 x 256 tile of 64-column blocks, each row 128 bytes, as V lies in a key tile.
template <class Tile>
__global__ void rs_product(const bf16* a, const bf16* b, float* out) {
  bf16* smem = reinterpret_cast<bf16*>(emu::dynamic_shared_memory());
  Tensor sB = make_tensor(make_smem_ptr(smem), Tile{});
  const int t = threadIdx.x;
  for (int i = t; i < 256 * 16; i += 128) sB(i % 256, i / 256) = b[i % 256 * 16 + i / 256];
  emu::fence_proxy_async();
  __syncthreads();
  uint32_t regs[4];
  for (int r = 0; r < 4; ++r) {
    const int v = 2 * r;  // registers follow the accumulator fragment of a 64 x 16 tile
    const uint16_t lo = a[frag_row(t, v) * 16 + frag_col(t, v)].raw();
    const uint16_t hi = a[frag_row(t, v + 1) * 16 + frag_col(t, v + 1)].raw();
    regs[r] = lo | uint32_t(hi) << 16;
  }
  float d[128];
  emu::warpgroup_fence();
  emu::warpgroup_mma(emu::mma_shape<Rs>(), 0, regs, uint64_t(GMMA::make_gmma_desc<GMMA::Major::MN>(sB)), d, false);
  emu::warpgroup_commit();
  emu::warpgroup_wait(0);
  for (int v = 0; v < 128; ++v) out[t * 128 + v] = d[v];
}

TEST_P(WarpgroupMma, RegisterOperandProduct) {
  const auto [seed, swizzled] = GetParam();
  emu::testing::set_schedule_seed(seed);
  const auto a = random_values(64 * 16, 3), b = random_values(256 * 16, 4);
  std::vector<float> out(128 * 128);
  ASSERT_EQ(launch(swizzled ? rs_product<MnSw128> : rs_product<MnInter>, dim3(1), dim3(128), 256 * 16 * 2, a.data(),
                   b.data(), out.data()),
            cudaSuccess);
  for (int t = 0; t < 128; ++t)
    for (int v = 0; v < 128; ++v) {
      const int m = frag_row(t, v), n = frag_col(t, v);
      double s = 0;
      for (int k = 0; k < 16; ++k) s += double(float(a[m * 16 + k])) * double(float(b[n * 16 + k]));
      EXPECT_NEAR(out[t * 128 + v], s, 1e-5) << m << "," << n;
    }
}

// D (64 x N) = A (64 x 64) · B (N x 64)ᵀ in four k-steps, the shapes of the few-rows block loop:
// Sᵀ = K·Qᵀ (both K-major, as keys and queries lie in their tiles) and Oᵀ = Vᵀ·Pᵀ (both
// MN-major: values lie in a key tile so, and Pᵀ is stored so, each row of it 16 or 32 wide).
template <int N, GMMA::Major kMajor>
using NarrowOp = std::conditional_t<N == 16, SM90::GMMA::MMA_64x16x16_F32BF16BF16_SS<kMajor, kMajor>,
                                    SM90::GMMA::MMA_64x32x16_F32BF16BF16_SS<kMajor, kMajor>>;
template <int Rows, GMMA::Major kMajor>
using NarrowTile = std::conditional_t<
    kMajor == GMMA::Major::K, decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<Int<Rows>, _64>{})),
    std::conditional_t<
        Rows == 64, decltype(tile_to_shape(GMMA::Layout_MN_SW128_Atom<bf16>{}, Shape<_64, _64>{})),
        std::conditional_t<Rows == 32, decltype(tile_to_shape(GMMA::Layout_MN_SW64_Atom<bf16>{}, Shape<_32, _64>{})),
                           decltype(tile_to_shape(GMMA::Layout_MN_SW32_Atom<bf16>{}, Shape<_16, _64>{}))>>>;

template <int N, GMMA::Major kMajor>
__global__ void narrow_product(const bf16* a, const bf16* b, float* out) {
  bf16* smem = reinterpret_cast<bf16*>(emu::dynamic_shared_memory());
  Tensor sA = make_tensor(make_smem_ptr(smem), NarrowTile<64, kMajor>{});
  Tensor sB = make_tensor(make_smem_ptr(smem + 64 * 64), NarrowTile<N, kMajor>{});
  const int t = threadIdx.x;
  for (int i = t; i < 64 * 64; i += 128) sA(i / 64, i % 64) = a[i];
  for (int i = t; i < N * 64; i += 128) sB(i / 64, i % 64) = b[i];
  emu::fence_proxy_async();
  __syncthreads();
  float d[N / 2];
  emu::warpgroup_fence();
  for (int k = 0; k < 4; ++k)
    emu::warpgroup_mma(
        emu::mma_shape<NarrowOp<N, kMajor>>(),
        uint64_t(GMMA::make_gmma_desc<kMajor>(local_tile(sA, Shape<_64, _16>{}, make_coord(0, k)))), nullptr,
        uint64_t(GMMA::make_gmma_desc<kMajor>(local_tile(sB, Shape<Int<N>, _16>{}, make_coord(0, k)))), d, k > 0);
  emu::warpgroup_commit();
  emu::warpgroup_wait(0);
  for (int v = 0; v < N / 2; ++v) out[t * (N / 2) + v] = d[v];
}

struct NarrowCase {
  const char* name;
  int n;
  void (*kernel)(const bf16*, const bf16*, float*);
};

class NarrowMma : public EmulatorTest, public ::testing::WithParamInterface<std::tuple<NarrowCase, uint64_t>> {};

TEST_P(NarrowMma, MatchesTheScalarProduct) {
  const auto [c, seed] = GetParam();
  emu::testing::set_schedule_seed(seed);
  const auto a = random_values(64 * 64, 5), b = random_values(size_t(c.n) * 64, 6);  // a[m * 64 + k], b[n * 64 + k]
  std::vector<float> out(size_t(64) * c.n, kSentinel);
  ASSERT_EQ(launch(c.kernel, dim3(1), dim3(128), (64 + c.n) * 64 * 2, a.data(), b.data(), out.data()), cudaSuccess);
  const int values = c.n / 2;
  for (int t = 0; t < 128; ++t)
    for (int v = 0; v < values; ++v) {
      const int m = frag_row(t, v), n = frag_col(t, v);
      double s = 0;
      for (int k = 0; k < 64; ++k) s += double(float(a[m * 64 + k])) * double(float(b[n * 64 + k]));
      // 64 exact products summed in float32 (four instructions of 16): a few float32 roundings.
      EXPECT_NEAR(out[t * values + v], s, 1e-5) << c.name << " " << m << "," << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NarrowMma,
    ::testing::Combine(::testing::Values(NarrowCase{"n16_k_major", 16, narrow_product<16, GMMA::Major::K>},
                                         NarrowCase{"n32_k_major", 32, narrow_product<32, GMMA::Major::K>},
                                         NarrowCase{"n16_mn_major", 16, narrow_product<16, GMMA::Major::MN>},
                                         NarrowCase{"n32_mn_major", 32, narrow_product<32, GMMA::Major::MN>}),
                       ::testing::Values(0ull, 1ull)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_seed" + std::to_string(std::get<1>(info.param));
    });

// The default schedule runs MMAs at the wait; seeded ones run some as soon as they are issued.
INSTANTIATE_TEST_SUITE_P(Schedules, WarpgroupMma,
                         ::testing::Values(std::pair{0ull, true}, std::pair{1ull, true}, std::pair{2ull, true},
                                           std::pair{3ull, true}, std::pair{0ull, false}, std::pair{1ull, false}));

// --- misuse ---

// Operands that cp.async wrote reach the MMA only through a proxy fence of the copying thread.
template <bool kFence>
__global__ void copied_operands(const bf16* src) {
  char* smem = emu::dynamic_shared_memory();
  for (int i = threadIdx.x; i < 2 * 64 * 64 * 2 / 16; i += 128) emu::cp_async_16(smem + 16 * i, src + 8 * i);
  emu::cp_async_commit();
  emu::cp_async_wait(0);
  if (kFence) emu::fence_proxy_async();
  __syncthreads();
  using Tile = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{}));
  Tensor s = make_tensor(make_smem_ptr(reinterpret_cast<bf16*>(smem)), Tile{});
  const uint64_t desc = GMMA::make_gmma_desc<GMMA::Major::K>(local_tile(s, Shape<_64, _16>{}, make_coord(0, 0)));
  float d[32];
  emu::warpgroup_fence();
  emu::warpgroup_mma(emu::mma_shape<Ss>(), desc, nullptr, desc, d, false);
  emu::warpgroup_commit();
  emu::warpgroup_wait(0);
}

TEST_F(EmulatorTest, CopiedOperandsNeedAProxyFence) {
  if (!emu::testing::race_checking()) GTEST_SKIP() << "the race detector checks the proxy fence";
  const std::vector<bf16> src(2 * 64 * 64);
  ASSERT_EQ(launch(copied_operands<true>, dim3(1), dim3(128), src.size() * 2, src.data()), cudaSuccess);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(launch(copied_operands<false>, dim3(1), dim3(128), src.size() * 2, src.data()), cudaErrorLaunchFailure);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("no fence.proxy.async of that thread"));
}

__global__ void fence_in_small_block() { emu::warpgroup_fence(); }

__global__ void mma_without_fence() {
  float d[32] = {};
  emu::warpgroup_mma(emu::mma_shape<Ss>(), 0, nullptr, 0, d, false);
}

// Warps 2 and 3 of the warpgroup never wait.
__global__ void partial_wait() {
  emu::warpgroup_fence();
  if (threadIdx.x < 64) emu::warpgroup_wait(0);
}

// Thread 5 commits one batch more than the others.
__global__ void disagreeing_batches() {
  emu::warpgroup_fence();
  emu::warpgroup_commit();
  if (threadIdx.x == 5) emu::warpgroup_commit();
  emu::warpgroup_wait(0);
}

struct Case {
  const char* name;
  void (*kernel)();
  unsigned threads;
  cudaError_t status;
  const char* message;
};

class WarpgroupMisuse : public EmulatorTest, public ::testing::WithParamInterface<Case> {};

TEST_P(WarpgroupMisuse, FailsTheLaunchWithAClearMessage) {
  auto [e, err] = launch_capturing_stderr(GetParam().kernel, dim3(1), dim3(GetParam().threads));
  EXPECT_EQ(e, GetParam().status);
  EXPECT_THAT(err, HasSubstr(GetParam().message));
  EXPECT_THAT(err, HasSubstr("test_warpgroup_mma.cpp:"));
}

INSTANTIATE_TEST_SUITE_P(
    , WarpgroupMisuse,
    ::testing::Values(
        Case{"small_block", fence_in_small_block, 64, cudaErrorLaunchFailure,
             "warpgroup fence needs all 128 threads of warpgroup 0, but the block has 64 threads"},
        Case{"no_fence", mma_without_fence, 128, cudaErrorLaunchFailure, "without a warpgroup fence"},
        Case{"partial_wait", partial_wait, 128, cudaErrorLaunchTimeout, "threads 0-63: warpgroup MMA wait at"},
        Case{"batches", disagreeing_batches, 128, cudaErrorLaunchFailure, "threads of warpgroup 0 disagree"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
