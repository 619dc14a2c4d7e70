// What the emulated device's synchronisation costs: a 256-thread block barrier and a warp
// shuffle round (every lane of a warp exchanging one value). Prints the best of several runs.
#include <emu/device.h>
#include <emu/runtime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

constexpr int kRepeats = 20000;
constexpr int kRuns = 5;

__global__ void barriers(int repeats) {
  for (int i = 0; i < repeats; ++i) __syncthreads();
}

__global__ void shuffles(int repeats, int* sink) {
  unsigned v = threadIdx.x;  // wraps: only the traffic matters
  for (int i = 0; i < repeats; ++i) v += __shfl_xor_sync(0xffffffffu, v, 1 + i % 31);
  if (v == 42) *sink = int(v);
}

template <class Launch>
double best_seconds(Launch launch) {
  double best = 1e30;
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    launch();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const double barrier = best_seconds([] { emu::launch(barriers, dim3(1), dim3(256), 0, nullptr, kRepeats); });
  int sink = 0;
  const double shuffle = best_seconds([&] { emu::launch(shuffles, dim3(1), dim3(256), 0, nullptr, kRepeats, &sink); });
  if (cudaGetLastError() != cudaSuccess) return 1;
  std::printf("256-thread block barrier: %.2f us\n", barrier / kRepeats * 1e6);
  std::printf("warp shuffle round (per warp): %.3f us\n", shuffle / (kRepeats * 8.0) * 1e6);
  return 0;
}
