"""Sparse attention: every query token attends to its own list of cache tokens. Against the float64
reference (the listed tokens gathered, dense attention over them, the sink a zero-valued key) on
every cache type, both index modes and pages of 1, 64 and 256; bit for bit the dense step where the
lists are 0 .. L-1 in order; the refusals of the entry and the device checks of the kernel."""
import ctypes
import re

import pytest
import torch

import vorel_mla
from attention_reference import LSE_TOLERANCE, output_error_bound
from cache_layouts import dequantise_tokens, pack_tokens
from conftest import emulated_only, needs_device
from test_attention import SCALE, SM_COUNT

pytestmark = needs_device

bf16, fp16, E4M3 = torch.bfloat16, torch.float16, torch.float8_e4m3fn
K_SCALE = 0.37  # not a power of two: the scale's folding into the products is rounded


def make_cache(kind, dtype, pages, page_size, g):
    """A cache of one latent head, and the float64 values (pages * page_size, 576) its rows stand for."""
    wide = torch.randn(pages, page_size, 1, 576, generator=g).to(dtype)
    if kind == "16-bit":
        return wide, None, wide.double().reshape(-1, 576)
    if kind == "e4m3":
        cache = wide.to(E4M3)
        return cache, torch.tensor([K_SCALE]), cache.double().reshape(-1, 576) * K_SCALE
    tokens = pack_tokens(wide[..., :512], wide[..., 512:])
    return tokens, None, dequantise_tokens(tokens).double().reshape(-1, 576)


