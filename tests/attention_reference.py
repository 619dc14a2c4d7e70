"""Paged decode attention in plain PyTorch, written from the definition. In float64 it is the
yardstick of the kernels (tests and demo); in float32 it is the benchmark's CPU baseline."""
import torch


def paged_attention(q, kcache, block_table, seqlens_k, scale, causal, head_size_v=512, dtype=torch.float64):
    """Attention of q (B, Sq, H, D) over the first seqlens_k[b] tokens of each sequence's pages.

    kcache is (pages, page_size, Hk, D); values are its first head_size_v channels; query head h
    reads key/value head h // (H / Hk). With causal, query position p of Sq sees keys 0 .. Lk - Sq + p.
    Returns, all in dtype:
      out (B, Sq, H, head_size_v), 0 for a row that sees no key;
      lse (B, H, Sq), natural log of the sum of exp(scale * score), +inf for a row that sees no key;
      magnitude (B, Sq, H, head_size_v), the softmax-weighted mean of |v|, which bounds the error
      that rounding the probabilities puts into each output value.
    """
    batch, seqlen_q, heads, _ = q.shape
    page_size, heads_k = kcache.shape[1], kcache.shape[2]
    group = heads // heads_k
    out = torch.zeros(batch, seqlen_q, heads, head_size_v, dtype=dtype)
    magnitude = torch.zeros_like(out)
    lse = torch.full((batch, heads, seqlen_q), float("inf"), dtype=dtype)
    for b in range(batch):
        length = int(seqlens_k[b])
        pages = block_table[b, : (length + page_size - 1) // page_size].long().cpu()
        keys = kcache.cpu()[pages].to(dtype).reshape(-1, heads_k, kcache.shape[3])[:length]
        last_visible = length - seqlen_q + torch.arange(seqlen_q) if causal else torch.full((seqlen_q,), length - 1)
        visible = torch.arange(length)[None, :] <= last_visible[:, None]  # (Sq, Lk)
        for kv in range(heads_k):
            heads_of_kv = slice(kv * group, (kv + 1) * group)
            k, v = keys[:, kv], keys[:, kv, :head_size_v]
            scores = scale * torch.einsum("pgd,ld->pgl", q[b, :, heads_of_kv].cpu().to(dtype), k)
            scores = scores.masked_fill(~visible[:, None, :], float("-inf"))
            seen = visible.any(dim=1)  # rows with at least one key
            row_max = scores.amax(dim=2, keepdim=True) if length else scores.new_zeros(seqlen_q, group, 1)
            row_max = torch.where(seen[:, None, None], row_max, 0.0)
            weights = torch.exp(scores - row_max)
            total = weights.sum(dim=2, keepdim=True)
            p = torch.where(seen[:, None, None], weights / total, 0.0)
            out[b, :, heads_of_kv] = p @ v
            magnitude[b, :, heads_of_kv] = p @ v.abs()
            row_lse = torch.where(seen[:, None], (row_max + total.log()).squeeze(2), float("inf"))
            lse[b, heads_of_kv] = row_lse.T
    return out, lse, magnitude


# Unit roundoff of the probabilities' and the output's element type (round to nearest even).
ROUNDOFF = {torch.bfloat16: 2.0**-8, torch.float16: 2.0**-11}
# The log-sum-exp involves no rounding to the element type: float32 arithmetic only, whose
# relative errors stay far below this.
LSE_TOLERANCE = 2.0**-16


def output_error_bound(dtype, want_out, magnitude, largest_value, seqlens_k):
    """The largest error of each output value of the kernels, in float64, from the reference's
    out and magnitude, the largest |value| of the cache and the lengths.

    Rounding each probability to the element type moves an output value by at most u times the
    probability-weighted mean of |v| (the row sum keeps the unrounded values); rounding the output
    adds u of its size. float32 arithmetic (576-term scores, exp2, sums over a few thousand keys)
    stays within 2^-11 relative, and float16's subnormal probabilities (below 2^-14, spaced 2^-24)
    add at most 2^-25 max|v| per key, the row sum being at least 1. The kernels' exp2 flushes
    results below float32's smallest normal, 2^-126, to zero (ex2.approx.ftz, and the emulated
    device alike): a probability, or a rescale factor of earlier blocks, whose keys' probabilities
    then all lie below 2^-126 too. A dropped key leaves out less than 2^-126 |v| of the sum of
    weighted values and 2^-126 of the row sum (at least 1), which moves the output by up to
    |output| 2^-126 more: together at most 2^-125 max|v| per key (large scales).
    """
    u = ROUNDOFF[dtype]
    keys = seqlens_k.cpu().double()
    subnormal = 2.0**-25 * largest_value * keys if dtype == torch.float16 else torch.zeros_like(keys)
    flushed = 2.0**-125 * largest_value * keys
    return (u + 2.0**-11) * magnitude + u * want_out.abs() + (subnormal + flushed)[:, None, None, None]
