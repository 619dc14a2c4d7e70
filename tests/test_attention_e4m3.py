"""Decode attention over the two 8-bit caches. An e4m3 cache with one float32 scale: the same bits
as the 16-bit kernel on the widened cache where the scale is a power of two, the float64
reference for other scales, and the refusals of the entry. A cache of 656-byte tokens (e4m3
latent channels with a float32 scale per 128 of them, then bfloat16 rope channels): the float64
reference on the cache dequantised from its bytes, which is also what the 16-bit kernel reads."""
import ctypes
import re

import pytest
import torch

import vorel_mla
from conftest import emulated_only, needs_device
from test_attention import SCALE, assert_matches_reference, decode_inputs, plan_for, shared_and_unreadable

pytestmark = needs_device

E4M3 = torch.float8_e4m3fn
bf16, fp16 = torch.bfloat16, torch.float16


def e4m3_inputs(lengths, heads, seqlen_q, dtype, page_size, seed=0):
    """decode_inputs with its cache rounded to e4m3 (values of about 1, far inside e4m3's range),
    pages past the sequences' ends unreadable as in test_attention."""
    q, kcache, table, seqlens = decode_inputs(lengths, heads, seqlen_q, dtype, seed=seed, page_size=page_size)
    kcache, table = shared_and_unreadable(kcache.to(E4M3), table, lengths, page_size)
    return q, kcache, table, seqlens


def attend_e4m3(q, kcache, table, seqlens, causal, plan, scale, vcache=True, softmax_scale=SCALE):
    k_scale = torch.tensor([scale], dtype=torch.float32, device=vorel_mla.device)
    return vorel_mla.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512] if vcache else None, 512, seqlens, table,
                                         softmax_scale, causal, *plan, k_scale=k_scale)


# lengths, query heads, query positions, causal, query type, page size, scale, plan rows.
IDENTITY_CASES = [
    pytest.param([1, 63, 64, 65, 130, 0], 16, 1, False, bf16, 64, 1.0, None, id="bf16_page_64_scale_1"),
    pytest.param([5, 700, 129], 16, 2, True, fp16, 16, 2.0**3, None, id="fp16_page_16_causal"),
    pytest.param([1, 3000], 16, 1, False, bf16, 256, 2.0**-9, 4, id="bf16_page_256_split"),
    pytest.param([70, 200], 1, 80, True, fp16, 1, 2.0**1, 1, id="fp16_page_1_causal_80_positions"),
]


@pytest.mark.parametrize("lengths, heads, seqlen_q, causal, dtype, page_size, scale, rows", IDENTITY_CASES)
def test_power_of_two_scale_is_the_16_bit_kernel_on_the_widened_cache(ops, lengths, heads, seqlen_q, causal, dtype,
                                                                        page_size, scale, rows):
    q, kcache, table, seqlens = e4m3_inputs(lengths, heads, seqlen_q, dtype, page_size)
    plan = plan_for(ops, seqlens, seqlen_q * heads, 1, rows)
    out, lse = attend_e4m3(q, kcache, table, seqlens, causal, plan, scale, vcache=page_size != 1)
    wide = kcache.to(dtype)
    want_out, want_lse = ops.mha_fwd_kvcache_mla(q, wide, wide[..., :512], 512, seqlens, table, SCALE * scale, causal,
                                                 *plan)
    # A float16 output below 2^-14 is subnormal in the 16-bit run, rounded to a multiple of 2^-24
    # there before the scaling; the scaled run rounds it at its own place.
    exact = want_out.abs() >= 2.0**-14 if dtype == fp16 else torch.ones_like(want_out, dtype=torch.bool)
    assert torch.equal(out[exact], (want_out * scale)[exact])
    assert ((out - want_out * scale).abs()[~exact] <= scale * 2.0**-25).all()
    assert torch.equal(lse, want_lse)


