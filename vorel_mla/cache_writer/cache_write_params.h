// The cache writer's launch record: where the new tokens' channels are, where they go, and how
// the cache stores a token.
#pragma once

#include <cstdint>

namespace vorel {

// The layouts of a token's row (one key/value head) that the attention step reads.
enum class CacheLayout {
  kSixteenBit,       // 576 channels in the inputs' type: the 512 latent, then the 64 rope ones
  kE4m3TensorScale,  // 576 e4m3 channels, each x / k_scale
  kE4m3GroupScales,  // 656 bytes: 512 e4m3 latent channels, 4 float32 scales (one per 128), 64 bfloat16 rope
};

struct Cache_write_params {
  const void* latent_ptr;    // (num_tokens, num_heads_k, 512), the 16-bit input type
  const void* rope_ptr;      // (num_tokens, num_heads_k, 64), the same type
  void* cache_ptr;           // (num_blocks, page_block_size, num_heads_k, row)
  const void* slots_ptr;     // (num_tokens,), int32 or int64
  const float* k_scale_ptr;  // one float32 on the device, for kE4m3TensorScale

  // In elements of the input type.
  int64_t latent_token_stride, latent_head_stride;
  int64_t rope_token_stride, rope_head_stride;
  // In bytes.
  int64_t cache_page_stride, cache_row_stride, cache_head_stride;

  int num_tokens, num_heads_k, page_block_size;
  int64_t num_slots;  // num_blocks x page_block_size
  bool slots_are_int64;
  bool power_of_two_scales;  // kE4m3GroupScales: 2^ceil(log2(amax / 448)) instead of amax / 448
};

}  // namespace vorel
