// The race detector: one small kernel per hazard the GPU punishes (a race on shared memory, an
// asynchronous operation touched before its wait or left in flight at exit, a missing proxy or
// warpgroup fence, a wait or a shuffle taken for a barrier, a barrier used by more warps than it
// counts, an access outside the launch's shared memory), each beside its clean twin. The hazard
// fails the launch with a report that names its kind and the kernel lines of the accesses; the
// twin runs clean.
#include <emu/gmma.h>

#include <cute/tensor.hpp>

#include <cstdint>
#include <vector>

#include "launch.h"

using ::testing::HasSubstr;

namespace {

using namespace cute;
using bf16 = cutlass::bfloat16_t;
using Ss = SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
using Rs = SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>;

// The lines of the two accesses a report must name: the kernels record them as they reach them,
// each access being the statement after its mark (on the next line, as formatted).
struct Lines {
  int first = 0, second = 0;
};
Lines lines;
#define FIRST (lines.first = __LINE__ + 1)
#define SECOND (lines.second = __LINE__ + 1)

struct Args {
  int* out;
  const uint4* src;
};

// A 64 x 64 tile of 16-bit values in the 128-byte swizzle, K-major, at the start of `smem`, and
// the descriptor of its first 16 columns; and a 256 x 16 MN-major one, as values lie in a key tile.
using KTile = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{}));
using VTile = decltype(tile_to_shape(GMMA::Layout_MN_SW128_Atom<bf16>{}, Shape<_256, _16>{}, Step<_2, _1>{}));

uint64_t k_desc(char* smem) {
  Tensor t = make_tensor(make_smem_ptr(reinterpret_cast<bf16*>(smem)), KTile{});
  return GMMA::make_gmma_desc<GMMA::Major::K>(local_tile(t, Shape<_64, _16>{}, make_coord(0, 0)));
}

uint64_t v_desc(char* smem) {
  return GMMA::make_gmma_desc<GMMA::Major::MN>(make_tensor(make_smem_ptr(reinterpret_cast<bf16*>(smem)), VTile{}));
}

// Zeros through plain stores, fenced for the MMAs and published to the block.
void clear_tiles(char* smem, int bytes) {
  for (int i = threadIdx.x; i < bytes / 16; i += blockDim.x) reinterpret_cast<uint4*>(smem)[i] = uint4{};
  emu::fence_proxy_async();
  __syncthreads();
}

// --- plain shared memory ---

template <bool kClean>
__global__ void unordered_threads(Args a) {
  __shared__ int s;
  if (threadIdx.x == 0) {
    FIRST;
    s = 1;
  }
  if (kClean) __syncthreads();
  if (threadIdx.x == 32) {
    SECOND;
    a.out[0] = s;
  }
}

template <bool kClean>
__global__ void lanes_without_syncwarp(Args a) {
  __shared__ int s;
  if (threadIdx.x == 0) {
    FIRST;
    a.out[0] = s;
  }
  if (kClean) __syncwarp();
  if (threadIdx.x == 1) {
    SECOND;
    s = 2;
  }
}

// Warp 0 publishes through a named barrier that warp 1 syncs on; the hazard writes after its
// arrival, which releases only what came before it.
template <bool kClean>
__global__ void write_after_arrive(Args a) {
  __shared__ int s[32];
  if (threadIdx.x < 32) {
    if (kClean) s[threadIdx.x] = 1;
    emu::named_barrier_arrive(1, 64);
    if (!kClean) {
      FIRST;
      s[threadIdx.x] = 1;
    }
  } else {
    emu::named_barrier_sync(1, 64);
    SECOND;
    a.out[threadIdx.x] = s[threadIdx.x - 32];
  }
}

// A shuffle moves registers only: the PTX ISA promises memory ordering among the lanes for
// bar.warp.sync (__syncwarp), not for shfl.sync.
template <bool kClean>
__global__ void shuffle_as_syncwarp(Args a) {
  __shared__ int s;
  if (threadIdx.x == 0) {
    FIRST;
    s = 1;
  }
  if (kClean) __syncwarp();
  else a.out[32 + threadIdx.x] = __shfl_sync(0xffffffffu, int(threadIdx.x), 0);
  if (threadIdx.x == 1) {
    SECOND;
    a.out[0] = s;
  }
}

// The GPU counts a warp's arrival as 32 threads: of three warps at a barrier of 64, the first two
// to arrive complete a round, and the third waits for a round of its own.
template <bool kClean>
__global__ void barrier_counts_fewer_than_use_it(Args) {
  const int threads = kClean ? 96 : 64;
  if (threadIdx.x < 64) {
    FIRST;
    emu::named_barrier_sync(1, threads);
  } else {
    SECOND;
    emu::named_barrier_sync(1, threads);
  }
}

