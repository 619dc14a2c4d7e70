"""The typed entries of the package and the operators' shape-only implementations."""
import ctypes

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

import vorel_mla
from conftest import emulated_only, needs_device
from test_attention import SCALE, decode_inputs

pytestmark = needs_device

bf16, fp16 = torch.bfloat16, torch.float16

# lengths, query heads, key/value heads, query positions, causal, element type, value cache given
LAYOUTS = [
    pytest.param([100], 16, 1, 1, False, bf16, True, id="one_sequence_16_heads"),
    pytest.param([40, 300], 32, 2, 2, True, fp16, True, id="two_kv_heads_two_positions_causal"),
    pytest.param([0, 65, 700], 128, 1, 1, False, bf16, False, id="128_heads_no_value_cache"),
    pytest.param([70, 200], 16, 1, 3, True, bf16, True, id="three_positions_causal"),
]


def decode_call(layout):
    lengths, heads, heads_k, seqlen_q, causal, dtype, with_vcache = layout
    q, kcache, table, seqlens = decode_inputs(lengths, heads, seqlen_q, dtype, heads_k)
    vcache = kcache[..., :512] if with_vcache else None
    return (q, kcache, vcache, 512, seqlens, table, SCALE, causal), (seqlens, seqlen_q * heads // heads_k, heads_k)


@pytest.mark.parametrize("layout", [p.values for p in LAYOUTS], ids=[p.id for p in LAYOUTS])
def test_entries_equal_the_operators(ops, layout):
    attention_args, plan_args = decode_call(layout)
    plan = vorel_mla.get_mla_metadata(*plan_args)
    raw_plan = ops.get_mla_metadata(*plan_args)
    assert isinstance(plan, tuple) and len(plan) == 2
    assert torch.equal(plan[0], raw_plan[0]) and torch.equal(plan[1], raw_plan[1])
    got = vorel_mla.mha_fwd_kvcache_mla(*attention_args, *plan)
    want = ops.mha_fwd_kvcache_mla(*attention_args, *raw_plan)
    assert isinstance(got, tuple) and all(torch.equal(a, b) for a, b in zip(got, want))


def test_entries_raise_the_operators_errors(device):
    with pytest.raises(RuntimeError, match=r"Expected seqlens_k.dtype\(\) == torch::kInt32"):
        vorel_mla.get_mla_metadata(torch.ones(2, dtype=torch.int64, device=device), 16, 1)
    (q, kcache, *rest), plan_args = decode_call(LAYOUTS[0].values)
    with pytest.raises(RuntimeError, match="query and key must have the same dtype"):
        vorel_mla.mha_fwd_kvcache_mla(q, kcache.half(), *rest, *vorel_mla.get_mla_metadata(*plan_args))


# The layouts cover the kernels writing given results in place (one position, or one key/value
# head for the output) and through a copy (the log-sum-exp of several positions, the output of
# several key/value heads).
@pytest.mark.parametrize("layout", [p.values for p in LAYOUTS], ids=[p.id for p in LAYOUTS])
def test_given_results_hold_the_allocating_calls_bits(layout):
    attention_args, plan_args = decode_call(layout)
    plan = vorel_mla.get_mla_metadata(*plan_args)
    want = vorel_mla.mha_fwd_kvcache_mla(*attention_args, *plan)
    # NaN shows any element the call left alone (no result is NaN).
    out, lse = (torch.full(t.shape, float("nan"), dtype=t.dtype, device=t.device) for t in want)
    got = vorel_mla.mha_fwd_kvcache_mla(*attention_args, *plan, out=out, lse=lse)
    assert got[0] is out and got[1] is lse
    assert torch.equal(out, want[0]) and torch.equal(lse, want[1])
    # One of them alone: the other is new.
    only_out = vorel_mla.mha_fwd_kvcache_mla(*attention_args, *plan, out=torch.empty_like(out))
    only_lse = vorel_mla.mha_fwd_kvcache_mla(*attention_args, *plan, lse=torch.empty_like(lse))
    assert all(torch.equal(a, b) for a, b in zip(only_out + only_lse, want + want))
    # The optional arguments are keyword-only: positional ones after the plan are refused, not taken
    # for out, lse or k_scale.
    for extra in ([out], [out, lse], [out, lse, None]):
        with pytest.raises(TypeError, match="positional argument"):
            vorel_mla.mha_fwd_kvcache_mla(*attention_args, *plan, *extra)


def metadata(tensor):
    """What tracing relies on; the stride of a dimension of size 1 is never used."""
    strides = [stride for size, stride in zip(tensor.shape, tensor.stride()) if size != 1]
    return tensor.shape, strides, tensor.dtype, tensor.device.type


@pytest.mark.parametrize("layout", [p.values for p in LAYOUTS], ids=[p.id for p in LAYOUTS])
def test_fakes_give_the_real_results_metadata(ops, layout):
    attention_args, plan_args = decode_call(layout)
    plan = ops.get_mla_metadata(*plan_args)
    real = [*plan, *ops.mha_fwd_kvcache_mla(*attention_args, *plan)]
    with FakeTensorMode() as mode:
        fake_args = [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in attention_args]
        fake_plan = ops.get_mla_metadata(mode.from_tensor(plan_args[0]), *plan_args[1:])
        fake = [*fake_plan, *ops.mha_fwd_kvcache_mla(*fake_args, *fake_plan)]
    assert [metadata(t) for t in fake] == [metadata(t) for t in real]


@emulated_only
def test_fake_plan_follows_the_multiprocessor_count():
    hooks = ctypes.CDLL(str(vorel_mla.library_path))
    lengths = torch.ones(3, dtype=torch.int32, device="meta")
    hooks.emu_testing_set_device_properties(9, 0, 100)
    try:
        assert vorel_mla.fakes.multiprocessor_count() == 100
        assert [t.shape for t in vorel_mla.get_mla_metadata(lengths, 65, 2)] == [(25, 8), (4,)]
    finally:
        hooks.emu_testing_reset_device_properties()
    assert vorel_mla.get_mla_metadata(lengths, 128, 1)[0].shape == (66, 8)
