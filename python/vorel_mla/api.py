"""Typed Python entry points of the operators.

They call the operators' variants without mutation marks (``*_functional``), which run the same
host entries as ``get_mla_metadata`` and ``mha_fwd_kvcache_mla``. Those two declare every tensor
argument as written (``Tensor!``) although none is written; with a tensor-list result the
framework cannot functionalize such an operator, so ``torch.compile`` with any graph-lowering
backend (the default inductor, ``aot_eager``) refuses them. Through the variants a compiled
decode step passes the caller's tensors to the kernels as they are: no copy of the cache, the
query or the plan. With caller-owned results the attention entry calls
``mha_fwd_kvcache_mla_out``, whose schema marks exactly those two as written.

"Device" below is ``vorel_mla.device``: a CUDA device for the sm90 build, the CPU for the
emulated one. Everything runs asynchronously on the current stream; nothing is read back to the
host.
"""

from typing import Optional

import torch
from torch import Tensor

from vorel_mla import MODULE_NAME

_ops = getattr(torch.ops, MODULE_NAME)


def get_mla_metadata(seqlens_k: Tensor, num_heads_per_head_k: int, num_heads_k: int) -> tuple[Tensor, Tensor]:
    """Plans the decode attention of a batch.

    The key/value blocks of all sequences are cut into pieces of nearly equal cost, one per group
    of ``num_heads_k * ceil(num_heads_per_head_k / 64)`` multiprocessors of the current device.

    Args:
        seqlens_k: int32, contiguous, on the device; dimension 0 is the batch size, entry ``b``
            the number of cached keys of sequence ``b``.
        num_heads_per_head_k: query rows per key/value head of the attention calls that will
            use the plan: query positions x query heads per key/value head.
        num_heads_k: key/value heads.

    Returns:
        ``(tile_scheduler_metadata, num_splits)``, new int32 tensors on ``seqlens_k``'s device:
        the plan rows, shape ``(sm_count // (num_heads_k * ceil(num_heads_per_head_k / 64)), 8)``
        with ``sm_count`` the current device's multiprocessor count, and the exclusive prefix
        sum of each sequence's splits, shape ``(batch_size + 1,)``. They are filled on the
        current stream. One plan serves every layer of a decode step: every call of
        :func:`mha_fwd_kvcache_mla` with the same lengths and head layout.

    Raises:
        RuntimeError: ``seqlens_k`` not on the device ("seqlens_k must be on CUDA"), not
            contiguous or not int32 (the framework's "Expected seqlens_k.is_contiguous() ..."
            and "Expected seqlens_k.dtype() == torch::kInt32 ..."), without a dimension 0;
            a batch of 4096 sequences or more ("get_mla_metadata plans at most 4095
            sequences, ..."); ``num_heads_k`` or ``num_heads_per_head_k`` below 1; more
            key/value head x query tile pairs than multiprocessors, which leaves the plan no
            rows. Every check runs before any work is queued. A negative length fails a device
            check ("a length in seqlens_k is negative"), as in :func:`mha_fwd_kvcache_mla`.
    """
    plan, splits = _ops.get_mla_metadata_functional(seqlens_k, num_heads_per_head_k, num_heads_k)
    return plan, splits


