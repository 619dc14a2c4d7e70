"""The decode attention entry: its argument checks and their order, the shapes of its results, and
what the kernels check of the arguments they read through."""
import ctypes
import math
import re

import pytest
import torch

import vorel_mla
from conftest import emulated_only, needs_device
from test_attention import SCALE, assert_matches_reference

DEFAULT_TEXT = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"
# A tensor the entry must refuse as not on its device. The dispatcher would refuse such a call
# before the entry runs, so the checks are reached by dispatching straight to the build's kernel.
OTHER_DEVICE = "cpu" if vorel_mla.build == "sm90" else "meta"
BUILD_KEY = torch._C.DispatchKeySet(
    torch._C.DispatchKey.CUDA if vorel_mla.build == "sm90" else torch._C.DispatchKey.CPU)


# The value cache as the entry takes it: the first 512 channels of the key cache.
VIEW_OF_KCACHE = "kcache[..., :512]"


def valid_arguments():
    """Descriptions of arguments that pass every check: 2 sequences, 2 positions, 16 query heads
    on 1 key/value head, 4 pages of 64 tokens, a plan of 2 rows."""
    return {
        "sm": (9, 0),
        "q": dict(shape=[2, 2, 16, 576], dtype=torch.bfloat16),
        "kcache": dict(shape=[4, 64, 1, 576], dtype=torch.bfloat16),
        "vcache": VIEW_OF_KCACHE,
        "head_size_v": 512,
        "softmax_scale": 0.1,
        "seqlens_k": dict(shape=[2], dtype=torch.int32),
        "block_table": dict(shape=[2, 2], dtype=torch.int32),
        "tile_scheduler_metadata": dict(shape=[2, 8], dtype=torch.int32),
        "num_splits": dict(shape=[3], dtype=torch.int32),
    }


def build(shape, dtype, device=None, unit_last=True, contiguous=True, offset=0):
    """A zero tensor; unit_last=False doubles its last stride, contiguous=False its first; offset
    puts that many elements of its storage before it."""
    full = list(shape)
    full[-1] *= 1 if unit_last else 2
    full[0] *= 1 if contiguous else 2
    t = torch.zeros(offset + math.prod(full), dtype=dtype, device=device or vorel_mla.device)[offset:].view(full)
    t = t if unit_last else t[..., ::2]
    return t if contiguous else t[::2]


# A given result over the first bytes of another argument's elements: IN_MEMORY_OF + "q".
IN_MEMORY_OF = "in the memory of "
RESULTS = {"out": ([2, 2, 16, 512], torch.bfloat16), "softmax_lse": ([2, 16, 2], torch.float32)}


def in_memory_of(host, shape, dtype):
    """A contiguous tensor of shape and dtype from host's first element on, whatever host's strides."""
    strides = [math.prod(shape[i + 1:]) for i in range(len(shape))]
    return host.view(dtype).as_strided(shape, strides)


def call_entry(args, redispatch=True):
    """The allocating entry, or the one into given results when args has them; straight to the
    build's kernel, or through the dispatcher."""
    t = {name: build(**desc) for name, desc in args.items() if isinstance(desc, dict)}
    if args.get("vcache") == VIEW_OF_KCACHE:
        t["vcache"] = t["kcache"][..., :512]
    for name, (shape, dtype) in RESULTS.items():
        if isinstance(args.get(name), str):
            t[name] = in_memory_of(t[args[name].removeprefix(IN_MEMORY_OF)], shape, dtype)
    hooks = ctypes.CDLL(str(vorel_mla.library_path)) if args["sm"] != (9, 0) else None
    if hooks:
        hooks.emu_testing_set_device_properties(*args["sm"], 132)
    arguments = (t["q"], t["kcache"], t.get("vcache"), args["head_size_v"], t["seqlens_k"], t["block_table"],
                 args["softmax_scale"], True, t["tile_scheduler_metadata"], t["num_splits"])
    op = vorel_mla.ops.mha_fwd_kvcache_mla_out if "out" in args else vorel_mla.ops.mha_fwd_kvcache_mla
    results = (t["out"], t["softmax_lse"]) if "out" in args else ()
    try:
        if redispatch:
            return op.default.redispatch(BUILD_KEY, *arguments, *results)
        return op(*arguments, *results)
    finally:
        if hooks:
            hooks.emu_testing_reset_device_properties()


