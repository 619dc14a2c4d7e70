"""The decode attention entry: its argument checks and their order, the shapes of its results, and
the launch layer's refusals, which end the process."""
import ctypes
import re

import pytest
import torch

import vorel_mla
from conftest import emulated_only, needs_device, run_python

DEFAULT_TEXT = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"
# A tensor the entry must refuse as not on its device. The dispatcher would refuse such a call
# before the entry runs, so the checks are reached by dispatching straight to the build's kernel.
OTHER_DEVICE = "cpu" if vorel_mla.build == "sm90" else "meta"
BUILD_KEY = torch._C.DispatchKeySet(
    torch._C.DispatchKey.CUDA if vorel_mla.build == "sm90" else torch._C.DispatchKey.CPU)


def valid_arguments():
    """Descriptions of arguments that pass every check: 2 sequences, 2 positions, 16 query heads
    on 1 key/value head, 4 pages of 64 tokens, a plan of 2 rows."""
    return {
        "sm": (9, 0),
        "q": dict(shape=[2, 2, 16, 576], dtype=torch.bfloat16),
        "kcache": dict(shape=[4, 64, 1, 576], dtype=torch.bfloat16),
        "vcache": dict(shape=[4, 64, 1, 512], dtype=torch.bfloat16),
        "head_size_v": 512,
        "seqlens_k": dict(shape=[2], dtype=torch.int32),
        "block_table": dict(shape=[2, 2], dtype=torch.int32),
        "tile_scheduler_metadata": dict(shape=[2, 8], dtype=torch.int32),
        "num_splits": dict(shape=[3], dtype=torch.int32),
    }


def build(shape, dtype, device=None, unit_last=True, contiguous=True):
    """A zero tensor; unit_last=False doubles its last stride, contiguous=False its first."""
    full = list(shape)
    full[-1] *= 1 if unit_last else 2
    full[0] *= 1 if contiguous else 2
    t = torch.zeros(full, dtype=dtype, device=device or vorel_mla.device)
    t = t if unit_last else t[..., ::2]
    return t if contiguous else t[::2]


def call_entry(args):
    t = {name: build(**desc) for name, desc in args.items() if isinstance(desc, dict)}
    hooks = ctypes.CDLL(str(vorel_mla.library_path)) if args["sm"] != (9, 0) else None
    if hooks:
        hooks.emu_testing_set_device_properties(*args["sm"], 132)
    try:
        return vorel_mla.ops.mha_fwd_kvcache_mla.default.redispatch(
            BUILD_KEY, t["q"], t["kcache"], t.get("vcache"), args["head_size_v"], t["seqlens_k"],
            t["block_table"], 0.1, True, t["tile_scheduler_metadata"], t["num_splits"])
    finally:
        if hooks:
            hooks.emu_testing_reset_device_properties()


def mutate(name, **changes):
    return lambda args: args[name].update(changes)


def resize(name, index, size):
    return lambda args: args[name]["shape"].__setitem__(index, size)