def mha_fwd_kvcache_mla(q: Tensor, kcache: Tensor, vcache: Optional[Tensor], head_size_v: int, seqlens_k: Tensor,
                        block_table: Tensor, softmax_scale: float, is_causal: bool,
                        tile_scheduler_metadata: Tensor, num_splits: Tensor, *, out: Optional[Tensor] = None,
                        lse: Optional[Tensor] = None, k_scale: Optional[Tensor] = None) -> tuple[Tensor, Tensor]:
    """Decode attention of a batch over its paged key/value cache, following a plan of
    :func:`get_mla_metadata`.

    Every query row attends to the first ``seqlens_k[b]`` cached tokens of its sequence ``b``;
    values are the first ``head_size_v`` channels of the keys. The query heads served by one
    key/value head are folded into one block of rows internally; the results come back in the
    caller's head order. No argument is written but ``out`` and ``lse`` when given.

    Args:
        q: ``(batch_size, seqlen_q, num_heads, 576)``, bfloat16 or float16, on the device, unit
            stride in the last dimension. ``num_heads`` must be a multiple of ``num_heads_k``;
            query head ``h`` reads key/value head ``h // (num_heads // num_heads_k)``.
        kcache: ``(num_blocks, page_block_size, num_heads_k, 576)``, q's element type or
            ``torch.float8_e4m3fn`` (then with ``k_scale``); or, for a bfloat16 ``q``,
            ``torch.uint8`` ``(num_blocks, page_block_size, num_heads_k, 656)`` tokens of 512
            e4m3 latent channels, four float32 scales (one per 128 channels) and 64 bfloat16
            rope channels, whose keys are the latent channels each rounded to bfloat16 from the
            float32 product with its scale, then the rope channels, and whose values are the
            first 512 of those (``vcache`` None). On the device, unit stride in the
            last dimension (an 8-bit cache: data and strides at multiples of 16 bytes): ``num_blocks`` pages of
            ``page_block_size`` tokens, which is 1, 2, 4, 8, 16, 32, 64, 128 or 256. (The
            kernel reads keys in blocks of 64 tokens: with pages of 64 it looks up one page per
            block, with other sizes one per key.)
        vcache: ``None`` (the key cache holds the values; always for a uint8 cache), or
            ``kcache[..., :head_size_v]``: a
            view ``(num_blocks, page_block_size, num_heads_k, head_size_v)`` whose data starts
            at kcache's.
        head_size_v: value head size, 512.
        seqlens_k: int32, contiguous, ``(batch_size,)``, on the device: cached tokens per
            sequence, at most ``max_num_blocks_per_seq * page_block_size``.
        block_table: int32 ``(batch_size, max_num_blocks_per_seq)``, on the device, unit stride
            in the last dimension; entry ``[b, i]`` is the page (an index into ``kcache``'s
            dimension 0) holding tokens ``page_block_size * i`` to
            ``page_block_size * (i + 1) - 1`` of sequence ``b``. Only the entries of the
            ``ceil(seqlens_k[b] / page_block_size)`` pages a sequence holds are read; sequences
            may share pages.
        softmax_scale: factor of the scores before the softmax, a positive finite number that
            stays positive and finite in float32 (and times log2 e). For a latent-attention
            model whose queries were multiplied by the key projection (weight absorption), it
            is the model's own scale, not ``1 / sqrt(576)``: 1 / sqrt of the query-key head size
            before absorption (the non-positional plus the rotary channels, e.g. ``128 + 64``),
            times the model's attention-scaling factor where it uses one.
        is_causal: mask among the query positions of the call: position ``s`` sees keys ``0``
            to ``seqlens_k[b] - seqlen_q + s``. Ignored when ``seqlen_q`` is 1.
        tile_scheduler_metadata, num_splits: the plan of :func:`get_mla_metadata` for these
            ``seqlens_k`` and ``num_heads_per_head_k = seqlen_q * num_heads // num_heads_k``
            on the same device. The kernels check the plan against the lengths as they read it
            (see below).
        k_scale: keyword-only, as are ``out`` and ``lse``; for a ``float8_e4m3fn`` cache only,
            and needed there: one float32 element on q's device, read by the kernels (never on
            the host, so a CUDA graph may capture the call); the cached keys and values are
            ``k_scale`` times the stored ones. The kernels widen the stored values exactly to q's
            type and fold the scale into the scores' factor (``softmax_scale * k_scale``) and the
            outputs' (``k_scale / row sum``), in float32: with a power-of-two scale the results
            are the bits of a call on ``kcache.to(q.dtype)`` with ``softmax_scale * k_scale``, its
            ``out`` times ``k_scale``. Any finite scale is served, zero and negative ones too
            (zero, as quantising an all-zero cache gives: zero keys and values, so every visible
            key has the same weight); a NaN or infinite one, or one whose product with
            ``softmax_scale`` overflows float32, fails a device check (below).
        out, lse: ``None``, or the caller's tensors for the results, of their shapes and
            element types (below), contiguous, on q's device and overlapping no other argument
            (the bytes from a tensor's lowest to its highest element, so tensors whose elements
            interleave count as overlapping): for instance static buffers of a CUDA graph. Given
            ones are written and returned; a missing one is new. The results are the same bits as
            those of a call without them.

    Returns:
        ``(out, lse)``, new tensors on q's device (or the given ones): ``out`` of shape
        ``(batch_size, seqlen_q, num_heads, head_size_v)`` in q's element type, and
        ``lse`` float32 ``(batch_size, num_heads, seqlen_q)``, the natural-log
        log-sum-exp of each row's scaled scores; a row that sees no key has output 0 and
        log-sum-exp +inf.

    A ``seqlen_q`` of 0 or ``num_heads`` of 0 gives empty results of these shapes; no kernel
    is launched.

    Raises:
        RuntimeError: a failed argument check, with the entry's message naming the argument,
            before any work is queued: for instance "query and key must have the same dtype, or
            a bfloat16 or float16 query a float8_e4m3fn key cache, or a bfloat16 query a uint8
            key cache of 656-byte tokens", "q must be on CUDA"
            (for every tensor), "kcache must have four dimensions (...)"
            (for every tensor of a fixed number of dimensions), "Input tensor must have
            contiguous last dimension", "block_table must have dtype torch.int32",
            "head_size_v must be 512, got ...", "softmax_scale must be a positive finite
            number (also in float32), got ...", "batch size must be postive", "Number of heads
            in key/value must divide number of heads in query", "kcache must have shape
            (num_blocks, page_block_size, num_heads_k, head_size_k)", "vcache must be
            kcache[..., :head_size_v] (a view of the key cache's first channels) or None",
            "kcache must have pages of 1, 2, 4, 8, 16, 32, 64, 128 or 256 tokens (its dimension
            1), got ...", "seqlens_k must have shape (batch_size)", "tile_scheduler_metadata
            must have between 1 and 160 rows, got ...", "num_splits must have shape
            (batch_size + 1)", "Unsupported tensor dtype for query", "a float8_e4m3fn key cache
            needs k_scale, its float32 scale", "k_scale must be one float32 element, got
            ...", "k_scale must be on the device of q (...), got ...", "k_scale scales
            float8_e4m3fn key caches only, got a ... cache"; the framework's "Expected
            head_size == 576 ..." for another head size and "Expected is_sm90 ..." on a device
            other than compute capability 9.0; for a given ``out`` (and alike for ``lse``):
            "out must be on the device of q (...), got ...", "out must
            have dtype BFloat16, got ...", "out must have shape [...], got [...]", "out must be
            contiguous", "out must start at a 16-byte boundary", "out must not overlap q" (or
            another argument).

    What lives in device memory (the lengths, the block table, the plan, ``k_scale``) is checked
    by the kernels as they read it, as the framework's own index kernels do: a block-table entry
    outside the key cache for a token a sequence holds, a negative length, a sequence longer than
    its block-table row covers (``max_num_blocks_per_seq * page_block_size`` tokens), a plan made
    for other lengths, or a ``k_scale`` that is not finite (or whose product with
    ``softmax_scale`` overflows float32) fails a device check, which says what is inconsistent
    ("a block-table entry names no page of the key cache", "a length in seqlens_k is negative",
    "a plan row holds key blocks past its sequence's end (a plan for other lengths?)", "k_scale
    is NaN or infinite, ...", ...) and ends the kernel; no memory outside the given tensors is
    read. As with every device fault, the CUDA context is then unusable: on a GPU the error is
    raised as a RuntimeError ("CUDA error: unspecified launch failure") by the next synchronising
    call, and the process must start again to use the GPU; there the attention kernel's checks
    print nothing (a print is a function call, which would serialise the kernel's matrix
    products), the combine kernel's print their message. On the emulated device this call raises the error, with
    the check's message.
    """
    if out is None and lse is None and k_scale is None:
        out, lse = _ops.mha_fwd_kvcache_mla_functional(q, kcache, vcache, head_size_v, seqlens_k, block_table,
                                                       softmax_scale, is_causal, tile_scheduler_metadata, num_splits)
        return out, lse
    if out is None or lse is None:
        new_out, new_lse = _new_results(q)
        out, lse = (new_out if out is None else out), (new_lse if lse is None else lse)
    if k_scale is None:
        _ops.mha_fwd_kvcache_mla_out(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale,
                                     is_causal, tile_scheduler_metadata, num_splits, out, lse)
    else:
        _ops.mha_fwd_kvcache_mla_scaled_out(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale,
                                            is_causal, tile_scheduler_metadata, num_splits, k_scale, out, lse)
    return out, lse


