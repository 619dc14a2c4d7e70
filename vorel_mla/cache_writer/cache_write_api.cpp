// The cache writer's host entry: the argument checks, the launch record and the launch, in that
// order. Every check comes before any work is queued; a failed check throws the framework's error.
#include "vorel_mla/cache_writer/cache_write_api.h"

#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <limits>

#include "vorel_mla/cache_writer/cache_write.h"
#include "vorel_mla/platform/torch_device.h"

namespace {

using vorel::CacheLayout;

// Together they give the 576 channels that a 16-bit or float8_e4m3fn cache row must have. The
// uint8 layout sets its own row length, since its scales take room too.
constexpr int64_t kLatentChannels = 512, kRopeChannels = 64;

// The kernel moves rows in 16-byte pieces: the data and the strides of every dimension that has
// more than one index at multiples of 16 bytes.
bool in_16_byte_pieces(const at::Tensor& t) {
  if (reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 != 0) return false;
  // The last dimension is left out because check_rows has already required it to be contiguous. A
  // dimension of size 1 is exempt since its stride is never multiplied by anything but index 0.
  // For example, a bfloat16 head stride of 512 elements is 1024 bytes and passes, while 516
  // elements is 1032 bytes, 8 past a multiple of 16, and is refused.
  for (int64_t d = 0; d + 1 < t.dim(); ++d)
    if (t.size(d) > 1 && t.stride(d) * t.element_size() % 16 != 0) return false;
  return true;
}

// The launch record carries no stride for the channel dimension: the kernel steps through a row's
// channels as adjacent elements, so a row with gaps would be read or written at the wrong places.
void check_rows(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.size(-1) <= 1 || t.stride(-1) == 1, name, " must have a contiguous last dimension");
  TORCH_CHECK(in_16_byte_pieces(t), name,
              " must start at a 16-byte boundary and have strides of multiples of 16 bytes");
}