def mutate(name, **changes):
    def change(args):
        if args[name] == VIEW_OF_KCACHE:  # a value cache of its own, of the key cache's shape
            args[name] = dict(shape=args["kcache"]["shape"][:3] + [512], dtype=args["kcache"]["dtype"])
        args[name].update(changes)
    return change


def resize(name, index, size):
    def change(args):
        mutate(name)(args)
        args[name]["shape"][index] = size
    return change


def token_cache(args, token_bytes, vcache):
    """A uint8 key cache of tokens of token_bytes bytes for the bfloat16 query, with vcache
    (VIEW_OF_KCACHE or None): the dtypes that reach the checks of the token layout."""
    args["q"].update(dtype=torch.bfloat16)
    mutate("kcache", dtype=torch.uint8)(args)
    args["kcache"]["shape"][3] = token_bytes
    args["vcache"] = vcache


KEY_DTYPE_TEXT = ("query and key must have the same dtype, or a bfloat16 or float16 query a float8_e4m3fn key cache, "
                  "or a bfloat16 query a uint8 key cache of 656-byte tokens")
# One violation per check, in the entry's check order, with the first line of its error. Each
# change leaves every earlier check satisfied, so applying any suffix of the table together shows
# which check comes first.
CHECKS = [
    pytest.param(lambda a: a.update(sm=(8, 0)), RuntimeError,
                 "Expected is_sm90 to be true, but got false." + DEFAULT_TEXT, id="not_sm90", marks=emulated_only),
    # Two violations of one check; the second undoes the first's, so it comes first.
    pytest.param(lambda a: (a["q"].update(dtype=torch.float16), a["kcache"].update(dtype=torch.uint8)), RuntimeError,
                 KEY_DTYPE_TEXT, id="token_cache_of_a_float16_query"),
    pytest.param(mutate("kcache", dtype=torch.float16), RuntimeError, KEY_DTYPE_TEXT, id="key_dtype"),
    pytest.param(mutate("q", device=OTHER_DEVICE), RuntimeError, "q must be on CUDA", id="q_device"),
    pytest.param(mutate("kcache", device=OTHER_DEVICE), RuntimeError, "kcache must be on CUDA", id="kcache_device"),
    pytest.param(mutate("vcache", device=OTHER_DEVICE), RuntimeError, "vcache must be on CUDA", id="vcache_device"),
    pytest.param(lambda a: a["kcache"].update(shape=[4, 64, 576]), RuntimeError,
                 "kcache must have four dimensions (num_blocks, page_block_size, num_heads_k, head_size), got 3",
                 id="kcache_three_dimensions"),
    pytest.param(lambda a: (mutate("vcache")(a), a["vcache"]["shape"].insert(0, 1)), RuntimeError,
                 "vcache must have four dimensions (num_blocks, page_block_size, num_heads_k, head_size_v), got 5",
                 id="vcache_five_dimensions"),
    pytest.param(mutate("q", unit_last=False), RuntimeError, "Input tensor must have contiguous last dimension",
                 id="q_last_stride"),
    pytest.param(mutate("kcache", unit_last=False), RuntimeError, "Input tensor must have contiguous last dimension",
                 id="kcache_last_stride"),
    pytest.param(mutate("vcache", unit_last=False), RuntimeError, "Input tensor must have contiguous last dimension",
                 id="vcache_last_stride"),
    pytest.param(mutate("block_table", device=OTHER_DEVICE), RuntimeError, "block_table must be on CUDA",
                 id="block_table_device"),
    pytest.param(mutate("block_table", dtype=torch.int64), RuntimeError, "block_table must have dtype torch.int32",
                 id="block_table_dtype"),
    pytest.param(lambda a: a["block_table"].update(shape=a["block_table"]["shape"][:1]), RuntimeError,
                 "block_table must have two dimensions (batch_size, max_num_blocks_per_seq), got 1",
                 id="block_table_one_dim"),
    pytest.param(mutate("block_table", unit_last=False), RuntimeError,
                 "block_table must have contiguous last dimension", id="block_table_last_stride"),
    pytest.param(lambda a: a["q"].update(shape=a["q"]["shape"][:2] + [a["q"]["shape"][2] * a["q"]["shape"][3]]),
                 RuntimeError, "q must have four dimensions (batch_size, seqlen_q, num_heads, head_size), got 3",
                 id="q_three_dimensions"),
    pytest.param(resize("q", 3, 570), RuntimeError, "head_size should be a multiple of 8", id="head_size"),
    pytest.param(lambda a: a.update(head_size_v=500), RuntimeError, "head_size_v should be a multiple of 32",
                 id="head_size_v"),
    pytest.param(lambda a: a.update(head_size_v=544), RuntimeError, "head_size_v must be 512, got 544",
                 id="head_size_v_512"),
    *[pytest.param(lambda a, scale=scale: a.update(softmax_scale=scale), RuntimeError,
                   f"softmax_scale must be a positive finite number (also in float32), got {text}", id=f"scale_{text}")
      for scale, text in [(0.0, "0"), (-0.1, "-0.1"), (1e-50, "1e-50"), (float("inf"), "inf")]],
    pytest.param(resize("q", 0, 0), RuntimeError, "batch size must be postive", id="empty_batch"),
    pytest.param(resize("kcache", 2, 0), RuntimeError, "kcache must have at least one key/value head, got 0",
                 id="no_kv_heads"),
    pytest.param(resize("kcache", 2, 3), RuntimeError,
                 "Number of heads in key/value must divide number of heads in query", id="kv_heads_divide"),
    pytest.param(lambda a: token_cache(a, 656, VIEW_OF_KCACHE), RuntimeError,
                 "a uint8 key cache of 656-byte tokens holds the values in its latent channels: vcache must be None",
                 id="token_cache_with_vcache"),
    pytest.param(lambda a: token_cache(a, 576, None), RuntimeError,
                 "a uint8 kcache must have tokens of 656 bytes (its dimension 3), got 576", id="token_bytes"),
    pytest.param(lambda a: (token_cache(a, 656, None), a["kcache"].update(offset=8)), RuntimeError,
                 "an 8-bit kcache must start at a 16-byte boundary and have strides of multiples of 16",
                 id="token_cache_misaligned"),
    pytest.param(resize("kcache", 3, 640), RuntimeError,
                 "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)", id="kcache_shape"),
    pytest.param(resize("vcache", 0, 3), RuntimeError,
                 "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)", id="vcache_pages"),
    pytest.param(resize("vcache", 3, 576), RuntimeError,
                 "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)",
                 id="vcache_is_whole_key_cache"),
    pytest.param(mutate("vcache"), RuntimeError,
                 "vcache must be kcache[..., :head_size_v] (a view of the key cache's first channels) or None",
                 id="vcache_is_a_copy"),
    *[pytest.param(resize("kcache", 1, size), RuntimeError,
                   "kcache must have pages of 1, 2, 4, 8, 16, 32, 64, 128 or 256 tokens (its dimension 1), got "
                   f"{size}", id=f"page_size_{size}") for size in (48, 512)],
    pytest.param(resize("block_table", 0, 3), RuntimeError,
                 "block_table must have shape (batch_size, max_num_blocks_per_seq)", id="block_table_rows"),
    pytest.param(mutate("seqlens_k", dtype=torch.int64), RuntimeError, "seqlens_k must have dtype int32",
                 id="seqlens_dtype"),
    pytest.param(mutate("seqlens_k", device=OTHER_DEVICE), RuntimeError, "seqlens_k must be on CUDA",
                 id="seqlens_device"),
    pytest.param(mutate("seqlens_k", contiguous=False), RuntimeError, "seqlens_k must be contiguous",
                 id="seqlens_contiguous"),
    pytest.param(resize("seqlens_k", 0, 3), RuntimeError, "seqlens_k must have shape (batch_size)",
                 id="seqlens_shape"),
    pytest.param(mutate("tile_scheduler_metadata", dtype=torch.int64), RuntimeError,
                 "tile_scheduler_metadata must have dtype int32", id="plan_dtype"),
    pytest.param(lambda a: a["tile_scheduler_metadata"].update(shape=[16]), RuntimeError,
                 "tile_scheduler_metadata must have two dimensions (num_sm_groups, TileSchedulerMetaDataSize), got 1",
                 id="plan_one_dimension"),
    pytest.param(resize("tile_scheduler_metadata", 1, 5), RuntimeError,
                 "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false."
                 + DEFAULT_TEXT, id="plan_row_width"),
    pytest.param(mutate("tile_scheduler_metadata", device=OTHER_DEVICE), RuntimeError,
                 "tile_scheduler_metadata must be on CUDA", id="plan_device"),
    pytest.param(mutate("tile_scheduler_metadata", contiguous=False), RuntimeError,
                 "tile_scheduler_metadata must be contiguous", id="plan_contiguous"),
    pytest.param(resize("tile_scheduler_metadata", 0, 161), RuntimeError,
                 "tile_scheduler_metadata must have between 1 and 160 rows, got 161", id="plan_of_161_rows"),
    pytest.param(mutate("num_splits", dtype=torch.int64), RuntimeError, "num_splits must have dtype int32",
                 id="num_splits_dtype"),
    pytest.param(mutate("num_splits", device=OTHER_DEVICE), RuntimeError, "num_splits must be on CUDA",
                 id="num_splits_device"),
    pytest.param(mutate("num_splits", contiguous=False), RuntimeError, "num_splits must be contiguous",
                 id="num_splits_contiguous"),
    pytest.param(resize("num_splits", 0, 2), RuntimeError, "num_splits must have shape (batch_size + 1)",
                 id="num_splits_shape"),
    pytest.param(lambda a: (resize("q", 3, 512)(a), resize("kcache", 3, 512)(a)), RuntimeError,
                 "Expected head_size == 576 to be true, but got false." + DEFAULT_TEXT, id="head_size_576"),
    pytest.param(lambda a: [a[n].update(dtype=torch.float32) for n in ("q", "kcache")], RuntimeError,
                 "Unsupported tensor dtype for query", id="float32_query"),
]