# The one value head size the entry takes. New results get it whatever head_size_v says, so that
# another value reaches the entry's check (and its message) instead of failing the allocation.
_HEAD_SIZE_V = 512


def _new_results(q: Tensor) -> tuple[Tensor, Tensor]:
    """New tensors for the results of an attention call on q; for a q of another rank, which the
    entry refuses before it looks at the results, empty ones."""
    batch_size, seqlen_q, num_heads = q.shape[:3] if q.dim() == 4 else (0, 0, 0)
    return (q.new_empty((batch_size, seqlen_q, num_heads, _HEAD_SIZE_V)),
            q.new_empty((batch_size, num_heads, seqlen_q), dtype=torch.float32))


def write_cache(latent: Tensor, rope: Tensor, cache: Tensor, slots: Tensor, *, k_scale: Optional[Tensor] = None,
                power_of_two_scales: bool = False) -> None:
    """Writes ``T`` new tokens into a paged key/value cache, in place, in the layout the cache's
    type stands for: one kernel on the current stream, nothing read on the host (a CUDA graph
    may capture it). The cache is what :func:`mha_fwd_kvcache_mla` reads.

    Args:
        latent: ``(T, num_heads_k, 512)``, bfloat16 or float16, on the cache's device: the latent
            (value) channels of each new token.
        rope: ``(T, num_heads_k, 64)``, latent's type, on the cache's device: the rotary channels.
        cache: ``(num_blocks, page_block_size, num_heads_k, row)``, on the device, written in
            place; its type says how a token is stored:

            * latent's type, row 576: the latent then the rope channels, as given;
            * ``torch.float8_e4m3fn``, row 576 (with ``k_scale``): each channel ``x`` as
              ``e4m3(x / k_scale)``;
            * ``torch.uint8``, row 656, bfloat16 inputs: bytes ``[0, 512)`` the latent channels
              as ``e4m3(x / scale_g)``, ``[512, 528)`` the four float32 scales ``scale_g`` of
              channels ``128g .. 128g+127`` (little-endian), ``[528, 656)`` the rope channels in
              bfloat16. ``scale_g = max(amax_g / 448, 2^-126)`` with ``amax_g`` the group's
              largest magnitude, or with ``power_of_two_scales`` the smallest ``2^k`` with
              ``k >= -126`` and ``amax_g <= 448 * 2^k``.

            ``x / s`` is the float32 quotient, rounded to nearest even; ``e4m3`` rounds it to
            nearest even and saturates at +-448. Token rows must start at 16-byte boundaries
            (data and strides of the first three dimensions at multiples of 16 bytes, unit
            stride in the last); the cache must overlap no other argument.
        slots: ``(T,)`` int32 or int64, contiguous, on the device: token ``t`` goes to row
            ``slots[t] % page_block_size`` of page ``slots[t] // page_block_size``; ``-1`` skips
            the token (a padding row). Slots must be distinct: of two tokens written to one slot,
            which lands is not defined.
        k_scale: for a ``float8_e4m3fn`` cache only, and needed there: one float32 element on
            the device, positive and finite.
        power_of_two_scales: for a ``uint8`` cache only: scales that are powers of two, with
            which dequantisation (the bfloat16 rounding of ``e4m3 * scale``) is exact.

    ``T = 0`` or ``num_heads_k = 0`` writes nothing and launches nothing.

    Raises:
        RuntimeError: a failed argument check, naming the argument, before any work is queued:
            for instance "cache must be on CUDA", "latent must be on the device of cache (...),
            got ...", "latent must have three dimensions (num_tokens, num_heads_k, 512), got
            ...", "latent must be bfloat16 or float16, got ...", "slots must be int32 or int64,
            got ...", "rope must have shape [...], got [...]", "cache must have the dtype of
            latent (...), float8_e4m3fn or uint8 (656-byte tokens), got ...", "a uint8 cache
            of 656-byte tokens takes bfloat16 latent and rope, got Half", "a float8_e4m3fn
            cache needs k_scale, its float32 scale", "power_of_two_scales chooses the scales of
            656-byte tokens (a uint8 cache) only, got ...", "cache must start at a 16-byte
            boundary and have strides of multiples of 16 bytes", "cache must not overlap
            latent".

    A slot outside the cache (below -1, or from ``num_blocks * page_block_size`` on) or a
    ``k_scale`` that is not a positive finite number fails a device check ("a slot names no
    token of the cache ...", "k_scale is not a positive finite number") that ends the kernel
    before it writes that token; as with every device fault the CUDA context is then unusable,
    and the error is raised by the next synchronising call (on the emulated device by this call).
    """
    _ops.write_cache(latent, rope, cache, slots, k_scale, power_of_two_scales)