// The layout the cache's type and width stand for, after every check of the arguments.
CacheLayout check_arguments(const at::Tensor& latent, const at::Tensor& rope, const at::Tensor& cache,
                            const at::Tensor& slots, const std::optional<at::Tensor>& k_scale,
                            bool power_of_two_scales) {
  // The cache comes first because its device is the reference that the other tensors are compared
  // with, and the one write_cache launches on.
  TORCH_CHECK(vorel::platform::is_device_tensor(cache), "cache must be on CUDA");
  const c10::Device device = cache.device();
  for (const auto& [t, name] : {std::pair{&latent, "latent"}, std::pair{&rope, "rope"}, std::pair{&slots, "slots"}})
    TORCH_CHECK(t->device() == device, name, " must be on the device of cache (", device, "), got ", t->device());

  // The ranks are settled before the size(i) calls below, which would otherwise fail on a missing
  // dimension with a less telling message.
  TORCH_CHECK(latent.dim() == 3, "latent must have three dimensions (num_tokens, num_heads_k, 512), got ",
              latent.dim());
  TORCH_CHECK(rope.dim() == 3, "rope must have three dimensions (num_tokens, num_heads_k, 64), got ", rope.dim());
  TORCH_CHECK(cache.dim() == 4,
              "cache must have four dimensions (num_blocks, page_block_size, num_heads_k, head_size), got ",
              cache.dim());
  TORCH_CHECK(slots.dim() == 1, "slots must have one dimension (num_tokens), got ", slots.dim());

  const at::ScalarType type = latent.scalar_type();
  TORCH_CHECK(type == at::kBFloat16 || type == at::kHalf, "latent must be bfloat16 or float16, got ", type);
  TORCH_CHECK(rope.scalar_type() == type, "rope must have the dtype of latent (", type, "), got ", rope.scalar_type());
  TORCH_CHECK(slots.scalar_type() == at::kInt || slots.scalar_type() == at::kLong, "slots must be int32 or int64, got ",
              slots.scalar_type());

  const int64_t num_tokens = latent.size(0), num_heads_k = latent.size(1);
  TORCH_CHECK(latent.size(2) == kLatentChannels, "latent must have shape (num_tokens, num_heads_k, 512), got ",
              latent.sizes());
  TORCH_CHECK(rope.sizes() == at::IntArrayRef({num_tokens, num_heads_k, kRopeChannels}), "rope must have shape ",
              at::IntArrayRef({num_tokens, num_heads_k, kRopeChannels}), ", got ", rope.sizes());
  TORCH_CHECK(slots.size(0) == num_tokens, "slots must have shape [", num_tokens, "], got ", slots.sizes());
  TORCH_CHECK(cache.size(2) == num_heads_k, "cache must have the num_heads_k of latent (", num_heads_k,
              ") in its dimension 2, got ", cache.size(2));

  const at::ScalarType cache_type = cache.scalar_type();
  // Each branch below either sets both variables or throws, so neither is read unset.
  CacheLayout layout;
  int64_t row;
  // The cache's type is matched against latent's, not against a fixed 16-bit type: a float16 cache
  // with bfloat16 latent falls through to the last branch and is refused.
  if (cache_type == type) {
    layout = CacheLayout::kSixteenBit, row = kLatentChannels + kRopeChannels;
  } else if (cache_type == at::kFloat8_e4m3fn) {
    layout = CacheLayout::kE4m3TensorScale, row = kLatentChannels + kRopeChannels;
  } else if (cache_type == at::kByte) {
    // launch has only a bfloat16 instance for this layout and does not look at the type again, so
    // float16 inputs must stop here. The row is 512 one-byte latent channels + 4 scales x 4 bytes
    // + 64 rope channels x 2 bytes = 656.
    TORCH_CHECK(type == at::kBFloat16, "a uint8 cache of 656-byte tokens takes bfloat16 latent and rope, got ", type);
    layout = CacheLayout::kE4m3GroupScales, row = 656;
  } else {
    TORCH_CHECK(false, "cache must have the dtype of latent (", type,
                "), float8_e4m3fn or uint8 (656-byte tokens), got ", cache_type);
  }
  TORCH_CHECK(cache.size(3) == row, "a ", cache_type, " cache must have ", row, " ",
              layout == CacheLayout::kE4m3GroupScales ? "bytes per token" : "channels", " in its dimension 3, got ",
              cache.size(3));

  // Only the scale's type, count and device are checked here. Its value stays on the device, where
  // the kernel checks that it is positive and finite, so the host need not wait for it.
  if (layout == CacheLayout::kE4m3TensorScale) {
    TORCH_CHECK(k_scale.has_value(), "a float8_e4m3fn cache needs k_scale, its float32 scale");
    TORCH_CHECK(k_scale->scalar_type() == at::kFloat && k_scale->numel() == 1,
                "k_scale must be one float32 element, got ", k_scale->numel(), " of ", k_scale->scalar_type());
    TORCH_CHECK(k_scale->device() == device, "k_scale must be on the device of cache (", device, "), got ",
                k_scale->device());
  } else {
    TORCH_CHECK(!k_scale.has_value(), "k_scale scales float8_e4m3fn caches only, got a ", cache_type, " cache");
  }
  TORCH_CHECK(!power_of_two_scales || layout == CacheLayout::kE4m3GroupScales,
              "power_of_two_scales chooses the scales of 656-byte tokens (a uint8 cache) only, got a ", cache_type,
              " cache");

  check_rows(latent, "latent");
  check_rows(rope, "rope");
  check_rows(cache, "cache");
  // The kernel indexes slots by token number alone, without a stride.
  TORCH_CHECK(slots.is_contiguous(), "slots must be contiguous");
  TORCH_CHECK(at::has_internal_overlap(cache) != at::MemOverlap::Yes,
              "cache must not hold one token row twice (a stride of 0)");
  // An absent k_scale enters the list as a null pointer, so that one loop serves every input.
  for (const auto& [t, name] : {std::pair{&latent, "latent"}, std::pair{&rope, "rope"}, std::pair{&slots, "slots"},
                                std::pair{k_scale.has_value() ? &*k_scale : nullptr, "k_scale"}}) {
    if (t == nullptr) continue;
    const at::MemOverlapStatus overlap = at::get_overlap_status(cache, *t);
    TORCH_CHECK(overlap != at::MemOverlapStatus::Full && overlap != at::MemOverlapStatus::Partial,
                "cache must not overlap ", name);
  }
  // The bound also lets launch_record narrow both factors to int without changing them: when
  // neither is zero, each is at most the product. When one is zero, write_cache returns before the
  // record is built.
  TORCH_CHECK(num_tokens * num_heads_k <= std::numeric_limits<int>::max(), "write_cache writes at most ",
              std::numeric_limits<int>::max(), " token rows (num_tokens x num_heads_k), got ",
              num_tokens * num_heads_k);
  return layout;
}