def first_error_line(args, error=RuntimeError, redispatch=True):
    with pytest.raises(error) as caught:
        call_entry(args, redispatch)
    return str(caught.value).splitlines()[0]


@needs_device
@pytest.mark.parametrize("change, error, message", CHECKS)
def test_each_check_is_reachable(change, error, message):
    args = valid_arguments()
    change(args)
    assert first_error_line(args, error) == message


@needs_device
@pytest.mark.parametrize("change, error, message", CHECKS)
def test_first_failing_check_wins(change, error, message):
    args = valid_arguments()
    # The later violations first: the check under test then fails alongside all of them.
    later = [c.values[0] for c in CHECKS][[c.values[0] for c in CHECKS].index(change) + 1:]
    for other in reversed(later):
        other(args)
    change(args)
    assert first_error_line(args, error) == message


def with_given_results():
    return dict(valid_arguments(), out=dict(shape=[2, 2, 16, 512], dtype=torch.bfloat16),
                softmax_lse=dict(shape=[2, 16, 2], dtype=torch.float32))


DEVICE_OF_Q = "cuda:0" if vorel_mla.build == "sm90" else "cpu"
# One violation per check of a given result, with the first line of its error.
RESULT_CHECKS = [
    pytest.param(mutate("out", device=OTHER_DEVICE), f"out must be on the device of q ({DEVICE_OF_Q}), got "
                 f"{OTHER_DEVICE}", id="out_device"),
    pytest.param(mutate("out", dtype=torch.float16), "out must have dtype BFloat16, got Half", id="out_dtype"),
    pytest.param(resize("out", 2, 32), "out must have shape [2, 2, 16, 512], got [2, 2, 32, 512]", id="out_shape"),
    pytest.param(mutate("out", contiguous=False), "out must be contiguous", id="out_contiguous"),
    pytest.param(mutate("out", offset=4), "out must start at a 16-byte boundary", id="out_misaligned"),
    pytest.param(lambda a: a.update(out=IN_MEMORY_OF + "q"), "out must not overlap q", id="out_overlaps_q"),
    # Tensors with gaps between their elements, for which the framework's overlap test cannot tell.
    pytest.param(lambda a: (mutate("q", contiguous=False)(a), a.update(out=IN_MEMORY_OF + "q")),
                 "out must not overlap q", id="out_overlaps_a_strided_q"),
    pytest.param(lambda a: (mutate("kcache", contiguous=False)(a), a.update(out=IN_MEMORY_OF + "kcache")),
                 "out must not overlap kcache", id="out_overlaps_a_strided_kcache"),
    # Two key/value heads and two positions: the kernels read a folded copy of q, not q.
    pytest.param(lambda a: (resize("kcache", 2, 2)(a), a.update(out=IN_MEMORY_OF + "q")), "out must not overlap q",
                 id="out_overlaps_a_folded_q"),
    pytest.param(lambda a: (resize("kcache", 2, 2)(a), a.update(softmax_lse=IN_MEMORY_OF + "q")),
                 "lse must not overlap q", id="lse_overlaps_a_folded_q"),
    pytest.param(mutate("softmax_lse", dtype=torch.bfloat16), "lse must have dtype Float, got BFloat16",
                 id="lse_dtype"),
    pytest.param(resize("softmax_lse", 2, 1), "lse must have shape [2, 16, 2], got [2, 16, 1]",
                 id="lse_shape"),
    pytest.param(lambda a: a.update(softmax_lse=IN_MEMORY_OF + "out"), "lse must not overlap out",
                 id="lse_overlaps_out"),
]


