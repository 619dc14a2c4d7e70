// The decode launch layer as the host entry sees it: declared here, instantiated once per
// element type in its own compilation unit, so the entry never compiles kernel code.
#pragma once

#include <cuda_runtime_api.h>  // cudaStream_t, in both builds
#include <cutlass/numeric_types.h>

#include "vorel_mla/vorel_mla_params.h"

// Queues the split-key/value attention kernel and the combine kernel on `stream`. Ends the
// process on a record the kernels cannot serve (which the entry refuses first); raises the
// framework's error on a launch error. Instances: <cutlass::bfloat16_t, 576> and
// <cutlass::half_t, 576>.
template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Vorel_fwd_mla_params& params, cudaStream_t stream);
