"""The cache writer: every layout bit for bit against the Python model of cache_layouts.py, the
round trip through the attention step against the float64 reference, and the device checks."""
import ctypes
import re

import pytest
import torch

import cache_layouts as layouts
import vorel_mla
from conftest import emulated_only, needs_device
from test_attention import SCALE, assert_matches_reference, decode_inputs, plan_for

pytestmark = needs_device

bf16, fp16, E4M3 = torch.bfloat16, torch.float16, torch.float8_e4m3fn


def new_tokens(num_tokens, heads_k, dtype, seed=0):
    """latent and rope as the two parts of one (T, heads_k, 576) projection, of magnitudes from
    2^-24 to about 2^7, with zeros of both signs; token 0 has an all-zero group, token 1 a group
    of subnormal values (bfloat16: below 2^-126, so amax / 448 lies below the scales' floor),
    token 2 a group of one large channel among small ones, whose quotients are e4m3 subnormals,
    and token 3 a group whose amax is 448 x 2^-3, a power-of-two scale's edge."""
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(num_tokens, heads_k, 576, generator=g) * torch.exp2(torch.randint(-24, 6, (1, 1, 576), generator=g))
    x[..., ::37] = 0.0
    x[..., 5::41] = -0.0
    x[0, :, 128:256] = 0.0
    x[1, :, 256:384] = torch.randn(heads_k, 128, generator=g) * (2.0**-130 if dtype == bf16 else 2.0**-20)
    x[2, :, 384:512] *= 2.0**-12
    x[2, :, 400] = 300.0
    x[3, :, :128] = x[3, :, :128].clamp(-50.0, 50.0)
    x[3, :, 7] = -56.0
    x = x.to(dtype)
    return x[..., :512], x[..., 512:]


# The cache's type, the Python model of a token's row, and the writer's options.
SIXTEEN_BIT = "16-bit"
TENSOR_SCALE = "e4m3 tensor scale"
TOKENS = "656-byte tokens"
LAYOUTS = {
    SIXTEEN_BIT: (None, lambda latent, rope, **_: layouts.sixteen_bit(latent, rope)),
    TENSOR_SCALE: (E4M3, lambda latent, rope, k_scale, **_: layouts.quantise_tensor(latent, rope, k_scale)),
    TOKENS: (torch.uint8, lambda latent, rope, power_of_two_scales=False, **_:
             layouts.pack_tokens(latent, rope, power_of_two_scales)),
}


def empty_cache(layout, dtype, num_blocks, page_size, heads_k, fill):
    """A cache of the layout, every byte `fill`, as heads 1 .. heads_k of a pool with one head
    more (so that its strides are not those of a contiguous cache and head 0 shows stray writes)."""
    cache_type = LAYOUTS[layout][0] or dtype
    row = layouts.TOKEN_BYTES if layout == TOKENS else 576
    pool = torch.full((num_blocks, page_size, heads_k + 1, row * cache_type.itemsize), fill, dtype=torch.uint8)
    return pool.to(vorel_mla.device).view(cache_type)[:, :, 1:]


def head_0_of_pool(cache):
    """The bytes of the pool's head 0 beside a cache of empty_cache: (num_blocks, page_size, row)."""
    rows = cache.view(torch.uint8)
    return rows.as_strided((*rows.shape[:2], rows.shape[3]), (rows.stride(0), rows.stride(1), 1),
                           rows.storage_offset() - rows.stride(2))


def options(layout, k_scale, power_of_two_scales):
    if layout == TENSOR_SCALE:
        return dict(k_scale=torch.tensor([k_scale], dtype=torch.float32, device=vorel_mla.device))
    return dict(power_of_two_scales=True) if power_of_two_scales else {}