@needs_device
@pytest.mark.parametrize("change, message", RESULT_CHECKS)
def test_given_results_are_checked(change, message):
    args = with_given_results()
    change(args)
    assert first_error_line(args) == message


# Through the dispatcher, a call with one tensor on the meta device reaches the shape-only
# implementation instead of the entry; it must be refused all the same.
@needs_device
@pytest.mark.parametrize("name", ["q", "kcache", "vcache", "block_table", "seqlens_k", "tile_scheduler_metadata",
                                  "num_splits", "out", "softmax_lse"])
def test_one_tensor_on_the_meta_device_is_refused_as_by_the_entry(name):
    args = with_given_results() if name in RESULTS else valid_arguments()
    mutate(name, device="meta")(args)
    assert first_error_line(args, redispatch=False) == first_error_line(args)


@needs_device
@pytest.mark.parametrize("head_size_v", [-512, 2**40])
def test_typed_entry_checks_head_size_v_before_allocating_results(head_size_v):
    # The typed entry makes the results the caller does not give.
    args = valid_arguments()
    t = {name: build(**desc) for name, desc in args.items() if isinstance(desc, dict)}
    with pytest.raises(RuntimeError) as caught:
        vorel_mla.mha_fwd_kvcache_mla(t["q"], t["kcache"], None, head_size_v, t["seqlens_k"], t["block_table"], 0.1,
                                      True, t["tile_scheduler_metadata"], t["num_splits"],
                                      lse=torch.empty(2, 16, 2, device=vorel_mla.device))
    assert str(caught.value).splitlines()[0] == f"head_size_v must be 512, got {head_size_v}"


