"""The README's code runs as written: the usage example prints what it says it prints, the
recipe that merges partial results gives the result of one call, and the writing example puts
each new token after its sequence's cached ones."""
import pathlib
import re

import torch

import vorel_mla
from attention_reference import LSE_TOLERANCE, ROUNDOFF, output_error_bound, paged_attention
from conftest import needs_device, run_python
from test_attention import SCALE, decode_inputs

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def python_block_after(heading):
    return re.search(re.escape(heading) + r"\n.*?```python\n(.*?)```", README.read_text(), re.S).group(1)


@needs_device
def test_usage_example_runs_as_written():
    code = python_block_after("## Using it")
    promised = re.search(r"print\(.*\)  # (.*)", code).group(1)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == promised


@needs_device
def test_merged_partial_results_are_those_of_one_call():
    recipe = {"torch": torch}
    exec(python_block_after("### Merging partial results"), recipe)
    # Each sequence's keys cut at a page boundary into a first and a second part: both parts empty,
    # only the second, only the first, both holding keys. Two positions, so that the recipe must
    # carry the log-sum-exp's (heads, positions) over to the output's (positions, heads).
    page_size, heads, seqlen_q = 16, 16, 2
    lengths, cuts = [0, 300, 130, 200], [0, 0, 130, 80]
    q, kcache, table, seqlens = decode_inputs(lengths, heads, seqlen_q, torch.bfloat16, page_size=page_size)
    second_table = torch.zeros_like(table)
    for b, cut in enumerate(cuts):
        second_table[b, : table.shape[1] - cut // page_size] = table[b, cut // page_size :]
    first_lengths = torch.tensor(cuts, dtype=torch.int32, device=q.device)

    def attend(lengths, block_table):
        plan = vorel_mla.get_mla_metadata(lengths, seqlen_q * heads, 1)
        return vorel_mla.mha_fwd_kvcache_mla(q, kcache, None, 512, lengths, block_table, SCALE, False, *plan)

    one_out, one_lse = attend(seqlens, table)
    out, lse = recipe["merge_partial_results"]([attend(first_lengths, table),
                                                attend(seqlens - first_lengths, second_table)])

    want_out, want_lse, magnitude = paged_attention(q, kcache, table, seqlens.cpu(), SCALE, False)
    empty = torch.isinf(want_lse)
    assert torch.equal(lse.cpu()[empty], one_lse.cpu()[empty]) and torch.equal(out[0], one_out[0])
    # Each call's output is within output_error_bound of the float64 one. The merge adds: the parts'
    # outputs rounded to bfloat16 (u of each part's softmax-weighted mean of |v|, together at most u
    # of the whole one's), and the weights' errors from the parts' log-sum-exps (each off by at most
    # delta, so a weight by a factor within exp(+-2 delta), moving the output by 2 delta of the
    # weighted mean of |v|); its own float32 arithmetic is far below these.
    delta = LSE_TOLERANCE * (1 + want_lse[~empty].abs().max().item())
    one_bound = output_error_bound(q.dtype, want_out, magnitude, kcache[..., :512].abs().max().item(), seqlens)
    merged_bound = one_bound + (ROUNDOFF[q.dtype] + 2 * delta) * magnitude
    excess = (out.cpu().double() - one_out.cpu().double()).abs() - (one_bound + merged_bound)
    assert excess.max() <= 0, f"merged output off by {excess.max():.3g} beyond the rounding bounds"
    # The merged log-sum-exp: the largest part's (delta) plus the log of the weights' sum (2 delta),
    # against the one call's (delta).
    torch.testing.assert_close(lse.cpu().double()[~empty], one_lse.cpu().double()[~empty],
                               rtol=4 * LSE_TOLERANCE, atol=4 * LSE_TOLERANCE)


@needs_device
def test_written_tokens_follow_each_sequences_cached_ones():
    # The writing example continues the usage example's step: each sequence's new token lands in
    # the row after its cached ones, which the longer lengths then cover.
    step = {}
    exec(python_block_after("## Using it") + python_block_after("## Writing new tokens into the cache"), step)
    last = step["seqlens_k"].long() - 1
    pages = step["block_table"][step["batch"], last // step["page_size"]].long()
    assert torch.equal(step["kcaches"][0][pages, last % step["page_size"]], step["new"])


@needs_device
def test_sparse_example_runs_as_written():
    code = python_block_after("## Using it") + python_block_after(
        "## Sparse attention: a list of cache tokens per query token")
    promised = re.findall(r"print\(.*\)  # (.*)", code)[-1]
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == promised
