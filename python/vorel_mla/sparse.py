"""Typed Python entry points of the sparse step: every query token attends to its own list of
cache tokens (the lists of an indexer in front of attention, typically 2048 per token).

"Device" is ``vorel_mla.device``, as in :mod:`vorel_mla.api`. Everything runs asynchronously on
the current stream; nothing is read back to the host, so a CUDA graph may capture both calls.
"""

from typing import Optional

import torch
from torch import Tensor

from vorel_mla import MODULE_NAME

_ops = getattr(torch.ops, MODULE_NAME)


def get_sparse_mla_metadata(indices: Tensor, num_heads: int,
                            topk_length: Optional[Tensor] = None) -> tuple[Tensor, Tensor]:
    """Plans a sparse step: each of the ``B * s_q`` query tokens of ``indices (B, s_q, k)`` is a
    work item of ``clamp(topk_length[b, s], 0, k)`` keys (``k`` without ``topk_length``), cut into
    pieces of nearly equal cost over the multiprocessors exactly as :func:`get_mla_metadata` cuts
    sequences. Only the shape, dtype and device of ``indices`` are read, and ``topk_length`` on
    the device: the plan serves every layer whose lists have the same lengths.

    Args:
        indices: int32 ``(B, s_q, k)`` on the device, ``k >= 1``.
        num_heads: the query heads ``H`` of the attention calls.
        topk_length: ``None`` or int32 ``(B, s_q)`` on the device.

    Returns:
        ``(tile_scheduler_metadata, num_splits)`` for :func:`sparse_mla_fwd_kvcache`.

    Raises:
        RuntimeError: for instance "indices must have dtype Int, got ...", "indices must have 3
            dimensions (batch_size, seqlen_q, topk), got ...", "topk_length must have shape
            (batch_size, seqlen_q) of indices, ...", "get_sparse_mla_metadata plans at most 4095
            query tokens, got ...".
    """
    plan, splits = _ops.get_sparse_mla_metadata(indices, topk_length, num_heads)
    return plan, splits


def sparse_mla_fwd_kvcache(q: Tensor, kcache: Tensor, indices: Tensor, block_table: Optional[Tensor],
                           softmax_scale: float, tile_scheduler_metadata: Tensor, num_splits: Tensor, *,
                           topk_length: Optional[Tensor] = None, attn_sink: Optional[Tensor] = None,
                           k_scale: Optional[Tensor] = None, out: Optional[Tensor] = None,
                           lse: Optional[Tensor] = None) -> tuple[Tensor, Tensor]:
    """Sparse latent attention: query token ``(b, s)`` attends to the cache tokens listed in
    ``indices[b, s]``, following a plan of :func:`get_sparse_mla_metadata`.

    Args:
        q: ``(B, s_q, H, 576)``, bfloat16 or float16, on the device, unit stride in the last
            dimension; ``H >= 1``.
        kcache: one latent head, ``(num_blocks, page_block_size, 1, 576)`` of q's type or
            ``torch.float8_e4m3fn`` (with ``k_scale``), or for a bfloat16 ``q`` ``torch.uint8``
            ``(num_blocks, page_block_size, 1, 656)`` tokens; the layouts, scales and page sizes
            (1 to 256) of :func:`mha_fwd_kvcache_mla`. Values are the first 512 channels.
        indices: int32 ``(B, s_q, k)`` on the device. With ``block_table`` an entry is a position
            in sequence ``b``, in the page ``block_table[b, position // page_block_size]``; without
            one it is a cache slot ``page * page_block_size + row``, so the prefill tokens of many
            sequences go in one call as ``(T, 1, H, 576)``. ``-1`` entries are skipped; other
            entries name a key each (duplicates count as often as they appear).
        block_table: ``None`` or int32 ``(B, max_num_blocks_per_seq)``, unit stride in the last
            dimension.
        softmax_scale: as for :func:`mha_fwd_kvcache_mla`.
        tile_scheduler_metadata, num_splits: the plan for these ``indices``, ``topk_length``
            and ``H``.
        topk_length: keyword-only like all below: ``None`` or int32 ``(B, s_q)``; entries of
            ``indices[b, s]`` from ``topk_length[b, s]`` on are ignored (a length is clamped to
            ``[0, k]``).
        attn_sink: ``None`` or float32 ``(H,)``: a virtual key per query head with score
            ``attn_sink[h]`` (natural-log units, after the softmax scale) and a zero value:
            ``out = sum_i e^{s_i} v_i / (sum_i e^{s_i} + e^{sink})`` and
            ``lse = log(sum_i e^{s_i} + e^{sink})``.
        k_scale: for a ``float8_e4m3fn`` cache only, as for :func:`mha_fwd_kvcache_mla`.
        out, lse: ``None`` or the caller's tensors for the results (contiguous, on q's device,
            overlapping no other argument).

    Returns:
        ``(out, lse)``: ``out (B, s_q, H, 512)`` in q's type, ``lse`` float32 ``(B, H, s_q)``.
        A token without a valid entry has output 0 and log-sum-exp +inf (with a sink: its
        score, ``log(e^{sink})``).

    Raises:
        RuntimeError: a failed argument check before any work is queued, for instance "sparse
            attention reads one latent key/value head (kcache dimension 2), got ...", "q and
            indices must have the same (batch_size, seqlen_q), ...", "attn_sink must have one
            score per query head (...), got ...", or those of :func:`mha_fwd_kvcache_mla` for
            the cache and the plan. An entry other than -1 outside the block-table row (or,
            without a table, outside the cache), or a table entry outside the cache, fails a
            device check ("a sparse index names no position of its block-table row (or no slot
            of the cache)", "a block-table entry names no page of the key cache").
    """
    args = (q, kcache, indices, block_table, softmax_scale, tile_scheduler_metadata, num_splits, topk_length,
            attn_sink, k_scale)
    if out is None and lse is None:
        result, log_sum_exp = _ops.sparse_mla_fwd_kvcache(*args)
        return result, log_sum_exp
    batch, positions, heads = q.shape[:3]
    if out is None:
        out = q.new_empty((batch, positions, heads, 512))
    if lse is None:
        lse = q.new_empty((batch, heads, positions), dtype=torch.float32)
    _ops.sparse_mla_fwd_kvcache_out(*args, out, lse)
    return out, lse