// Just past and just before the launch's dynamic shared memory lie the block's arena and its
// guard, where nothing but the detector notices the access in the checking mode.
template <bool kClean>
__global__ void write_past_the_dynamic_window(Args) {
  char* smem = emu::dynamic_shared_memory();
  if (threadIdx.x == 0) {
    FIRST;
    reinterpret_cast<int*>(smem)[kClean ? 15 : 16] = 1;
  }
}

template <bool kClean>
__global__ void read_before_the_dynamic_window(Args a) {
  const int* smem = reinterpret_cast<const int*>(emu::dynamic_shared_memory());
  if (threadIdx.x == 0) {
    FIRST;
    a.out[0] = smem[kClean ? 0 : -1];
  }
}

// A warpgroup MMA wait with nothing in flight gathers the emulator's threads, but orders nothing
// between warps on the GPU.
template <bool kClean>
__global__ void empty_wait_as_barrier(Args a) {
  __shared__ int s[32];
  if (threadIdx.x < 32) {
    FIRST;
    s[threadIdx.x] = 3;
  }
  if (kClean) __syncthreads();
  else emu::warpgroup_wait(0);
  if (threadIdx.x >= 32 && threadIdx.x < 64) {
    SECOND;
    a.out[threadIdx.x] = s[threadIdx.x - 32];
  }
}

// --- asynchronous copies ---

template <bool kClean>
__global__ void copy_read_before_its_wait(Args a) {
  if (threadIdx.x != 0) return;
  char* smem = emu::dynamic_shared_memory();
  FIRST;
  emu::cp_async_16(smem, a.src);
  emu::cp_async_commit();
  if (kClean) emu::cp_async_wait(0);
  SECOND;
  a.out[0] = *reinterpret_cast<int*>(smem);
  emu::cp_async_wait(0);
}

// Thread 0 waits for its copy only after the barrier: the barrier orders nothing of it.
template <bool kClean>
__global__ void copy_read_by_another_thread(Args a) {
  char* smem = emu::dynamic_shared_memory();
  if (threadIdx.x == 0) {
    FIRST;
    emu::cp_async_16(smem, a.src);
    emu::cp_async_commit();
    if (kClean) emu::cp_async_wait(0);
  }
  __syncthreads();
  if (threadIdx.x == 0) emu::cp_async_wait(0);
  if (threadIdx.x == 1) {
    SECOND;
    a.out[0] = *reinterpret_cast<int*>(smem + 4);
  }
}

template <bool kClean>
__global__ void two_copies_in_flight(Args a) {
  char* smem = emu::dynamic_shared_memory();
  if (threadIdx.x == 0) {
    FIRST;
    emu::cp_async_16(smem, a.src);
    emu::cp_async_commit();
    if (kClean) emu::cp_async_wait(0);
  }
  if (kClean) __syncthreads();
  if (threadIdx.x == 1) {
    SECOND;
    emu::cp_async_16(smem, a.src + 1);
    emu::cp_async_commit();
  }
  emu::cp_async_wait(0);
}

// The thread ends with its copy in flight: it lands some time later, perhaps in the shared memory
// of the block that follows.
template <bool kClean>
__global__ void exit_with_a_copy_in_flight(Args a) {
  if (threadIdx.x != 0) return;
  FIRST;
  emu::cp_async_16(emu::dynamic_shared_memory(), a.src);
  emu::cp_async_commit();
  if (kClean) emu::cp_async_wait(0);
}

// --- warpgroup MMAs ---

// One 64x64x16 product of zeroed tiles into d, issued and committed: the MMA is FIRST.
void issue_product(char* smem, float* d) {
  clear_tiles(smem, 8192);
  emu::warpgroup_fence();
  FIRST;
  emu::warpgroup_mma(emu::mma_shape<Ss>(), k_desc(smem), nullptr, k_desc(smem), d, false);
  emu::warpgroup_commit();
}

template <bool kClean>
__global__ void exit_with_an_mma_in_flight(Args) {
  char* smem = emu::dynamic_shared_memory();
  float d[32];
  issue_product(smem, d);
  if (kClean) emu::warpgroup_wait(0);
}

// The write lands between the issue of the first thread and of the last: the MMA may read the
// byte before or after it.
template <bool kClean>
__global__ void operand_written_in_flight(Args) {
  char* smem = emu::dynamic_shared_memory();
  float d[32];
  issue_product(smem, d);
  if (kClean) {
    emu::warpgroup_wait(0);
    __syncthreads();  // every warp's share has completed
  }
  if (threadIdx.x == 5) {
    SECOND;
    smem[128] = 1;
  }
  emu::warpgroup_wait(0);
}