# One violation per check, in the entry's check order, with the first line of its error. Each
# change leaves every earlier check satisfied, so applying any suffix of the table together shows
# which check comes first.
CHECKS = [
    pytest.param(lambda a: a.update(sm=(8, 0)), RuntimeError, "Expected is_sm90 to be true, but got false." + DEFAULT_TEXT,
                 id="not_sm90", marks=emulated_only),
    pytest.param(mutate("kcache", dtype=torch.float16), RuntimeError, "query and key must have the same dtype",
                 id="key_dtype"),
    pytest.param(mutate("q", device=OTHER_DEVICE), RuntimeError, "q must be on CUDA", id="q_device"),
    pytest.param(mutate("kcache", device=OTHER_DEVICE), RuntimeError, "kcache must be on CUDA", id="kcache_device"),
    pytest.param(mutate("vcache", device=OTHER_DEVICE), RuntimeError, "vcache must be on CUDA", id="vcache_device"),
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
    pytest.param(mutate("block_table", unit_last=False), RuntimeError,
                 "block_table must have contiguous last dimension", id="block_table_last_stride"),
    pytest.param(lambda a: a["q"].update(shape=a["q"]["shape"][:2] + [a["q"]["shape"][2] * a["q"]["shape"][3]]),
                 RuntimeError, "q must have four dimensions (batch_size, seqlen_q, num_heads, head_size), got 3",
                 id="q_three_dimensions"),
    pytest.param(resize("q", 3, 570), RuntimeError, "head_size should be a multiple of 8", id="head_size"),
    pytest.param(lambda a: a.update(head_size_v=500), RuntimeError, "head_size_v should be a multiple of 32",
                 id="head_size_v"),
    pytest.param(lambda a: a["block_table"].update(shape=a["block_table"]["shape"][:1]), IndexError,
                 "Dimension out of range (expected to be in range of [-1, 0], but got 1)", id="block_table_one_dim"),
    pytest.param(resize("q", 0, 0), RuntimeError, "batch size must be postive", id="empty_batch"),
    pytest.param(resize("kcache", 2, 0), RuntimeError, "kcache must have at least one key/value head, got 0",
                 id="no_kv_heads"),
    pytest.param(resize("kcache", 2, 3), RuntimeError,
                 "Number of heads in key/value must divide number of heads in query", id="kv_heads_divide"),
    pytest.param(lambda a: a["kcache"]["shape"].append(1), RuntimeError,
                 "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)", id="kcache_shape"),
    pytest.param(resize("vcache", 0, 3), RuntimeError,
                 "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)", id="vcache_pages"),
    pytest.param(resize("vcache", 3, 576), RuntimeError,
                 "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)",
                 id="vcache_is_whole_key_cache"),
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
    pytest.param(resize("tile_scheduler_metadata", 1, 5), RuntimeError,
                 "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false."
                 + DEFAULT_TEXT, id="plan_row_width"),
    pytest.param(mutate("tile_scheduler_metadata", device=OTHER_DEVICE), RuntimeError,
                 "tile_scheduler_metadata must be on CUDA", id="plan_device"),
    pytest.param(mutate("tile_scheduler_metadata", contiguous=False), RuntimeError,
                 "tile_scheduler_metadata must be contiguous", id="plan_contiguous"),
    pytest.param(mutate("num_splits", dtype=torch.int64), RuntimeError, "num_splits must have dtype int32",
                 id="num_splits_dtype"),
    pytest.param(mutate("num_splits", device=OTHER_DEVICE), RuntimeError, "num_splits must be on CUDA",
                 id="num_splits_device"),
    pytest.param(mutate("num_splits", contiguous=False), RuntimeError, "num_splits must be contiguous",
                 id="num_splits_contiguous"),
    pytest.param(lambda a: (resize("q", 3, 512)(a), resize("kcache", 3, 512)(a)), RuntimeError,
                 "Expected head_size == 576 to be true, but got false." + DEFAULT_TEXT, id="head_size_576"),
    pytest.param(lambda a: [a[n].update(dtype=torch.float32) for n in ("q", "kcache", "vcache")], RuntimeError,
                 "Unsupported tensor dtype for query", id="float32_query"),
]


@needs_device
@pytest.mark.parametrize("change, error, message", CHECKS)
def test_each_check_is_reachable(change, error, message):
    args = valid_arguments()
    change(args)
    with pytest.raises(error) as caught:
        call_entry(args)
    assert str(caught.value).splitlines()[0] == message


