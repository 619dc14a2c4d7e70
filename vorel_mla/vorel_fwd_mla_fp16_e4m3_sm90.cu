// The decode launch layers, dense and sparse, and their kernels for cutlass::half_t queries over an
// e4m3 cache.
#include "vorel_mla/sparse/sparse_fwd_mla_kernel.h"
#include "vorel_mla/vorel_fwd_mla.h"
#include "vorel_mla/vorel_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla<cutlass::half_t, cutlass::float_e4m3_t, 576>(Vorel_fwd_mla_params& params,
                                                                                   cudaStream_t stream);
template void run_sparse_mla_fwd<cutlass::half_t, cutlass::float_e4m3_t>(Vorel_fwd_mla_params& params,
                                                                         cudaStream_t stream);
