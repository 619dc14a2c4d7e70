// The cache writer's host entry.
#pragma once

#include <ATen/core/Tensor.h>

#include <optional>

// Writes T new tokens into a paged cache in place, asynchronously on the current stream: latent
// (T, num_heads_k, 512) and rope (T, num_heads_k, 64) of one 16-bit type, token t to slot
// slots[t] (page x page_block_size + offset; -1 skips it). The cache is (num_blocks,
// page_block_size, num_heads_k, row): the inputs' type with 576 channels, float8_e4m3fn with 576
// (x / k_scale, k_scale one float32 on the device), or uint8 with the 656-byte tokens (bfloat16
// inputs; per 128 latent channels the scale amax / 448, or with power_of_two_scales the smallest
// power of two at least that).
void write_cache(const at::Tensor& latent, const at::Tensor& rope, at::Tensor& cache, const at::Tensor& slots,
                 const std::optional<at::Tensor>& k_scale, bool power_of_two_scales);
