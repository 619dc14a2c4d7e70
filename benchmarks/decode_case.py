"""One decode step of the operators: its inputs on the loaded build's device, with every
sequence's pages scattered over the cache, the two operator calls, their cost in bytes and
floating-point operations, and wall-clock timing."""
import dataclasses
import time
from typing import Optional

import torch

import vorel_mla

HEAD_SIZE, HEAD_SIZE_V = 576, 512


@dataclasses.dataclass
class DecodeCase:
    lengths: list
    q: torch.Tensor  # (batch, seqlen_q, heads, 576)
    kcache: torch.Tensor  # (pages, page size, kv_heads, 576); values are its first 512 columns
    # (or uint8 656-byte tokens, whose values are the dequantised latent channels)
    block_table: torch.Tensor  # (batch, most pages of a sequence), int32
    seqlens: torch.Tensor  # (batch,), int32
    # A latent-attention model's own scale: 1 / sqrt of its query-key head size before the key
    # projection was absorbed into the queries (128 + 64 channels), not 1 / sqrt(576).
    softmax_scale: float = (128 + 64) ** -0.5
    is_causal: bool = False
    k_scale: Optional[torch.Tensor] = None  # one float32 on the device, for an e4m3 cache

    @property
    def folded_rows(self):
        """Query rows per key/value head: query positions times query heads per key/value head."""
        return self.q.shape[1] * self.q.shape[2] // self.kcache.shape[2]

    def plan(self):
        return vorel_mla.get_mla_metadata(self.seqlens, self.folded_rows, self.kcache.shape[2])

    def attend(self, plan):
        vcache = None if self.kcache.dtype == torch.uint8 else self.kcache[..., :HEAD_SIZE_V]
        return vorel_mla.mha_fwd_kvcache_mla(
            self.q, self.kcache, vcache, HEAD_SIZE_V, self.seqlens, self.block_table,
            self.softmax_scale, self.is_causal, *plan, k_scale=self.k_scale)

    def bytes_moved(self):
        _, seqlen_q, heads, _ = self.q.shape
        return bytes_moved(self.lengths, heads, seqlen_q, self.kcache.shape[1], self.kcache.shape[2],
                           self.kcache.shape[3] * self.kcache.element_size(), self.q.element_size())

    def split_sequences(self, plan):
        """Sequences the plan splits (read back to the host: for reports, not inside a step)."""
        return int((plan[0][:, 5] >= 0).sum())

    def combine_blocks(self, plan):
        """Blocks of the combine step: the query rows of each combine slot, min(batch, plan rows - 1)."""
        rows_per_sequence = self.q.shape[1] * self.q.shape[2]
        return min(len(self.lengths), plan[0].shape[0] - 1) * rows_per_sequence

    def flops(self):
        return flops(self.lengths, self.q.shape[2], self.q.shape[1], self.is_causal)


def bytes_moved(lengths, heads, seqlen_q, page_size, kv_heads, token_bytes, element_bytes):
    """Cache pages holding the keys (token_bytes per token and key/value head), the query read, the
    output and log-sum-exp written."""
    pages = sum(-(-n // page_size) for n in lengths)
    page_bytes = page_size * kv_heads * token_bytes
    rows = len(lengths) * seqlen_q * heads
    return pages * page_bytes + rows * HEAD_SIZE * element_bytes + rows * (HEAD_SIZE_V * element_bytes + 4)


def flops(lengths, heads, seqlen_q, is_causal):
    """Two multiply-adds per query row, visible key and column of Q·Kᵀ and P·V."""
    causal = is_causal and seqlen_q > 1
    visible = sum(min(n, max(0, n - seqlen_q + s + 1)) if causal else n for n in lengths for s in range(seqlen_q))
    return 2 * heads * visible * (HEAD_SIZE + HEAD_SIZE_V)


def make_case(lengths, heads=128, kv_heads=1, seqlen_q=1, dtype=torch.bfloat16, seed=0, is_causal=False,
              page_size=64, e4m3_cache=False, token_cache=False):
    """Random queries and cache (of q's type, e4m3 with a scale of 1 / 16, or 656-byte tokens: e4m3
    latent channels with scales of 1 / 16 and bfloat16 rope channels); the block table is a random
    permutation of the cache's pages."""
    generator = torch.Generator().manual_seed(seed)
    table_width = max(1, max(-(-n // page_size) for n in lengths))
    pages = len(lengths) * table_width
    block_table = torch.randperm(pages, generator=generator).to(torch.int32).view(len(lengths), table_width)
    q = torch.randn(len(lengths), seqlen_q, heads, HEAD_SIZE, generator=generator).to(dtype)
    kcache = torch.randn(pages, page_size, kv_heads, HEAD_SIZE, generator=generator)
    device = vorel_mla.device
    k_scale = torch.tensor([1 / 16], device=device) if e4m3_cache else None
    if token_cache:
        scales = torch.full((*kcache.shape[:3], 4), 1 / 16)
        kcache = torch.cat([(kcache[..., :512] * 16).to(torch.float8_e4m3fn).view(torch.uint8),
                            scales.view(torch.uint8), kcache[..., 512:].to(torch.bfloat16).view(torch.uint8)], dim=-1)
    else:
        kcache = (kcache * 16).to(torch.float8_e4m3fn) if e4m3_cache else kcache.to(dtype)
    return DecodeCase(list(lengths), q.to(device), kcache.to(device), block_table.to(device),
                      torch.tensor(lengths, dtype=torch.int32, device=device), is_causal=is_causal, k_scale=k_scale)


def timed(step, repeats):
    """Seconds per call of step over repeats calls, after one untimed call (which pays for the
    first use of memory, of the emulated device's worker threads and of the GPU's modules); also
    returns the last result."""
    synchronize = torch.cuda.synchronize if vorel_mla.device.type == "cuda" else (lambda: None)
    step()
    synchronize()
    start = time.perf_counter()
    for _ in range(repeats):
        result = step()
    synchronize()
    return (time.perf_counter() - start) / repeats, result


def graph_replayed(step, repeats):
    """Seconds per replay of a CUDA graph of step (GPU only), over repeats replays, after the
    warm-up calls the capture needs on a side stream."""
    side = torch.cuda.Stream()
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        for _ in range(3):
            step()
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        step()
    graph.replay()
    torch.cuda.synchronize()
    start = time.perf_counter()
    for _ in range(repeats):
        graph.replay()
    torch.cuda.synchronize()
    return (time.perf_counter() - start) / repeats


def fastest(steps, repeats):
    """Seconds of the fastest of repeats calls of each step, after one untimed call: on a shared
    CPU, what the code costs rather than what the neighbours cost. The steps take turns, so that a
    busy spell of the neighbours slows one call of each rather than every call of one."""
    for step in steps:
        step()
    best = [float("inf")] * len(steps)
    for _ in range(repeats):
        for i, step in enumerate(steps):
            start = time.perf_counter()
            step()
            best[i] = min(best[i], time.perf_counter() - start)
    return best