# Other scales: the kernel's only roundings beyond the 16-bit kernel's are the float32 products
# softmax_scale x scale (and its log2 e twin) and scale / row sum, each 2^-24 relative: inside the
# float32 allowance of the reference bound, which is taken on the dequantised cache. A scale of
# zero (an all-zero cache quantised), or one whose product with softmax_scale underflows float32,
# gives every visible key the weight 1: causal rows of one sequence see different counts of keys.
# A plan of two rows makes a block walk several sequences and split one, so the query tile is
# copied and oriented anew for each, and the splits are merged.
@pytest.mark.parametrize("dtype, scale, softmax_scale, rows", [
    pytest.param(fp16, 0.37, SCALE, None, id="fp16_scale_0.37"),
    pytest.param(bf16, 3.0e-7, SCALE, None, id="bf16_tiny_scale"),
    pytest.param(bf16, 7.0e3, SCALE, None, id="bf16_large_scale"),
    pytest.param(bf16, 0.0, SCALE, 2, id="bf16_zero_scale"),
    pytest.param(fp16, -0.37, SCALE, 2, id="fp16_negative_scale"),
    pytest.param(bf16, 1.0e-17, 1.0e-30, None, id="bf16_scale_whose_product_underflows"),
])
def test_matches_reference_on_the_dequantised_cache(ops, dtype, scale, softmax_scale, rows):
    lengths = [65, 1000, 3]
    q, kcache, table, seqlens = e4m3_inputs(lengths, 16, 2, dtype, 64, seed=3)
    plan = plan_for(ops, seqlens, 2 * 16, 1, rows)
    out, lse = attend_e4m3(q, kcache, table, seqlens, True, plan, scale, softmax_scale=softmax_scale)
    dequantised = kcache.double() * torch.tensor(scale, dtype=torch.float32).item()
    assert_matches_reference((q, dequantised, table, seqlens), out, lse, causal=True, scale=softmax_scale)


# The scale is read on the device only: a NaN or infinite one, or one whose product with
# softmax_scale overflows float32, fails the kernel's check, and later calls run as ever.
@emulated_only
@pytest.mark.parametrize("scale, softmax_scale", [(float("nan"), SCALE), (float("-inf"), SCALE), (1.0e30, 1.0e10)],
                         ids=["nan", "minus_infinity", "product_overflows"])
def test_a_scale_that_is_not_finite_fails_a_device_check(ops, scale, softmax_scale):
    q, kcache, table, seqlens = e4m3_inputs([70, 130], 16, 1, bf16, 64)
    plan = plan_for(ops, seqlens, 16, 1)
    hooks = ctypes.CDLL(str(vorel_mla.library_path))
    try:
        with pytest.raises(RuntimeError, match=re.escape(
                "k_scale is NaN or infinite, or its product with softmax_scale overflows float32")):
            attend_e4m3(q, kcache, table, seqlens, False, plan, scale, softmax_scale=softmax_scale)
    finally:
        hooks.emu_testing_clear_sticky_error()  # a device assertion's error stays, as on a GPU
    out, lse = attend_e4m3(q, kcache, table, seqlens, False, plan, 0.5)
    assert_matches_reference((q, kcache.double() * 0.5, table, seqlens), out, lse, causal=False)


def refused_call(change):
    q, kcache, table, seqlens = e4m3_inputs([64, 64], 16, 1, bf16, 64)
    args = dict(q=q, kcache=kcache, vcache=None, table=table, k_scale=torch.ones(1, device=vorel_mla.device))
    change(args)
    plan = vorel_mla.get_mla_metadata(seqlens, 16, 1)
    return lambda: vorel_mla.mha_fwd_kvcache_mla(args["q"], args["kcache"], args["vcache"], 512, seqlens, args["table"],
                                                 SCALE, False, *plan, k_scale=args["k_scale"])


def misaligned(kcache):
    """The cache's bytes from the eighth on: every row 8 bytes off a 16-byte boundary."""
    wider = torch.zeros(*kcache.shape[:3], 592, dtype=E4M3, device=kcache.device)
    return wider[..., 8:584]


@pytest.mark.parametrize("change, message", [
    (lambda a: a.update(k_scale=None), "a float8_e4m3fn key cache needs k_scale"),
    (lambda a: a.update(k_scale=a["k_scale"].double()), "k_scale must be one float32 element"),
    (lambda a: a.update(k_scale=torch.ones(2, device=vorel_mla.device)), "k_scale must be one float32 element"),
    (lambda a: a.update(kcache=a["kcache"].to(bf16)), "k_scale scales float8_e4m3fn key caches only"),
    (lambda a: a.update(q=a["q"].to(E4M3)), "Unsupported tensor dtype for query"),
    (lambda a: a.update(kcache=a["kcache"].to(torch.float8_e5m2)), "or a bfloat16 or float16 query a float8_e4m3fn"),
    (lambda a: a.update(vcache=a["kcache"][..., :512].to(bf16)), "vcache must have the dtype of kcache"),
    (lambda a: a.update(kcache=misaligned(a["kcache"])), "must start at a 16-byte boundary"),
    (lambda a: a.update(kcache=a["kcache"][:, :48]), "kcache must have pages of 1, 2, 4"),
    # Through the dispatcher to the shape-only implementation, which compares the devices too.
    (lambda a: a.update(k_scale=a["k_scale"].to("meta")), re.escape("k_scale must be on the device of q")),
], ids=["no_scale", "float64_scale", "two_scales", "scale_of_a_16_bit_cache", "e4m3_query", "e5m2_cache",
        "vcache_of_another_type", "misaligned_cache", "page_of_48", "scale_on_the_meta_device"])