@needs_device
def test_a_plan_without_rows_is_refused():
    # Always contiguous, so out of the ordered table above.
    args = valid_arguments()
    resize("tile_scheduler_metadata", 0, 0)(args)
    with pytest.raises(RuntimeError, match=r"^tile_scheduler_metadata must have between 1 and 160 rows, got 0"):
        call_entry(args)


@needs_device
def test_absent_value_cache_is_the_key_cache():
    # Without a value cache the key cache stands in: no value-cache shape check, so a call that
    # passes everything else reaches the element-type dispatch.
    args = valid_arguments()
    del args["vcache"]
    for name in ("q", "kcache"):
        args[name]["dtype"] = torch.float32
    with pytest.raises(RuntimeError, match="^Unsupported tensor dtype for query"):
        call_entry(args)
    args["kcache"]["device"] = OTHER_DEVICE
    with pytest.raises(RuntimeError, match="^kcache must be on CUDA"):
        call_entry(args)


def decode_call(ops, device, batch, seqlen_q, heads, heads_k, dtype=torch.bfloat16, vcache=True):
    kcache = torch.zeros(4, 64, heads_k, 576, dtype=dtype, device=device)
    seqlens = torch.tensor([64] * batch, dtype=torch.int32, device=device)
    meta, splits = ops.get_mla_metadata(seqlens, max(1, seqlen_q * heads // heads_k), heads_k)
    q = torch.zeros(batch, seqlen_q, heads, 576, dtype=dtype, device=device)
    return ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512] if vcache else None, 512, seqlens,
                                   torch.zeros(batch, 1, dtype=torch.int32, device=device), 0.1, True, meta, splits)


@needs_device
@pytest.mark.parametrize("batch, seqlen_q, heads, heads_k, dtype, vcache", [
    (2, 1, 128, 1, torch.bfloat16, True),  # two query tiles of one key/value head
    (3, 2, 32, 2, torch.float16, False),
])
def test_result_shapes(ops, device, batch, seqlen_q, heads, heads_k, dtype, vcache):
    out, lse = decode_call(ops, device, batch, seqlen_q, heads, heads_k, dtype, vcache)
    assert (out.shape, out.dtype, out.device.type) == ((batch, seqlen_q, heads, 512), dtype, device.type)
    assert (lse.shape, lse.dtype, lse.device.type) == ((batch, heads, seqlen_q), torch.float32, device.type)


