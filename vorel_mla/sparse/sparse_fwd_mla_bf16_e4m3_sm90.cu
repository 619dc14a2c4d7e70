// The sparse launch layer and its kernels for cutlass::bfloat16_t queries over a cutlass::float_e4m3_t cache.
#include "vorel_mla/sparse/sparse_fwd_mla_kernel.h"

template void run_sparse_mla_fwd<cutlass::bfloat16_t, cutlass::float_e4m3_t>(Vorel_fwd_mla_params& params, cudaStream_t stream);
