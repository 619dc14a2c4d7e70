// The device-operation kernel of the tests, built for sm_90a: its SASS must hold the warpgroup
// MMAs, and ptxas must fit it without spills.
#include "tests/device/tile_kernels.h"

namespace vorel::device_tests {
template __global__ void tile_products_kernel<cutlass::bfloat16_t>(TileProductArgs<cutlass::bfloat16_t>);
template __global__ void tile_products_kernel<cutlass::half_t>(TileProductArgs<cutlass::half_t>);
}  // namespace vorel::device_tests