@needs_device
@pytest.mark.parametrize("seqlen_q, heads", [(0, 16), (2, 0)], ids=["no_positions", "no_heads"])
def test_no_query_rows_give_empty_results(ops, device, seqlen_q, heads):
    out, lse = decode_call(ops, device, 2, seqlen_q, heads, 1)
    assert out.shape == (2, seqlen_q, heads, 512) and lse.shape == (2, heads, seqlen_q)
    # Into given empty results as well.
    q = torch.zeros(2, seqlen_q, heads, 576, dtype=torch.bfloat16, device=device)
    kcache = torch.zeros(4, 64, 1, 576, dtype=torch.bfloat16, device=device)
    seqlens = torch.tensor([64, 64], dtype=torch.int32, device=device)
    plan = ops.get_mla_metadata(seqlens, 1, 1)
    ops.mha_fwd_kvcache_mla_out(q, kcache, None, 512, seqlens, torch.zeros(2, 1, dtype=torch.int32, device=device),
                                0.1, True, *plan, torch.empty_like(out), torch.empty_like(lse))


def edge_inputs(lengths, table_width, page_size):
    """A cache of 4 pages, every sequence's pages 0, 1, 2, 3, 0, ..."""
    d = vorel_mla.device
    kcache = torch.randn(4, page_size, 1, 576, generator=torch.Generator().manual_seed(0)).to(torch.bfloat16).to(d)
    table = torch.arange(table_width, dtype=torch.int32).repeat(len(lengths), 1) % 4
    seqlens = torch.tensor(lengths, dtype=torch.int32)
    return kcache, table, seqlens


def attend_edge(ops, kcache, table, seqlens, plan_lengths=None, edit_plan=None):
    """The call with a plan of two rows; returns its query and results."""
    d = vorel_mla.device
    q = torch.randn(len(seqlens), 1, 16, 576, generator=torch.Generator().manual_seed(1)).to(torch.bfloat16).to(d)
    meta, splits = ops.get_mla_metadata(torch.tensor(plan_lengths or seqlens.tolist(), dtype=torch.int32, device=d),
                                        16, SM_COUNT // 2)
    if edit_plan:
        meta = meta.cpu()
        edit_plan(meta)
        meta = meta.to(d)
    return q, *ops.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens.to(d), table.to(d), SCALE, False, meta, splits)


SM_COUNT = 132


def set_entry(b, i, page):
    def edit(table):
        table[b, i] = page
    return edit


