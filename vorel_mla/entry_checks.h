// What the attention entries (dense and sparse) check alike: the key cache's type against the
// query's with its scale, its page size, and the results a caller gives.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vorel_mla/vorel_mla_params.h"

namespace vorel {

// Bytes of a token of the uint8 cache layout.
constexpr int64_t kTokenBytes = 656;

// How a key cache stores its tokens.
enum class CacheKind { same_type, e4m3, tokens };

// The kind of kcache for queries q, with k_scale given exactly for an e4m3 cache (one float32 on
// q's device). The message names vcache only where the dense entry takes one.
CacheKind check_cache_kind(const at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& k_scale);

// An 8-bit kcache's data and strides at multiples of 16 bytes: the copies read it 8 and 16
// bytes at a time.
void check_cache_alignment(const at::Tensor& kcache);

// log2 of kcache's page size (its dimension 1), a power of two from 1 to 256.
int page_size_log2(const at::Tensor& kcache);

// softmax_scale and its product with log2 e in float32, positive and finite: the scale multiplies
// every score, in float32, and a masked score (-infinity) times zero or a negative scale would be
// NaN or +infinity.
std::pair<float, float> check_softmax_scale(double softmax_scale);

// The plan's two tensors, checked against params.batch_size, into params.
void set_plan(Vorel_fwd_mla_params& params, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits);

// Tensors that must not overlap a given result, with their argument names.
using NamedTensors = std::vector<std::pair<const at::Tensor*, const char*>>;

// A result the caller gives: where the allocating call's would be, and overlapping no other
// argument.
void check_given_result(const at::Tensor& result, const char* name, at::IntArrayRef shape, at::ScalarType dtype,
                        const at::Tensor& q, const NamedTensors& others);

}  // namespace vorel
