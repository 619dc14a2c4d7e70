"""Decode attention end to end, against the float64 reference: head layouts, query positions,
causality, element types, length mixes, paging and the plans that split sequences."""
import threading

import pytest
import torch

import vorel_mla
from attention_reference import LSE_TOLERANCE, output_error_bound, paged_attention
from conftest import needs_device

pytestmark = needs_device

SM_COUNT = 132  # of a Hopper GPU, and of the emulated one
SCALE = 0.1


def decode_inputs(lengths, heads, seqlen_q, dtype, heads_k=1, seed=0, page_size=64):
    """Random queries and a paged cache whose pages are scattered in a pool with spare pages; the
    block table's columns past a sequence's length point at pages it does not own."""
    g = torch.Generator().manual_seed(seed)
    blocks = [(n + page_size - 1) // page_size for n in lengths]
    pages = sum(blocks) + 3
    kcache = torch.randn(pages, page_size, heads_k, 576, generator=g).to(dtype)
    table = torch.randint(pages, (len(lengths), max(blocks) + 1), generator=g, dtype=torch.int32)
    owned = torch.randperm(pages, generator=g).to(torch.int32)
    for b, n in enumerate(blocks):
        table[b, :n], owned = owned[:n], owned[n:]
    q = torch.randn(len(lengths), seqlen_q, heads, 576, generator=g).to(dtype)
    seqlens = torch.tensor(lengths, dtype=torch.int32)
    device = vorel_mla.device
    return q.to(device), kcache.to(device), table.to(device), seqlens.to(device)


def plan_for(ops, seqlens, rows_per_head_k, heads_k, rows=None):
    """The plan of the call's head layout, or one of exactly `rows` rows (the row count is all a
    plan takes from the head layout)."""
    if rows is None:
        return ops.get_mla_metadata(seqlens, rows_per_head_k, heads_k)
    meta, splits = ops.get_mla_metadata(seqlens, 64, SM_COUNT // rows)
    assert meta.shape[0] == rows
    return meta, splits


def attend(ops, q, kcache, table, seqlens, causal, plan, vcache=True):
    return ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512] if vcache else None, 512, seqlens, table, SCALE,
                                   causal, *plan)