// Expects arguments that check_arguments has passed. Latent and rope strides stay in elements
// because the kernel adds them to typed pointers; cache strides become bytes because it offsets a
// char pointer. A contiguous bfloat16 cache with 2 heads and 64-token pages gets a head stride of
// 576 x 2 = 1152 bytes, a row stride of 2304 and a page stride of 147456.
vorel::Cache_write_params launch_record(const at::Tensor& latent, const at::Tensor& rope, at::Tensor& cache,
                                        const at::Tensor& slots, const std::optional<at::Tensor>& k_scale,
                                        bool power_of_two_scales) {
  vorel::Cache_write_params params = {};
  params.latent_ptr = latent.data_ptr();
  params.rope_ptr = rope.data_ptr();
  params.cache_ptr = cache.data_ptr();
  params.slots_ptr = slots.data_ptr();
  // Null for the other two layouts, whose kernel instances never read it.
  params.k_scale_ptr = k_scale.has_value() ? k_scale->data_ptr<float>() : nullptr;
  params.latent_token_stride = latent.stride(0);
  params.latent_head_stride = latent.stride(1);
  params.rope_token_stride = rope.stride(0);
  params.rope_head_stride = rope.stride(1);
  const int64_t bytes = cache.element_size();
  params.cache_page_stride = cache.stride(0) * bytes;
  params.cache_row_stride = cache.stride(1) * bytes;
  params.cache_head_stride = cache.stride(2) * bytes;
  params.num_tokens = static_cast<int>(latent.size(0));
  params.num_heads_k = static_cast<int>(latent.size(1));
  params.page_block_size = static_cast<int>(cache.size(1));
  // The exclusive upper bound the kernel holds slots to. With 3 pages of 64 tokens it is 192, and
  // slot 130 is page 2, offset 2.
  params.num_slots = cache.size(0) * cache.size(1);
  params.slots_are_int64 = slots.scalar_type() == at::kLong;
  params.power_of_two_scales = power_of_two_scales;
  return params;
}

// Turns the run-time layout and type into one of five template instances. A new layout needs a
// case here as well as an instance of run_cache_write.
void launch(const vorel::Cache_write_params& params, CacheLayout layout, at::ScalarType type, cudaStream_t stream) {
  using bf16 = cutlass::bfloat16_t;
  using fp16 = cutlass::half_t;
  switch (layout) {
    case CacheLayout::kSixteenBit:
      return type == at::kBFloat16 ? vorel::run_cache_write<bf16, CacheLayout::kSixteenBit>(params, stream)
                                   : vorel::run_cache_write<fp16, CacheLayout::kSixteenBit>(params, stream);
    case CacheLayout::kE4m3TensorScale:
      return type == at::kBFloat16 ? vorel::run_cache_write<bf16, CacheLayout::kE4m3TensorScale>(params, stream)
                                   : vorel::run_cache_write<fp16, CacheLayout::kE4m3TensorScale>(params, stream);
    case CacheLayout::kE4m3GroupScales:
      return vorel::run_cache_write<bf16, CacheLayout::kE4m3GroupScales>(params, stream);
  }
}

}  // namespace

void write_cache(const at::Tensor& latent, const at::Tensor& rope, at::Tensor& cache, const at::Tensor& slots,
                 const std::optional<at::Tensor>& k_scale, bool power_of_two_scales) {
  const CacheLayout layout = check_arguments(latent, rope, cache, slots, k_scale, power_of_two_scales);
  // Placed after the checks, so that empty inputs with a wrong shape or dtype still raise an
  // error.
  if (latent.size(0) == 0 || latent.size(1) == 0) return;  // no token rows: nothing to launch
  // Must precede the launch, so that current_stream is called with the cache's device selected.
  vorel::platform::DeviceGuard device_guard{cache.device()};
  launch(launch_record(latent, rope, cache, slots, k_scale, power_of_two_scales), layout, latent.scalar_type(),
         vorel::platform::current_stream());
}
