// The key count of a sparse step's query token, as the planner and the attention kernel read it.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

namespace vorel {

// Token b's topk_length entry clamped to [0, topk], or topk without topk_length.
__host__ __device__ inline int sparse_length(const int* topk_length, int b, int topk) {
  if (topk_length == nullptr) return topk;
  const int n = topk_length[b];
  return n < 0 ? 0 : n > topk ? topk : n;
}

}  // namespace vorel