def random_lists(batch, positions, topk, rows, g):
    """Lists (B, s_q, k) of row numbers below `rows` in random order with duplicates and -1s, the
    lengths (some 0, some past k, one negative), and one token all of whose entries are -1."""
    indices = torch.randint(rows, (batch, positions, topk), generator=g, dtype=torch.int32)
    indices[..., 1::3] = indices[..., ::3][..., : indices[..., 1::3].shape[-1]]  # duplicates
    indices[torch.rand(indices.shape, generator=g) < 0.2] = -1
    indices[-1, -1] = -1
    lengths = torch.randint(topk // 2, topk + 3, (batch, positions), generator=g, dtype=torch.int32)
    lengths.view(-1)[0] = 0
    if lengths.numel() > 2:
        lengths.view(-1)[1] = -4
    return indices, lengths


def sparse_reference(q, values, slots, sink):
    """out (B, s_q, H, 512), lse (B, H, s_q) and the magnitudes (softmax-weighted means of |v|) of
    q attending to the value rows `slots` (B, s_q, k; -1 for none), with a zero-valued key of score
    sink[h] where sink is given."""
    batch, positions, heads, _ = q.shape
    out = torch.zeros(batch, positions, heads, 512, dtype=torch.float64)
    magnitude, lse = torch.zeros_like(out), torch.full((batch, heads, positions), float("inf"), dtype=torch.float64)
    for b in range(batch):
        for s in range(positions):
            listed = slots[b, s][slots[b, s] >= 0].long()
            keys = values[listed]
            scores = SCALE * q[b, s].double() @ keys.T  # (H, n)
            if sink is not None:
                scores = torch.cat([scores, sink.double()[:, None]], dim=1)
                keys = torch.cat([keys, keys.new_zeros(1, 576)])
            if scores.shape[1] == 0:
                continue
            p = torch.softmax(scores, dim=1)
            out[b, s], magnitude[b, s] = p @ keys[:, :512], p @ keys[:, :512].abs()
            lse[b, :, s] = torch.logsumexp(scores, dim=1)
    return out, lse, magnitude


def resolve(indices, lengths, table, page_size):
    """The cache row of every listed entry, -1 where skipped (a -1 entry, or at or past the length)."""
    k = indices.shape[-1]
    live = (indices >= 0) & (torch.arange(k) < lengths.clamp(0, k)[..., None])
    if table is None:
        return torch.where(live, indices, -1)
    pages = torch.gather(table[:, None, :].expand(-1, indices.shape[1], -1), 2,
                         (indices.clamp_min(0) // page_size).long())
    return torch.where(live, pages * page_size + indices % page_size, -1)


def sparse_case(batch, positions, heads, topk, page_size, kind, dtype, with_table, seed=0):
    g = torch.Generator().manual_seed(seed)
    span = 300  # positions of a sequence's table row, or cache rows of the slot mode
    pages = (span + page_size - 1) // page_size + 2
    kcache, k_scale, values = make_cache(kind, dtype, pages, page_size, g)
    table = None
    if with_table:
        table = torch.stack([torch.randperm(pages, generator=g)[: pages - 1] for _ in range(batch)]).to(torch.int32)
    indices, lengths = random_lists(batch, positions, topk, (pages - 1) * page_size, g)
    q = torch.randn(batch, positions, heads, 576, generator=g).to(dtype)
    sink = torch.randn(heads, generator=g) * 3
    return q, kcache, k_scale, values, table, indices, lengths, sink


def poison_unlisted(kcache, slots):
    """kcache with every row no entry reads set to NaN (all bytes 0xff: NaN in each layout), so that a
    skipped entry read from the cache rather than copied as zeros shows in the results."""
    rows = kcache.view(torch.uint8).reshape(-1, kcache.shape[-1] * kcache.element_size()).clone()
    unlisted = torch.ones(rows.shape[0], dtype=torch.bool)
    unlisted[slots[slots >= 0].long()] = False
    rows[unlisted] = 0xFF
    return rows.view(kcache.dtype).reshape(kcache.shape)


def on_device(*tensors):
    return [None if t is None else t.to(vorel_mla.device) for t in tensors]


def assert_matches(out, lse, want_out, want_lse, magnitude, dtype, values, slots):
    keys = (slots >= 0).sum(-1).amax(-1)  # per sequence: the most keys of a token
    bound = output_error_bound(dtype, want_out, magnitude, values[:, :512].abs().max().item(), keys)
    excess = (out.cpu().double() - want_out).abs() - bound
    assert excess.max() <= 0, f"output off by {excess.max():.3g} beyond the rounding bound"
    empty = torch.isinf(want_lse)
    assert torch.equal(lse.cpu()[empty], want_lse[empty].float())
    torch.testing.assert_close(lse.cpu().double()[~empty], want_lse[~empty], rtol=LSE_TOLERANCE, atol=LSE_TOLERANCE)


# batch, positions, heads, k, page size, cache, query type, block table, sink, plan rows, given results
CASES = [
    pytest.param(2, 2, 16, 200, 64, "16-bit", bf16, True, True, None, False, id="bf16_table_page_64_sink"),
    pytest.param(3, 1, 64, 130, 1, "tokens", bf16, False, True, 2, True, id="tokens_slots_page_1_split_given"),
    pytest.param(1, 3, 128, 96, 256, "e4m3", bf16, True, False, None, False, id="e4m3_128_heads_page_256"),
    pytest.param(2, 1, 16, 300, 64, "16-bit", fp16, False, True, 3, False, id="fp16_slots_split_sink"),
    pytest.param(2, 2, 32, 70, 64, "e4m3", fp16, True, True, 4, True, id="e4m3_fp16_split_given"),
    pytest.param(2, 2, 1, 150, 64, "tokens", bf16, True, False, 5, False, id="tokens_table_one_head_split"),
]


@pytest.mark.parametrize("batch, positions, heads, topk, page_size, kind, dtype, with_table, with_sink, rows, given",
                         CASES)
def test_matches_the_float64_reference(ops, batch, positions, heads, topk, page_size, kind, dtype, with_table,
                                       with_sink, rows, given):
    q, kcache, k_scale, values, table, indices, lengths, sink = sparse_case(batch, positions, heads, topk, page_size,
                                                                            kind, dtype, with_table)
    sink = sink if with_sink else None
    slots = resolve(indices, lengths, table, page_size)
    want_out, want_lse, magnitude = sparse_reference(q, values, slots, sink)
    kcache = poison_unlisted(kcache, slots)
    d_q, d_cache, d_scale, d_table, d_indices, d_lengths, d_sink = on_device(q, kcache, k_scale, table, indices,
                                                                             lengths, sink)
    if rows is None:
        plan = vorel_mla.get_sparse_mla_metadata(d_indices, heads, d_lengths)
    else:
        plan = vorel_mla.get_sparse_mla_metadata(d_indices, SM_COUNT // rows * 64, d_lengths)
        assert plan[0].shape[0] == rows
    results = {}
    if given:
        results = {"out": torch.empty(batch, positions, heads, 512, dtype=dtype, device=vorel_mla.device),
                   "lse": torch.empty(batch, heads, positions, device=vorel_mla.device)}
    out, lse = vorel_mla.sparse_mla_fwd_kvcache(d_q, d_cache, d_indices, d_table, SCALE, *plan, topk_length=d_lengths,
                                                attn_sink=d_sink, k_scale=d_scale, **results)
    if given:
        assert out is results["out"] and lse is results["lse"]
    assert_matches(out, lse, want_out, want_lse, magnitude, dtype, values, slots)


# Lists of 256 in four blocks, each token a pattern of whole blocks skipped (-1), which the online
# softmax meets as blocks of -infinity scores: first (the highest block, visited first), between
# real ones, and all but one key; with and without a sink, whole and split.
SKIPPED_BLOCKS = {"first_block": [3], "first_two_blocks": [3, 2], "middle_blocks": [1, 2],
                  "all_but_the_last_key": [0, 1, 2]}


@pytest.mark.parametrize("rows", [1, 3], ids=["whole", "split"])  # one row: each token one work item
@pytest.mark.parametrize("with_sink", [False, True], ids=["no_sink", "sink"])
def test_blocks_of_skipped_keys(ops, rows, with_sink):
    q, kcache, _, values, _, _, _, sink = sparse_case(len(SKIPPED_BLOCKS), 1, 16, 256, 64, "16-bit", bf16, False)
    g = torch.Generator().manual_seed(3)
    indices = torch.randint(values.shape[0], (len(SKIPPED_BLOCKS), 1, 256), generator=g, dtype=torch.int32)
    for token, blocks in enumerate(SKIPPED_BLOCKS.values()):
        for n in blocks:
            indices[token, 0, 64 * n:64 * n + 64] = -1
    indices[3, 0, 192:255] = -1
    sink = sink if with_sink else None
    want_out, want_lse, magnitude = sparse_reference(q, values, indices, sink)
    d_q, d_cache, d_indices, d_sink = on_device(q, poison_unlisted(kcache, indices), indices, sink)
    plan = vorel_mla.get_sparse_mla_metadata(d_indices, SM_COUNT // rows * 64)
    out, lse = vorel_mla.sparse_mla_fwd_kvcache(d_q, d_cache, d_indices, None, SCALE, *plan, attn_sink=d_sink)
    assert_matches(out, lse, want_out, want_lse, magnitude, bf16, values, indices)


@pytest.mark.parametrize("kind, dtype, page_size, lengths, rows", [
    pytest.param("16-bit", bf16, 64, [1, 64, 65, 200], None, id="bf16_page_64"),
    pytest.param("16-bit", fp16, 16, [130, 7], 3, id="fp16_page_16_split"),
    pytest.param("e4m3", bf16, 1, [100, 0], 2, id="e4m3_page_1_split"),
    pytest.param("e4m3", fp16, 64, [300, 5], None, id="e4m3_fp16_page_64"),
    pytest.param("tokens", bf16, 256, [70, 256], None, id="tokens_page_256"),
])
# Both steps take the same block loop: the one for few rows at 16 heads, the 64-row one at 64.
@pytest.mark.parametrize("heads", [16, 64])
def test_lists_in_order_are_the_dense_step_bit_for_bit(ops, kind, dtype, page_size, lengths, rows, heads):
    g = torch.Generator().manual_seed(1)
    width = (max(lengths) + page_size - 1) // page_size
    pages = len(lengths) * width + 1
    kcache, k_scale, _ = make_cache(kind, dtype, pages, page_size, g)
    table = torch.randperm(pages, generator=g)[: len(lengths) * width].reshape(len(lengths), width).to(torch.int32)
    q = torch.randn(len(lengths), 1, heads, 576, generator=g).to(dtype)
    topk = max(lengths)
    indices = torch.arange(topk, dtype=torch.int32).expand(len(lengths), 1, topk).contiguous()
    seqlens = torch.tensor(lengths, dtype=torch.int32)
    q, kcache, k_scale, table, indices, seqlens = on_device(q, kcache, k_scale, table, indices, seqlens)
    rows_per_head = heads if rows is None else SM_COUNT // rows * 64
    dense_plan = ops.get_mla_metadata(seqlens, rows_per_head, 1)
    plan = vorel_mla.get_sparse_mla_metadata(indices, rows_per_head, seqlens[:, None])
    assert all(torch.equal(a, b) for a, b in zip(plan, dense_plan))
    out, lse = vorel_mla.sparse_mla_fwd_kvcache(q, kcache, indices, table, SCALE, *plan, topk_length=seqlens[:, None],
                                                k_scale=k_scale)
    want_out, want_lse = vorel_mla.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, table, SCALE, False, *plan,
                                                       k_scale=k_scale)
    assert torch.equal(out, want_out) and torch.equal(lse, want_lse)


def small_call(**changes):
    """The arguments of a small valid call (bfloat16, pages of 64, a block table), with changes."""
    g = torch.Generator().manual_seed(2)
    args = {"q": torch.randn(1, 2, 16, 576, generator=g).to(bf16),
            "kcache": torch.randn(3, 64, 1, 576, generator=g).to(bf16),
            "indices": torch.randint(128, (1, 2, 40), generator=g, dtype=torch.int32),
            "block_table": torch.tensor([[2, 0]], dtype=torch.int32)}
    args.update(changes)
    return {name: None if t is None else t.to(vorel_mla.device) for name, t in args.items()}


def call_sparse(q, kcache, indices, block_table, **keywords):
    plan = vorel_mla.get_sparse_mla_metadata(indices, q.shape[2], keywords.get("topk_length"))
    return vorel_mla.sparse_mla_fwd_kvcache(q, kcache, indices, block_table, SCALE, *plan, **keywords)


def test_an_empty_list_is_the_empty_sequence_or_the_sink(ops):
    args = small_call(indices=torch.full((1, 2, 40), -1, dtype=torch.int32))
    sink = torch.linspace(-2, 2, 16).to(vorel_mla.device)
    out, lse = call_sparse(**args)
    assert torch.equal(out, torch.zeros_like(out)) and torch.isposinf(lse).all()
    out, lse = call_sparse(**args, attn_sink=sink)
    assert torch.equal(out, torch.zeros_like(out)) and torch.equal(lse, sink[None, :, None].expand(1, 16, 2))


def test_no_query_tokens_give_empty_results(ops):
    args = small_call(q=torch.zeros(0, 1, 16, 576).to(bf16), indices=torch.zeros(0, 1, 8, dtype=torch.int32),
                      block_table=None)
    out, lse = call_sparse(**args)
    assert out.shape == (0, 1, 16, 512) and lse.shape == (0, 16, 1)


E4M3_CACHE = torch.zeros(3, 64, 1, 576).to(E4M3)
REFUSALS = [
    ({"kcache": torch.zeros(3, 64, 2, 576).to(bf16)}, {}, "sparse attention reads one latent key/value head"),
    ({"kcache": torch.zeros(3, 64, 576).to(bf16)}, {}, "kcache must have four dimensions"),
    ({"kcache": torch.zeros(3, 64, 1, 656, dtype=torch.uint8), "q": torch.zeros(1, 2, 16, 576).to(fp16)}, {},
     "query and key must have the same dtype"),
    ({"kcache": torch.zeros(3, 48, 1, 576).to(bf16)}, {}, "kcache must have pages of 1, 2, 4"),
    ({"kcache": E4M3_CACHE}, {}, "a float8_e4m3fn key cache needs k_scale"),
    ({}, {"k_scale": torch.ones(1)}, "k_scale scales float8_e4m3fn key caches only"),
    ({"q": torch.zeros(1, 3, 16, 576).to(bf16)}, {}, re.escape("q and indices must have the same (batch_size")),
    ({"q": torch.zeros(1, 2, 16, 512).to(bf16)}, {}, "q must have 576 channels"),
    ({"block_table": torch.zeros(2, 2, dtype=torch.int32)}, {}, "block_table must have a row of unit stride per"),
    ({}, {"attn_sink": torch.zeros(8)}, re.escape("attn_sink must have one score per query head (16)")),
    ({}, {"attn_sink": torch.zeros(16, dtype=torch.float64)}, "attn_sink must have dtype Float"),
    ({}, {"topk_length": torch.zeros(2, 1, dtype=torch.int32)}, "topk_length must have shape"),
    ({}, {"out": torch.zeros(1, 2, 16, 512).to(fp16)}, "out must have dtype BFloat16"),
    ({}, {"lse": torch.zeros(1, 2, 16)}, "lse must have shape"),
]


@pytest.mark.parametrize("changes, keywords, message", REFUSALS)
def test_refusals(ops, changes, keywords, message):
    args = small_call(**changes)
    keywords = {name: t.to(vorel_mla.device) for name, t in keywords.items()}
    plan = vorel_mla.get_sparse_mla_metadata(args["indices"], 16)
    with pytest.raises(RuntimeError, match=message):
        vorel_mla.sparse_mla_fwd_kvcache(*args.values(), SCALE, *plan, **keywords)


@pytest.mark.parametrize("indices, message", [
    pytest.param(torch.int64, "indices must have dtype Int", id="int64"),
    pytest.param((1, 2, 0), "indices must have between 1 and", id="no_entries"),
    pytest.param((1, 2), "indices must have 3 dimensions", id="two_dimensions"),
])
def test_planner_refusals(ops, indices, message):
    tensor = torch.zeros(1, 2, 4, dtype=indices) if isinstance(indices, torch.dtype) else torch.zeros(
        indices, dtype=torch.int32)
    with pytest.raises(RuntimeError, match=message):
        vorel_mla.get_sparse_mla_metadata(tensor.to(vorel_mla.device), 16)


TABLE_ROW = "a sparse index names no position of its block-table row"
# entry 7 of token (0, 1) set to the value, with or without the block table; the table's entry 1.
DEVICE_CHECKS = [
    pytest.param(128, True, 0, TABLE_ROW, id="past_the_table_row"),
    pytest.param(-2, True, 0, TABLE_ROW, id="below_minus_one"),
    pytest.param(192, False, 0, TABLE_ROW, id="past_the_cache"),
    pytest.param(100, True, 3, "a block-table entry names no page of the key cache", id="table_entry_past_cache"),
]


@emulated_only
@pytest.mark.parametrize("value, with_table, table_entry, message", DEVICE_CHECKS)
def test_device_checks(ops, value, with_table, table_entry, message):
    args = small_call(block_table=torch.tensor([[2, table_entry]], dtype=torch.int32))
    args["indices"][0, 1, 7] = value
    if not with_table:
        args["block_table"] = None
    hooks = ctypes.CDLL(str(vorel_mla.library_path))
    try:
        with pytest.raises(RuntimeError) as caught:
            call_sparse(**args)
    finally:
        hooks.emu_testing_clear_sticky_error()  # a device assertion's error stays, as on a GPU
    assert re.search(r"unspecified launch failure: Assertion failed \(vorel_mla/(sparse/sparse_key_rows|"
                     r"splitkv_plan_checks)\.h:\d+\): " + re.escape(message), str(caught.value)), str(caught.value)
    # The process goes on: the list without the faulty entry is served.
    args["indices"][0, 1, 7] = -1
    if table_entry >= 3:
        args["block_table"][0, 1] = 1
    out, _ = call_sparse(**args)
    assert torch.isfinite(out).all()