template <bool kClean>
__global__ void accumulators_read_before_the_wait(Args a) {
  char* smem = emu::dynamic_shared_memory();
  float d[32];
  issue_product(smem, d);
  if (kClean) emu::warpgroup_wait(0);
  SECOND;
  a.out[threadIdx.x] = int(d[3]);
  emu::warpgroup_wait(0);
}

template <bool kClean>
__global__ void accumulators_written_before_the_wait(Args a) {
  char* smem = emu::dynamic_shared_memory();
  float d[32];
  issue_product(smem, d);
  if (kClean) emu::warpgroup_wait(0);
  SECOND;
  d[7] = 2.f;
  emu::warpgroup_wait(0);
  a.out[threadIdx.x] = int(d[7]);
}

// Accumulators written after the warpgroup fence need another fence before the MMA that reads them.
template <bool kClean>
__global__ void registers_written_after_the_fence(Args a) {
  char* smem = emu::dynamic_shared_memory();
  clear_tiles(smem, 8192);
  float d[32];
  if (kClean)
    for (float& x : d) x = 1.f;
  emu::warpgroup_fence();
  if (!kClean)
    for (float& x : d) {
      FIRST;
      x = 1.f;
    }
  SECOND;
  emu::warpgroup_mma(emu::mma_shape<Ss>(), k_desc(smem), nullptr, k_desc(smem), d, true);
  emu::warpgroup_commit();
  emu::warpgroup_wait(0);
  a.out[threadIdx.x] = int(d[0]);
}

// Plain stores reach an MMA only through a proxy fence of their thread ordered before the MMA's
// issue: one after the issue is too late.
template <bool kClean>
__global__ void stores_fenced_after_the_issue(Args) {
  char* smem = emu::dynamic_shared_memory();
  for (int i = threadIdx.x; i < 8192 / 16; i += 128) {
    FIRST;
    reinterpret_cast<uint4*>(smem)[i] = uint4{};
  }
  if (kClean) emu::fence_proxy_async();
  __syncthreads();
  float d[32];
  emu::warpgroup_fence();
  SECOND;
  emu::warpgroup_mma(emu::mma_shape<Ss>(), k_desc(smem), nullptr, k_desc(smem), d, false);
  if (!kClean) emu::fence_proxy_async();
  emu::warpgroup_commit();
  emu::warpgroup_wait(0);
}

// --- the attention kernel's pipeline in miniature ---

// Warpgroup 0 signals warpgroup 1 and multiplies by the value tile; warpgroup 1 then copies the
// next tile into the same bytes. The signal comes before the product: the copies must wait for a
// block barrier after warpgroup 0's waits.
template <bool kClean>
__global__ void next_tile_copied_before_the_barrier(Args a) {
  char* smem = emu::dynamic_shared_memory();
  clear_tiles(smem, 8192);
  const uint32_t p[4] = {};
  float o[128];
  if (threadIdx.x < 128) {
    emu::named_barrier_arrive(1, 256);
    emu::warpgroup_fence();
    FIRST;
    emu::warpgroup_mma(emu::mma_shape<Rs>(), 0, p, v_desc(smem), o, false);
    emu::warpgroup_commit();
    emu::warpgroup_wait(0);
  } else {
    emu::named_barrier_sync(1, 256);
  }
  if (kClean) __syncthreads();
  if (threadIdx.x >= 128) {
    for (int i = threadIdx.x - 128; i < 8192 / 16; i += 128) {
      SECOND;
      emu::cp_async_16(smem + 16 * i, a.src);
    }
    emu::cp_async_commit();
    emu::cp_async_wait(0);
  }
}

// Warpgroup 0 publishes P and signals warpgroup 1; the signal must come after the writes.
template <bool kClean>
__global__ void p_ready_before_the_writes(Args a) {
  uint2* slots = reinterpret_cast<uint2*>(emu::dynamic_shared_memory());
  const int t = threadIdx.x % 128;
  if (threadIdx.x < 128) {
    if (kClean) slots[t] = uint2{1, 2};
    emu::named_barrier_arrive(9, 256);
    if (!kClean) {
      FIRST;
      slots[t] = uint2{1, 2};
    }
  } else {
    emu::named_barrier_sync(9, 256);
    SECOND;
    a.out[t] = int(slots[t].y);
  }
}

// A whole 16-byte store of the platform layer, read by a thread of another warp.
template <bool kClean>
__global__ void whole_store_before_the_barrier(Args a) {
  char* smem = emu::dynamic_shared_memory();
  if (threadIdx.x == 0) {
    FIRST;
    emu::shared_store(smem, a.src, 16);
  }
  if (kClean) __syncthreads();
  if (threadIdx.x == 32) {
    uint4 v;
    SECOND;
    emu::shared_load(&v, smem, 16);
    a.out[0] = int(v.x);
  }
}