# Arguments the entry cannot see through: a block table or plan that does not fit the lengths. The
# kernels check what they read and fail a device assertion saying what is wrong; on the emulated
# device the call raises it. (On a GPU the error surfaces at the stream's next synchronisation.)
# With pages of 16 tokens a key block spans four: entry 5 is the page of rows 16 to 31 of key
# block 1, and a table row of 9 entries covers 144 tokens.
NO_PAGE = "a block-table entry names no page of the key cache"
PAST_TABLE_ROW = "a sequence is longer than its block-table row covers"
NEGATIVE_LENGTH = "a length in seqlens_k is negative"
INT_MAX = 2**31 - 1
DEVICE_CHECKS = [
    pytest.param([70, 130], 64, 3, set_entry(1, 2, -1), None, None, NO_PAGE, id="page_minus_one"),
    pytest.param([70, 130], 64, 3, set_entry(0, 1, 2**31 - 1), None, None, NO_PAGE, id="page_past_the_cache"),
    pytest.param([70, 130], 16, 9, set_entry(1, 5, -1), None, None, NO_PAGE, id="page_16_minus_one"),
    pytest.param([70, 130], 16, 9, set_entry(0, 4, 4), None, None, NO_PAGE, id="page_16_past_the_cache"),
    # Block 2 of the second sequence, the third of its work item (blocks 4 to 2 of plan row 1): its
    # pages are checked inside the block loop.
    pytest.param([70, 320], 64, 5, set_entry(1, 2, -1), None, None, NO_PAGE, id="page_minus_one_in_the_loop"),
    pytest.param([70, 200], 64, 3, None, None, None, PAST_TABLE_ROW, id="sequence_past_its_table_row"),
    pytest.param([70, 145], 16, 9, None, None, None, PAST_TABLE_ROW, id="page_16_sequence_one_past_its_table_row"),
    # Block counts near the integer limit, in the planner and in the attention kernel.
    pytest.param([70, INT_MAX], 64, 3, None, None, None, PAST_TABLE_ROW, id="length_int_max"),
    pytest.param([-1, 130], 64, 3, None, None, None, NEGATIVE_LENGTH, id="negative_length_in_the_planner"),
    pytest.param([-1, 130], 64, 3, None, [70, 130], None, NEGATIVE_LENGTH, id="negative_length_in_the_attention"),
    pytest.param([70, 130], 64, 3, None, [70, 300], None,
                 "a plan row holds key blocks past its sequence's end (a plan for other lengths?)",
                 id="plan_for_longer_lengths"),
    pytest.param([70, 180], 64, 3, None, [70, 130], None,
                 "the plan does not reach the end of the batch (a plan for other lengths?)",
                 id="stale_plan_one_block_short"),
    # Row 0 then holds blocks past its sequence and row 1 starts elsewhere: whichever block's
    # check fails first is reported.
    pytest.param([70, 130], 64, 3, None, None, lambda meta: meta[0].__setitem__(3, 9999),
                 ("a plan row does not start where the one before it ends (a plan for other lengths?)",
                  "a plan row holds key blocks past its sequence's end (a plan for other lengths?)"),
                 id="garbage_end_token"),
    pytest.param([70, 130], 64, 3, None, None, lambda meta: meta[0].__setitem__(3, INT_MAX),
                 ("a plan row does not start where the one before it ends (a plan for other lengths?)",
                  "a plan row holds key blocks past its sequence's end (a plan for other lengths?)"),
                 id="end_token_int_max"),
    # Row 0's block would walk sequences past the batch's end, reading their lengths.
    pytest.param([70, 130], 64, 3, None, None, lambda meta: meta[0].__setitem__(2, 9999),
                 "a plan row ends in no sequence of the batch (a plan for another batch?)", id="garbage_last_index"),
    # The second sequence is split; the combine step's slot 0 must list it.
    pytest.param([70, 130], 64, 3, None, None, lambda meta: meta[0].__setitem__(5, 0),
                 "the plan does not list a split sequence for the combine step (a plan for other lengths?)",
                 id="split_sequence_not_listed"),
    # Nothing is split; a combine slot that lists a sequence anyway would overwrite its results.
    pytest.param([1, 0], 64, 3, None, None, lambda meta: meta[0].__setitem__(5, 0),
                 "the plan lists a sequence as split that num_splits does not split", id="unsplit_sequence_listed"),
    pytest.param([1, 0], 64, 3, None, None, lambda meta: meta[0].__setitem__(5, 2),
                 "the plan lists a split sequence outside the batch", id="listed_sequence_outside_the_batch"),
]


@emulated_only
@pytest.mark.parametrize("lengths, page_size, width, edit_table, plan_lengths, edit_plan, message", DEVICE_CHECKS)
def test_kernels_refuse_what_does_not_fit_the_lengths(ops, lengths, page_size, width, edit_table, plan_lengths,
                                                      edit_plan, message):
    kcache, table, seqlens = edge_inputs(lengths, width, page_size)
    if edit_table:
        edit_table(table)
    hooks = ctypes.CDLL(str(vorel_mla.library_path))
    try:
        with pytest.raises(RuntimeError) as caught:
            attend_edge(ops, kcache, table, seqlens, plan_lengths, edit_plan)
    finally:
        hooks.emu_testing_clear_sticky_error()  # a device assertion's error stays, as on a GPU
    assert re.search(r"CUDA error \(vorel_mla/vorel_fwd_mla_(kernel\.h|metadata\.cu):\d+\): unspecified launch "
                     r"failure: Assertion failed \(vorel_mla/(splitkv_plan_checks\.h|vorel_fwd_mla_kernel\.h|"
                     r"vorel_fwd_mla_metadata\.cu):\d+\): "
                     + "(" + "|".join(map(re.escape, (message,) if isinstance(message, str) else message)) + ")",
                     str(caught.value)), str(caught.value)
    # The process goes on: the same call on fitting arguments gives the reference's answer.
    lengths = [min(max(n, 0), 1000) for n in lengths]
    kcache, table, seqlens = edge_inputs(lengths, -(-max(lengths) // page_size), page_size)
    q, out, lse = attend_edge(ops, kcache, table, seqlens)
    assert_matches_reference((q, kcache, table, seqlens), out, lse, causal=False)