# layout, input type, page size, slot type, power-of-two scales. The tensor scale 0.0123 puts the
# largest inputs past 448 (saturated) and many small ones among the e4m3 subnormals.
BIT_CASES = [
    pytest.param(SIXTEEN_BIT, bf16, 64, torch.int32, False, id="16_bit_bf16_page_64"),
    pytest.param(SIXTEEN_BIT, fp16, 1, torch.int64, False, id="16_bit_fp16_page_1"),
    pytest.param(TENSOR_SCALE, bf16, 256, torch.int64, False, id="tensor_scale_bf16_page_256"),
    pytest.param(TENSOR_SCALE, fp16, 64, torch.int32, False, id="tensor_scale_fp16_page_64"),
    pytest.param(TOKENS, bf16, 64, torch.int32, False, id="tokens_page_64"),
    pytest.param(TOKENS, bf16, 1, torch.int64, True, id="tokens_power_of_two_page_1"),
    pytest.param(TOKENS, bf16, 256, torch.int32, True, id="tokens_power_of_two_page_256"),
]


@pytest.mark.parametrize("layout, dtype, page_size, slot_type, power_of_two", BIT_CASES)
def test_writes_the_model_bit_for_bit(layout, dtype, page_size, slot_type, power_of_two):
    num_tokens, heads_k, k_scale = 24, 2, 0.0123
    latent, rope = new_tokens(num_tokens, heads_k, dtype)
    num_blocks = -(-2 * num_tokens // page_size)
    cache = empty_cache(layout, dtype, num_blocks, page_size, heads_k, fill=0x5a)
    # Distinct slots anywhere in the cache, every fourth token a padding row.
    slots = torch.randperm(num_blocks * page_size, generator=torch.Generator().manual_seed(1))[:num_tokens]
    slots[3::4] = -1
    want = cache.cpu().clone()
    rows = LAYOUTS[layout][1](latent, rope, k_scale=k_scale, power_of_two_scales=power_of_two)
    written = slots >= 0
    want.view(-1, *want.shape[2:])[slots[written]] = rows[written]

    d = vorel_mla.device
    vorel_mla.write_cache(latent.to(d), rope.to(d), cache, slots.to(slot_type).to(d),
                          **options(layout, k_scale, power_of_two))
    # Bytes, since unwritten rows and the model's saturated values may be NaN patterns; the pool's
    # head 0 (outside the cache) must be as it was.
    assert torch.equal(cache.cpu().view(torch.uint8), want.view(torch.uint8))
    assert (head_0_of_pool(cache).cpu() == 0x5a).all()


@pytest.mark.parametrize("num_tokens, heads_k", [(0, 2), (3, 0)], ids=["no_tokens", "no_heads"])
def test_no_token_rows_write_nothing(num_tokens, heads_k):
    d = vorel_mla.device
    latent, rope = (torch.ones(num_tokens, heads_k, n, dtype=bf16, device=d) for n in (512, 64))
    cache = torch.zeros(2, 64, heads_k, 656, dtype=torch.uint8, device=d)
    vorel_mla.write_cache(latent, rope, cache, torch.zeros(num_tokens, dtype=torch.int64, device=d))
    assert not cache.any()


def slots_of(table, lengths, page_size):
    """The slot of every cached token of every sequence, in order, with a padding slot (-1) after
    every seventh."""
    slots = []
    for b, n in enumerate(lengths):
        for t in range(n):
            slots.append(int(table[b, t // page_size]) * page_size + t % page_size)
            if len(slots) % 8 == 7:
                slots.append(-1)
    return torch.tensor(slots, dtype=torch.int64)


# The attention call's options for a layout and what it reads: the cache dequantised by the model.
ROUND_TRIP_LAYOUTS = [
    pytest.param(SIXTEEN_BIT, lambda k_scale: {}, lambda cache, k_scale: cache, id="16_bit"),
    pytest.param(TENSOR_SCALE, lambda k_scale: dict(k_scale=k_scale),
                 lambda cache, k_scale: cache.double() * k_scale.item(), id="tensor_scale"),
    pytest.param(TOKENS, lambda k_scale: {}, lambda cache, k_scale: layouts.dequantise_tokens(cache),
                 id="656_byte_tokens"),
]
# lengths, query heads (on one key/value head), query positions, causal, page size, plan rows.
ROUND_TRIP_STEPS = [
    pytest.param([1, 63, 64, 65, 700], 16, 1, False, 64, None, id="page_64_mixed_lengths"),
    pytest.param([5, 130, 0], 16, 2, True, 1, 2, id="page_1_causal_split"),
    pytest.param([300, 1000, 2], 32, 2, True, 256, 4, id="page_256_causal_split"),
]


@pytest.mark.parametrize("layout, attend_options, dequantise", ROUND_TRIP_LAYOUTS)
@pytest.mark.parametrize("lengths, heads, seqlen_q, causal, page_size, rows", ROUND_TRIP_STEPS)
def test_round_trip_through_the_attention_step(ops, layout, attend_options, dequantise, lengths, heads, seqlen_q,
                                               causal, page_size, rows):
    d = vorel_mla.device
    q, kcache, table, seqlens = decode_inputs(lengths, heads, seqlen_q, bf16, seed=page_size, page_size=page_size)
    # Every byte the writer leaves is a NaN pattern of every layout: a read of one shows.
    cache = empty_cache(layout, bf16, kcache.shape[0], page_size, 1, fill=0xff)
    slots = slots_of(table.cpu(), lengths, page_size)
    x = torch.randn(len(slots), 1, 576, generator=torch.Generator().manual_seed(2)).to(bf16)
    x[slots < 0] = float("nan")
    k_scale = torch.tensor([0.05], dtype=torch.float32, device=d)
    vorel_mla.write_cache(x[..., :512].to(d), x[..., 512:].to(d), cache, slots.to(d),
                          **options(layout, k_scale.item(), False))
    plan = plan_for(ops, seqlens, seqlen_q * heads, 1, rows)
    out, lse = vorel_mla.mha_fwd_kvcache_mla(q, cache, None, 512, seqlens, table, SCALE, causal, *plan,
                                             **attend_options(k_scale))
    assert_matches_reference((q, dequantise(cache.cpu(), k_scale), table, seqlens), out, lse, causal)


SLOT = "a slot names no token of the cache (a slot is page x page_block_size + offset, or -1)"
BAD_SCALE = "k_scale is not a positive finite number"


# Slots and a scale that only the device holds: 2 pages of 64 tokens.
@emulated_only
@pytest.mark.parametrize("layout, slots, k_scale, message", [
    pytest.param(TOKENS, [0, -2], None, SLOT, id="slot_minus_two"),
    pytest.param(SIXTEEN_BIT, [0, 128], None, SLOT, id="slot_one_past_the_cache"),
    pytest.param(TENSOR_SCALE, [2**40, 1], 1.0, SLOT, id="slot_of_64_bits"),
    *[pytest.param(TENSOR_SCALE, [0, 1], scale, BAD_SCALE, id=f"k_scale_{scale}")
      for scale in (0.0, -1.0, float("inf"), float("nan"))],
])
def test_device_checks(layout, slots, k_scale, message):
    latent, rope = new_tokens(4, 1, bf16)
    latent, rope = latent[:2], rope[:2]
    cache = empty_cache(layout, bf16, 2, 64, 1, fill=0)
    write = lambda slots: vorel_mla.write_cache(latent, rope, cache, torch.tensor(slots),  # noqa: E731
                                                **options(layout, k_scale, False))
    hooks = ctypes.CDLL(str(vorel_mla.library_path))
    try:
        with pytest.raises(RuntimeError) as caught:
            write(slots)
    finally:
        hooks.emu_testing_clear_sticky_error()  # a device assertion's error stays, as on a GPU
    assert re.search(r"CUDA error \(vorel_mla/cache_writer/cache_write\.cu:\d+\): unspecified launch failure: "
                     r"Assertion failed \(vorel_mla/cache_writer/cache_write_kernel\.h:\d+\): " + re.escape(message),
                     str(caught.value)), str(caught.value)
    if message == SLOT:  # the process goes on: the same write to slots in the cache works
        write([0, 127])
        assert cache.view(torch.uint8).any()