struct Case {
  const char* name;
  void (*hazard)(Args);
  void (*clean)(Args);
  unsigned threads;
  size_t smem;
  unsigned sites;      // kernel lines the report names: FIRST, and SECOND where there are two
  const char* report;  // the kind, or what the report says instead, under the default schedule
};

class Races : public EmulatorTest, public ::testing::WithParamInterface<Case> {};

// Under the default schedule and under perturbed ones, where the accesses may come in the other
// order (a perturbed report may then give the other kind).
TEST_P(Races, HazardIsReportedWithItsSitesAndTheTwinRunsClean) {
  ASSERT_TRUE(emu::testing::race_checking()) << "this program's kernels are instrumented for the detector";
  const Case& c = GetParam();
  for (const uint64_t seed : {0, 1, 2, 3}) {
    SCOPED_TRACE("schedule seed " + std::to_string(seed));
    emu::testing::set_schedule_seed(seed);
    std::vector<int> out(256, 0);
    std::vector<uint4> src(2, uint4{1, 2, 3, 4});
    const Args args{out.data(), src.data()};
    EXPECT_EQ(launch(c.clean, dim3(2), dim3(c.threads), c.smem, args), cudaSuccess);

    lines = {};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(launch(c.hazard, dim3(2), dim3(c.threads), c.smem, args), cudaErrorLaunchFailure);
    emu::testing::clear_sticky_error();
    const std::string report = ::testing::internal::GetCapturedStderr();
    if (seed == 0) EXPECT_THAT(report, HasSubstr(c.report));
    ASSERT_NE(lines.first, 0);
    EXPECT_THAT(report, HasSubstr("emulated_device/tests/test_races.cpp:" + std::to_string(lines.first)));
    if (c.sites == 2) {
      ASSERT_NE(lines.second, 0);
      EXPECT_THAT(report, HasSubstr("emulated_device/tests/test_races.cpp:" + std::to_string(lines.second)));
    }
  }
}

#define CASE(kernel, threads, smem, sites, report) \
  Case { #kernel, kernel < false>, kernel < true>, threads, smem, sites, report }

INSTANTIATE_TEST_SUITE_P(
    , Races,
    ::testing::Values(
        CASE(unordered_threads, 64, 0, 2, "race (RAW) on static __shared__ byte"),
        CASE(lanes_without_syncwarp, 32, 0, 2, "race (WAR) on static __shared__ byte"),
        CASE(shuffle_as_syncwarp, 32, 0, 2, "race (RAW) on static __shared__ byte"),
        CASE(write_after_arrive, 64, 0, 2, "race (RAW)"), CASE(empty_wait_as_barrier, 128, 0, 2, "race (RAW)"),
        CASE(barrier_counts_fewer_than_use_it, 96, 0, 2, "race on barrier 1 (a round of 64 threads)"),
        CASE(write_past_the_dynamic_window, 32, 64, 1, "outside the launch's 64 bytes of dynamic shared memory"),
        CASE(read_before_the_dynamic_window, 32, 64, 1, "reads 4 bytes at dynamic shared memory byte -4"),
        CASE(copy_read_before_its_wait, 32, 64, 2, "race (RAW) on dynamic shared memory byte 0"),
        CASE(copy_read_by_another_thread, 32, 64, 2, "race (RAW) on dynamic shared memory byte 4"),
        CASE(two_copies_in_flight, 32, 64, 2, "race (WAW) on dynamic shared memory byte 0"),
        CASE(exit_with_a_copy_in_flight, 32, 64, 1, "exits with the cp.async issued at"),
        CASE(operand_written_in_flight, 128, 8192, 2, "race (RAW) on dynamic shared memory byte 128"),
        CASE(accumulators_read_before_the_wait, 128, 8192, 2, "reads the accumulators of its warpgroup MMA"),
        CASE(accumulators_written_before_the_wait, 128, 8192, 2, "writes the accumulators of its warpgroup MMA"),
        CASE(registers_written_after_the_fence, 128, 8192, 2, "after its last warpgroup fence"),
        CASE(stores_fenced_after_the_issue, 128, 8192, 2, "no fence.proxy.async of that thread"),
        CASE(exit_with_an_mma_in_flight, 128, 8192, 1, "exits with the warpgroup MMA issued at"),
        CASE(next_tile_copied_before_the_barrier, 256, 8192, 2, "race (WAR)"),
        CASE(p_ready_before_the_writes, 256, 2048, 2, "race (RAW)"),
        CASE(whole_store_before_the_barrier, 64, 64, 2, "race (RAW) on dynamic shared memory byte 0")),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
