// The cache writer's launch and its kernel instances.
#include "vorel_mla/cache_writer/cache_write.h"

#include "vorel_mla/cache_writer/cache_write_kernel.h"
#include "vorel_mla/launch_checks.h"

namespace vorel {

template <class Element, CacheLayout kLayout>
void run_cache_write(const Cache_write_params& params, cudaStream_t stream) {
  const int64_t rows = int64_t(params.num_tokens) * params.num_heads_k;
  const int64_t blocks = (rows + kCacheWriteWarps - 1) / kCacheWriteWarps;
  VOREL_HOST_ASSERT(rows > 0 && blocks <= 0x7fffffff);  // the entry refuses larger writes
  platform::launch(cache_write_kernel<Element, kLayout>, dim3(unsigned(blocks)), dim3(32 * kCacheWriteWarps), 0, stream,
                   params);
  VOREL_CUDA_CHECK(cudaGetLastError());
}

template void run_cache_write<cutlass::bfloat16_t, CacheLayout::kSixteenBit>(const Cache_write_params&, cudaStream_t);
template void run_cache_write<cutlass::half_t, CacheLayout::kSixteenBit>(const Cache_write_params&, cudaStream_t);
template void run_cache_write<cutlass::bfloat16_t, CacheLayout::kE4m3TensorScale>(const Cache_write_params&,
                                                                                  cudaStream_t);
template void run_cache_write<cutlass::half_t, CacheLayout::kE4m3TensorScale>(const Cache_write_params&, cudaStream_t);
template void run_cache_write<cutlass::bfloat16_t, CacheLayout::kE4m3GroupScales>(const Cache_write_params&,
                                                                                  cudaStream_t);

}  // namespace vorel
