// What the attention entries check alike (entry_checks.h).
#include "vorel_mla/entry_checks.h"

#include <c10/util/Exception.h>

#include <cmath>
#include <cstdint>

#include "vorel_mla/platform/torch_device.h"
#include "vorel_mla/vorel_fwd_mla_metadata.h"

namespace vorel {

namespace {

// The bytes from a tensor's lowest element to past its highest, whatever its strides; empty
// without elements.
struct ByteSpan {
  uintptr_t begin = 0, end = 0;
};

ByteSpan byte_span(const at::Tensor& t) {
  if (t.numel() == 0) return {};
  int64_t lowest = 0, highest = 0;  // element offsets from the first element
  for (int64_t d = 0; d < t.dim(); ++d) (t.stride(d) < 0 ? lowest : highest) += (t.size(d) - 1) * t.stride(d);
  const auto first = reinterpret_cast<uintptr_t>(t.data_ptr());
  const int64_t size = t.element_size();
  return {first + lowest * size, first + (highest + 1) * size};
}

// Conservative where strides interleave two tensors without a shared byte: the framework's own
// test answers "too hard to tell" for any tensor that is not dense, which says nothing.
bool spans_intersect(const at::Tensor& a, const at::Tensor& b) {
  if (a.device() != b.device()) return false;
  const ByteSpan x = byte_span(a), y = byte_span(b);
  return x.begin < x.end && y.begin < y.end && x.begin < y.end && y.begin < x.end;
}

}  // namespace

CacheKind check_cache_kind(const at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& k_scale) {
  // An 8-bit cache is read as exact 16-bit values times its one scale, which the kernels read
  // from the device: nothing of it is read on the host.
  const bool e4m3_cache = kcache.scalar_type() == at::kFloat8_e4m3fn;
  // A uint8 cache holds 656-byte tokens: 512 e4m3 latent channels, their four float32 scales and
  // the 64 bfloat16 rope channels. Its values are the dequantised latent channels.
  const bool token_cache = kcache.scalar_type() == at::kByte;
  TORCH_CHECK(q.dtype() == kcache.dtype() ||
                  (e4m3_cache && (q.scalar_type() == at::kBFloat16 || q.scalar_type() == at::kHalf)) ||
                  (token_cache && q.scalar_type() == at::kBFloat16),
              "query and key must have the same dtype, or a bfloat16 or float16 query a float8_e4m3fn key cache, or a "
              "bfloat16 query a uint8 key cache of 656-byte tokens");
  if (e4m3_cache) {
    TORCH_CHECK(k_scale.has_value(), "a float8_e4m3fn key cache needs k_scale, its float32 scale");
    TORCH_CHECK(k_scale->scalar_type() == at::kFloat && k_scale->numel() == 1,
                "k_scale must be one float32 element, got ", k_scale->numel(), " of ", k_scale->scalar_type());
    TORCH_CHECK(k_scale->device() == q.device(), "k_scale must be on the device of q (", q.device(), "), got ",
                k_scale->device());
  } else {
    TORCH_CHECK(!k_scale.has_value(), "k_scale scales float8_e4m3fn key caches only, got a ", kcache.scalar_type(),
                " cache");
  }
  return e4m3_cache ? CacheKind::e4m3 : token_cache ? CacheKind::tokens : CacheKind::same_type;
}

void check_cache_alignment(const at::Tensor& kcache) {
  TORCH_CHECK(reinterpret_cast<uintptr_t>(kcache.data_ptr()) % 16 == 0 && kcache.stride(0) % 16 == 0 &&
                  kcache.stride(1) % 16 == 0 && kcache.stride(2) % 16 == 0,
              "an 8-bit kcache must start at a 16-byte boundary and have strides of multiples of 16");
}

int page_size_log2(const at::Tensor& kcache) {
  // A key block of the kernel spans whole pages or lies in one.
  const int64_t page_block_size = kcache.size(1);
  int log2_size = 0;
  while (log2_size < 8 && page_block_size > 1 << log2_size) ++log2_size;
  TORCH_CHECK(page_block_size == 1 << log2_size,
              "kcache must have pages of 1, 2, 4, 8, 16, 32, 64, 128 or 256 tokens (its dimension 1), got ",
              page_block_size);
  return log2_size;
}

std::pair<float, float> check_softmax_scale(double softmax_scale) {
  const float scale = static_cast<float>(softmax_scale),
              scale_log2 = static_cast<float>(softmax_scale * 1.4426950408889634);
  TORCH_CHECK(std::isfinite(scale) && scale > 0.f && std::isfinite(scale_log2) && scale_log2 > 0.f,
              "softmax_scale must be a positive finite number (also in float32), got ", softmax_scale);
  return {scale, scale_log2};
}

void set_plan(Vorel_fwd_mla_params& params, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  TORCH_CHECK(tile_scheduler_metadata.dtype() == at::kInt, "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.dim() == 2,
              "tile_scheduler_metadata must have two dimensions (num_sm_groups, TileSchedulerMetaDataSize), got ",
              tile_scheduler_metadata.dim());
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  TORCH_CHECK(vorel::platform::is_device_tensor(tile_scheduler_metadata), "tile_scheduler_metadata must be on CUDA");
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_sm_groups = static_cast<int>(tile_scheduler_metadata.size(0));
  // One combine instance serves up to 160 splits per sequence, and a sequence has at most as many
  // splits as the plan has rows.
  TORCH_CHECK(params.num_sm_groups >= 1 && params.num_sm_groups <= 160,
              "tile_scheduler_metadata must have between 1 and 160 rows, got ", params.num_sm_groups);

  TORCH_CHECK(num_splits.dtype() == at::kInt, "num_splits must have dtype int32");
  TORCH_CHECK(vorel::platform::is_device_tensor(num_splits), "num_splits must be on CUDA");
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
  TORCH_CHECK(num_splits.sizes() == at::IntArrayRef({params.batch_size + 1}),
              "num_splits must have shape (batch_size + 1)");
  params.num_splits_ptr = num_splits.data_ptr<int>();
}

void check_given_result(const at::Tensor& result, const char* name, at::IntArrayRef shape, at::ScalarType dtype,
                        const at::Tensor& q, const NamedTensors& others) {
  TORCH_CHECK(result.device() == q.device(), name, " must be on the device of q (", q.device(), "), got ",
              result.device());
  TORCH_CHECK(result.scalar_type() == dtype, name, " must have dtype ", dtype, ", got ", result.scalar_type());
  TORCH_CHECK(result.sizes() == shape, name, " must have shape ", shape, ", got ", result.sizes());
  TORCH_CHECK(result.is_contiguous(), name, " must be contiguous");
  // The kernels store the output 16 bytes at a time.
  TORCH_CHECK(reinterpret_cast<uintptr_t>(result.data_ptr()) % 16 == 0, name, " must start at a 16-byte boundary");
  for (const auto& [other, other_name] : others)
    TORCH_CHECK(!spans_intersect(result, *other), name, " must not overlap ", other_name);
}

}  // namespace vorel
