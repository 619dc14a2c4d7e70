// The sparse launch layer and its kernels for cutlass::bfloat16_t queries over a vorel::E4m3GroupScaledTokens cache.
#include "vorel_mla/sparse/sparse_fwd_mla_kernel.h"

template void run_sparse_mla_fwd<cutlass::bfloat16_t, vorel::E4m3GroupScaledTokens>(Vorel_fwd_mla_params& params, cudaStream_t stream);