@needs_device
@pytest.mark.parametrize("change, error, message", CHECKS)
def test_first_failing_check_wins(change, error, message):
    args = valid_arguments()
    # The later violations first: the check under test then fails alongside all of them.
    later = [c.values[0] for c in CHECKS][[c.values[0] for c in CHECKS].index(change) + 1:]
    for other in reversed(later):
        other(args)
    change(args)
    with pytest.raises(error) as caught:
        call_entry(args)
    assert str(caught.value).splitlines()[0] == message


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
    meta, splits = ops.get_mla_metadata(seqlens, seqlen_q * heads // heads_k, heads_k)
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


def run_decode(head_size_v=512, value_offset=0, page_size=64, sm_count=None):
    """Runs one decode call in a new interpreter; the launch layer is expected to end it."""
    set_sms = (f"ctypes.CDLL(str(vorel_mla.library_path)).emu_testing_set_device_properties(9, 0, {sm_count})\n"
               if sm_count else "")
    return run_python(
        "import ctypes, torch, vorel_mla\n"
        + set_sms +
        "d = vorel_mla.device\n"
        f"kcache = torch.zeros(4, {page_size}, 1, 576, dtype=torch.bfloat16, device=d)\n"
        "seqlens = torch.tensor([5, 70], dtype=torch.int32, device=d)\n"
        "meta, splits = vorel_mla.ops.get_mla_metadata(seqlens, 16, 1)\n"
        "q = torch.zeros(2, 1, 16, 576, dtype=torch.bfloat16, device=d)\n"
        "table = torch.tensor([[0, 1, 2], [1, 2, 3]], dtype=torch.int32, device=d)\n"
        f"vorel_mla.ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., {value_offset}:{value_offset + head_size_v}], "
        f"{head_size_v}, seqlens, table, 0.1, False, meta, splits)\n"
        "print('returned')\n")


def assert_ends_with(done, condition):
    assert done.returncode == 1, done.stderr
    assert "returned" not in done.stdout
    assert re.fullmatch(r"Assertion failed \(vorel_mla/vorel_fwd_mla_kernel\.h:\d+\): " + re.escape(condition) + "\n",
                        done.stderr), done.stderr


@needs_device
@pytest.mark.parametrize("kwargs, condition", [
    (dict(head_size_v=544), "params.d_v == 512"),  # a multiple of 32, so the entry takes it
    (dict(value_offset=64), "params.k_ptr == params.v_ptr"),  # values must be the keys' first channels
    (dict(page_size=32), "params.page_block_size == Kernel_traits::kBlockN"),
], ids=["value_head_size", "value_cache_elsewhere", "page_size"])
def test_launch_layer_refuses_before_any_launch(kwargs, condition):
    assert_ends_with(run_decode(**kwargs), condition)


@emulated_only
def test_more_than_160_plan_rows_end_the_process():
    # 161 multiprocessors give 161 plan rows: the attention kernel runs, no combine instance fits.
    assert_ends_with(run_decode(sm_count=161), "false")


@emulated_only
def test_more_splits_than_the_combine_instance_takes_trap():
    # A hand-made plan: 32 empty rows (32-split combine) but 33 splits claimed for the sequence.
    done = run_python(
        "import torch, vorel_mla\n"
        "kcache = torch.zeros(1, 64, 1, 576, dtype=torch.bfloat16)\n"
        "meta = torch.tensor([[1, 0, 0, 0, 0, 0, 0, 0]] * 32, dtype=torch.int32)\n"
        "vorel_mla.ops.mha_fwd_kvcache_mla(torch.zeros(1, 1, 16, 576, dtype=torch.bfloat16), kcache, None, 512,\n"
        "    torch.tensor([64], dtype=torch.int32), torch.zeros(1, 1, dtype=torch.int32), 0.1, False, meta,\n"
        "    torch.tensor([0, 33], dtype=torch.int32))\n"
        "print('returned')\n")
    assert done.returncode == 1
    assert "returned" not in done.stdout
    assert re.match(r"Assertion failed \(vorel_mla/vorel_fwd_mla_kernel\.h:\d+\): actual_num_splits <= kMaxSplits\n",
                    done.stdout), done.stdout
    assert re.fullmatch(r"CUDA error \(vorel_mla/vorel_fwd_mla_kernel\.h:\d+\): unspecified launch failure\n",
                        done.stderr), done.stderr