def test_refusals(change, message):
    with pytest.raises(RuntimeError, match=message):
        refused_call(change)()


# ---- 656-byte tokens: bytes [0, 512) e4m3 latent channels, [512, 528) four float32 scales (scale g
# for channels 128 g to 128 g + 127), [528, 656) the 64 bfloat16 rope channels.


def token_inputs(lengths, heads, seqlen_q, page_size, seed=0):
    """decode_inputs with its cache as 656-byte tokens: e4m3 latent values of up to about 150 in
    magnitude (far inside e4m3's range) times random float32 scales of 2^-10 to 2^-2 that are not
    powers of two, so that dequantising rounds; the rope channels are decode_inputs' own."""
    q, kcache, table, seqlens = decode_inputs(lengths, heads, seqlen_q, bf16, seed=seed, page_size=page_size)
    g = torch.Generator().manual_seed(seed + 1)
    rows = kcache.shape[:3]
    latent = (32 * torch.randn(*rows, 512, generator=g)).to(E4M3)
    scales = torch.exp2(torch.empty(*rows, 4).uniform_(-10, -2, generator=g)).float()
    rope = kcache[..., 512:].cpu()
    tokens = torch.cat([latent.view(torch.uint8), scales.view(torch.uint8), rope.view(torch.uint8)], dim=-1)
    tokens, table = shared_and_unreadable(tokens.to(vorel_mla.device), table, lengths, page_size)
    return q, tokens, table, seqlens


def dequantised(tokens):
    """The bfloat16 keys a cache of 656-byte tokens holds, from its bytes: latent channel c is the
    bfloat16 rounding of the float32 product of its e4m3 value and scale c // 128; the rope channels
    as stored."""
    tokens = tokens.cpu()
    latent = tokens[..., :512].contiguous().view(E4M3).float()
    scales = tokens[..., 512:528].contiguous().view(torch.float32).repeat_interleave(128, dim=-1)
    rope = tokens[..., 528:].contiguous().view(bf16)
    return torch.cat([(latent * scales).to(bf16), rope], dim=-1).to(vorel_mla.device)


# lengths, query heads, query positions, causal, page size, plan rows.
TOKEN_CASES = [
    pytest.param([1, 63, 64, 65, 130, 0], 128, 1, False, 64, None, id="128_heads_page_64_edge_lengths"),
    pytest.param([5, 700, 129], 16, 2, True, 16, None, id="16_heads_page_16_causal"),
    pytest.param([1, 3000, 300], 16, 1, False, 256, 4, id="page_256_split"),
    pytest.param([70, 200], 1, 80, True, 1, 1, id="page_1_causal_80_positions"),
]


@pytest.mark.parametrize("lengths, heads, seqlen_q, causal, page_size, rows", TOKEN_CASES)
def test_token_cache_matches_reference_on_its_dequantised_keys(ops, lengths, heads, seqlen_q, causal, page_size,
                                                                rows):
    q, tokens, table, seqlens = token_inputs(lengths, heads, seqlen_q, page_size)
    plan = plan_for(ops, seqlens, seqlen_q * heads, 1, rows)
    before = tokens.clone()
    out, lse = vorel_mla.mha_fwd_kvcache_mla(q, tokens, None, 512, seqlens, table, SCALE, causal, *plan)
    assert torch.equal(tokens, before)
    keys = dequantised(tokens)
    # The keys of the products are the dequantised ones, rounded to bfloat16 once: the reference's
    # rounding bound of a bfloat16 cache holds as it is.
    assert_matches_reference((q, keys.double(), table, seqlens), out, lse, causal)
    # And the kernel adds no other rounding: the 16-bit kernel on those keys gives the same bits.
    want_out, want_lse = ops.mha_fwd_kvcache_mla(q, keys, None, 512, seqlens, table, SCALE, causal, *plan)
    assert torch.equal(out, want_out) and torch.equal(lse, want_lse)
