"""Shape-only implementations of the operators, for tracing (``torch.compile``, fake and meta
tensors): they give the results' shapes, element types and devices without running a kernel.

Every operator has one, its variants included; importing the package registers them. A plan's
row count depends on the multiprocessor count of the caller's current device, which is read on
the host, as the operator does. The dispatcher also sends here a call of which only some tensors
are on the meta device: the attention implementations refuse it as the entry does.
"""

import ctypes

import torch

from vorel_mla import MODULE_NAME, build, device, library_path

# Query rows per tile of the attention kernel, and the int32 entries of a plan row.
_ROWS_PER_TILE = 64
_PLAN_ROW_SIZE = 8
# cudaDevAttrMultiProcessorCount of the CUDA runtime.
_MULTIPROCESSOR_COUNT_ATTRIBUTE = 16


def multiprocessor_count() -> int:
    """The multiprocessor count of the current device, as the operators read it."""
    if build == "sm90":
        return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    count = ctypes.c_int()
    runtime = ctypes.CDLL(str(library_path))  # the emulated device's runtime lives in the module
    status = runtime.cudaDeviceGetAttribute(ctypes.byref(count), _MULTIPROCESSOR_COUNT_ATTRIBUTE, 0)
    if status != 0:
        raise RuntimeError(f"the emulated device refused its multiprocessor count (error {status})")
    return count.value


def _plan(seqlens_k, num_heads_per_head_k, num_heads_k):
    query_tiles = (num_heads_per_head_k + _ROWS_PER_TILE - 1) // _ROWS_PER_TILE
    rows = multiprocessor_count() // num_heads_k // query_tiles
    return [seqlens_k.new_empty((rows, _PLAN_ROW_SIZE)), seqlens_k.new_empty((seqlens_k.shape[0] + 1,))]


def _check_one_device(q, kcache, vcache_, seqlens_k, block_table, tile_scheduler_metadata, num_splits, out=None,
                      softmax_lse=None, k_scale=None):
    """All tensors on one device (tracing), or the entry's device error for the first one it checks
    of those that are off the operators' device, or off q's."""
    tensors = [t for t in (q, kcache, vcache_, seqlens_k, block_table, tile_scheduler_metadata, num_splits, out,
                           softmax_lse, k_scale) if t is not None]
    if len({t.device for t in tensors}) == 1:
        return
    # The entry's order: k_scale against q, the inputs on the operators' device, the results
    # against q, then the plan.
    checks = [("k_scale", k_scale, True), ("q", q, False), ("kcache", kcache, False), ("vcache", vcache_, False),
              ("block_table", block_table, False), ("seqlens_k", seqlens_k, False), ("out", out, True),
              ("lse", softmax_lse, True), ("tile_scheduler_metadata", tile_scheduler_metadata, False),
              ("num_splits", num_splits, False)]
    for name, tensor, against_q in checks:
        if tensor is None:
            continue
        if against_q and tensor.device != q.device:
            raise RuntimeError(f"{name} must be on the device of q ({q.device}), got {tensor.device}")
        if not against_q and tensor.device.type != device.type:
            raise RuntimeError(f"{name} must be on CUDA")


def _attention(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
               tile_scheduler_metadata, num_splits):
    _check_one_device(q, kcache, vcache_, seqlens_k, block_table, tile_scheduler_metadata, num_splits)
    # Folded and unfolded as the entry does, so that the strides are the real results' too: the
    # unfolding is a view where the strides allow one (the log-sum-exp of several query positions
    # of one key/value head is not contiguous).
    batch_size, seqlen_q, num_heads, _ = q.shape
    num_heads_k = kcache.shape[2]
    group = num_heads // num_heads_k
    out = q.new_empty((batch_size, seqlen_q * group, num_heads_k, head_size_v))
    lse = q.new_empty((batch_size, num_heads_k, seqlen_q * group), dtype=torch.float32)
    return [out.view(batch_size, seqlen_q, group, num_heads_k, head_size_v).transpose(2, 3)
               .reshape(batch_size, seqlen_q, num_heads, head_size_v),
            lse.view(batch_size, num_heads_k, seqlen_q, group).transpose(2, 3).reshape(batch_size, num_heads, seqlen_q)]


def _attention_into(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                    tile_scheduler_metadata, num_splits, out, softmax_lse):
    _check_one_device(q, kcache, vcache_, seqlens_k, block_table, tile_scheduler_metadata, num_splits, out,
                      softmax_lse)
    return None  # the results are the caller's tensors


for _suffix in ("", "_functional"):
    torch.library.register_fake(f"{MODULE_NAME}::get_mla_metadata{_suffix}", _plan)
    torch.library.register_fake(f"{MODULE_NAME}::mha_fwd_kvcache_mla{_suffix}", _attention)
torch.library.register_fake(f"{MODULE_NAME}::mha_fwd_kvcache_mla_out", _attention_into)


def _scaled_attention_into(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                           tile_scheduler_metadata, num_splits, k_scale, out, softmax_lse):
    _check_one_device(q, kcache, vcache_, seqlens_k, block_table, tile_scheduler_metadata, num_splits, out,
                      softmax_lse, k_scale)
    return None  # the results are the caller's tensors


torch.library.register_fake(f"{MODULE_NAME}::mha_fwd_kvcache_mla_scaled_out", _scaled_attention_into)


def _write_cache(latent, rope, cache, slots, k_scale, power_of_two_scales):
    return None  # the cache is written in place


torch.library.register_fake(f"{MODULE_NAME}::write_cache", _write_cache)


def _sparse_plan(indices, topk_length, num_heads):
    rows = multiprocessor_count() // ((num_heads + _ROWS_PER_TILE - 1) // _ROWS_PER_TILE)
    tokens = indices.shape[0] * indices.shape[1]
    return [indices.new_empty((rows, _PLAN_ROW_SIZE)), indices.new_empty((tokens + 1,))]


def _sparse_attention(q, kcache, indices, block_table, softmax_scale, tile_scheduler_metadata, num_splits,
                      topk_length, attn_sink, k_scale):
    batch, positions, heads, _ = q.shape
    out = q.new_empty((batch, positions, heads, 512))
    lse = q.new_empty((batch, positions, heads), dtype=torch.float32).transpose(1, 2)
    return [out, lse]


def _sparse_attention_into(q, kcache, indices, block_table, softmax_scale, tile_scheduler_metadata, num_splits,
                           topk_length, attn_sink, k_scale, out, lse):
    return None  # the results are the caller's tensors


torch.library.register_fake(f"{MODULE_NAME}::get_sparse_mla_metadata", _sparse_plan)
torch.library.register_fake(f"{MODULE_NAME}::sparse_mla_fwd_kvcache", _sparse_attention)
torch.library.register_fake(f"{MODULE_NAME}::sparse_mla_fwd_kvcache_out", _sparse_attention_into)