def run_case(ops, lengths, heads, seqlen_q, causal, dtype, rows=None, heads_k=1, seed=0):
    q, kcache, table, seqlens = decode_inputs(lengths, heads, seqlen_q, dtype, heads_k, seed)
    plan = plan_for(ops, seqlens, seqlen_q * heads // heads_k, heads_k, rows)
    return (q, kcache, table, seqlens), attend(ops, q, kcache, table, seqlens, causal, plan)


def assert_matches_reference(inputs, out, lse, causal, scale=SCALE):
    q, kcache, table, seqlens = inputs
    want_out, want_lse, magnitude = paged_attention(q, kcache, table, seqlens.cpu(), scale, causal)
    largest_value = kcache[..., :512].abs().nan_to_num(nan=0.0).max().item()  # of the keys a sequence holds
    bound = output_error_bound(q.dtype, want_out, magnitude, largest_value, seqlens)
    excess = (out.cpu().double() - want_out).abs() - bound
    assert excess.max() <= 0, f"output off by {excess.max():.3g} beyond the rounding bound"
    empty = torch.isinf(want_lse)
    assert torch.equal(lse.cpu()[empty], want_lse[empty].float())
    torch.testing.assert_close(lse.cpu().double()[~empty], want_lse[~empty], rtol=LSE_TOLERANCE, atol=LSE_TOLERANCE)


bf16, fp16 = torch.bfloat16, torch.float16
MIXED = [0, 1, 63, 64, 65, 2047, 3100, 130]

# lengths, query heads (on one key/value head unless said), query positions, causal, type, plan rows
CASES = [
    pytest.param([1, 63, 64, 65], 128, 1, False, bf16, None, id="128_heads_edge_lengths"),
    pytest.param([0, 700, 2500], 16, 1, True, fp16, None, id="16_heads_one_position_causal_flag"),
    pytest.param([65, 130, 1], 32, 2, True, bf16, None, id="32_heads_two_positions_causal"),
    pytest.param([64, 200, 1000], 64, 3, True, fp16, None, id="64_heads_three_positions_causal"),
    pytest.param([2, 129], 128, 2, False, fp16, None, id="128_heads_two_positions"),
    pytest.param([4000, 1], 128, 1, False, bf16, None, id="128_heads_long_sequence_split_many_ways"),
    pytest.param([5, 70], 16, 8, True, bf16, None, id="causal_positions_that_see_no_key"),
    pytest.param([100, 700], 64, 1, False, bf16, 2, id="split_at_320"),
    pytest.param([10, 20, 30, 200], 16, 2, True, fp16, 2, id="three_sequences_in_one_plan_row"),
    pytest.param([3000], 16, 1, False, bf16, 4, id="one_sequence_in_four_splits"),
    pytest.param([0, 0, 64], 16, 1, False, fp16, 2, id="empty_sequences"),
    pytest.param(MIXED, 16, 1, False, bf16, None, id="mixed_lengths"),
    # 32 folded rows or fewer: the keys on the products' 64-row side, 16 or 32 query rows wide.
    pytest.param([700, 65, 3], 16, 2, True, bf16, 2, id="16_heads_two_positions_causal_split"),
    pytest.param([1, 300, 129], 32, 1, False, fp16, 3, id="32_heads_one_position_split"),
    pytest.param([130, 64, 5], 4, 5, True, fp16, None, id="20_rows_causal"),
    # 80 positions on 700 keys: the 79 keys the first position must not see lie in the highest
    # two key blocks; on 650 keys they reach into a third, which one plan row visits after the
    # first two, and on 1000 keys in 130 positions into a fourth.
    pytest.param([700], 1, 80, True, bf16, None, id="causal_80_positions_two_key_blocks"),
    pytest.param([650], 1, 80, True, fp16, 1, id="causal_80_positions_three_key_blocks"),
    pytest.param([1000, 300], 1, 130, True, bf16, 1, id="causal_130_positions_four_key_blocks"),
]


@pytest.mark.parametrize("lengths, heads, seqlen_q, causal, dtype, rows", CASES)
def test_matches_reference(ops, lengths, heads, seqlen_q, causal, dtype, rows):
    inputs, (out, lse) = run_case(ops, lengths, heads, seqlen_q, causal, dtype, rows)
    before = [t.clone() for t in inputs]
    assert_matches_reference(inputs, out, lse, causal)
    assert all(torch.equal(a, b) for a, b in zip(inputs, before))  # no argument is written


def shared_and_unreadable(kcache, table, lengths, page_size):
    """Sequence 0 shares all but its last page with the start of sequence 1 (a common prefix); the
    table is as wide as the longest sequence needs, with -1 past each sequence's pages, and the
    rest of each last page is NaN (all bytes 0xff in a byte cache, NaN in each of its parts): none of
    these may be read."""
    kcache, table = kcache.cpu().clone(), table.cpu().clone()
    pages = [-(-n // page_size) for n in lengths]
    table = table[:, :max(pages)].contiguous()
    table[0, :pages[0] - 1] = table[1, :pages[0] - 1]
    for b, (n, p) in enumerate(zip(lengths, pages)):
        table[b, p:] = -1
        if n % page_size:
            kcache[table[b, p - 1], n % page_size:] = float("nan") if kcache.is_floating_point() else 0xff
    return kcache.to(vorel_mla.device), table.to(vorel_mla.device)


# Pages smaller than a key block (1, 16, 32), of one block, and larger (128, 256); lengths of a
# page and of several pages, each plus and minus 1, in one batch with a long sequence that the
# plan splits at key blocks, which for pages over 64 tokens lie inside a page.
# Three positions of 16 heads take the 64-row block loop, one or two the loop for few rows.
@pytest.mark.parametrize("page_size, dtype, positions", [
    pytest.param(size, dtype, positions, id=f"page_{size}_{str(dtype).removeprefix('torch.')}_{positions}_positions")
    for size, dtype, positions in [(1, bf16, 3), (16, fp16, 3), (32, bf16, 3), (64, fp16, 3), (128, bf16, 3),
                                   (256, fp16, 3), (1, fp16, 2), (64, bf16, 1), (256, bf16, 2)]])
def test_page_sizes(ops, page_size, dtype, positions):
    lengths = [3 * page_size + 1, 2900 + page_size, 0, 1, page_size - 1, page_size + 1, 5 * page_size - 1]
    q, kcache, table, seqlens = decode_inputs(lengths, 16, positions, dtype, seed=page_size, page_size=page_size)
    kcache, table = shared_and_unreadable(kcache, table, lengths, page_size)
    out, lse = attend(ops, q, kcache, table, seqlens, True, plan_for(ops, seqlens, positions * 16, 1))
    assert_matches_reference((q, kcache, table, seqlens), out, lse, causal=True)


def test_two_key_value_heads(ops):
    # Query head h reads key/value head h // 16; results come back in the caller's head order.
    inputs, (out, lse) = run_case(ops, [40, 300], 32, 2, True, bf16, heads_k=2)
    assert_matches_reference(inputs, out, lse, causal=True)


# Under the race-checking mode's perturbed schedules each call runs another interleaving.
@pytest.mark.parametrize("heads, positions, causal", [(64, 1, False), (16, 1, False), (16, 2, True)],
                         ids=["64_rows", "16_rows", "32_rows_causal"])
def test_repeated_and_vcache_free_calls_are_bit_identical(ops, heads, positions, causal):
    q, kcache, table, seqlens = decode_inputs([100, 700], heads, positions, bf16)
    plan = plan_for(ops, seqlens, heads * positions, 1, rows=2)
    first = attend(ops, q, kcache, table, seqlens, causal, plan)
    again = attend(ops, q, kcache, table, seqlens, causal, plan)
    no_vcache = attend(ops, q, kcache, table, seqlens, causal, plan, vcache=False)
    for a, b, c in zip(first, again, no_vcache):
        assert torch.equal(a, b) and torch.equal(a, c)


def test_concurrent_calls_equal_sequential_ones(ops):
    cases = [([300, 5], 16, 2, True, bf16, None), ([700], 32, 1, False, fp16, 2),
             ([64, 65], 128, 1, False, bf16, None), ([1000], 16, 3, True, fp16, 3)]
    sequential = [run_case(ops, *case, seed=i)[1] for i, case in enumerate(cases)]
    concurrent = [None] * len(cases)

    def work(i):
        concurrent[i] = run_case(ops, *cases[i], seed=i)[1]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(concurrent, sequential):
        assert got is not None and all(torch.equal(a, b) for a, b in zip(got, want))
