"""The cache writer's entry: its refusals, its schema, and the operator under the framework's
checks and torch.compile."""
import pytest
import torch

import vorel_mla
from conftest import needs_device
from test_attention import SCALE, decode_inputs
from test_attention_entry import BUILD_KEY, OTHER_DEVICE, build

E4M3 = torch.float8_e4m3fn
DEVICE = "cuda:0" if vorel_mla.build == "sm90" else "cpu"


def valid_arguments():
    """Descriptions of arguments that pass every check: 3 tokens of 2 key/value heads into a
    16-bit cache of 4 pages of 64 tokens."""
    return {
        "latent": dict(shape=[3, 2, 512], dtype=torch.bfloat16),
        "rope": dict(shape=[3, 2, 64], dtype=torch.bfloat16),
        "cache": dict(shape=[4, 64, 2, 576], dtype=torch.bfloat16),
        "slots": dict(shape=[3], dtype=torch.int32),
        "k_scale": None,
        "power_of_two_scales": False,
    }


# Arguments in the memory of another, with a stride of 0, or with rows of 516 channels apart.
IN_CACHE, REPEATED_ROWS, ODD_ROWS = "in cache's memory", "rows repeated", "rows 1032 bytes apart"


def call_entry(args):
    t = {name: build(**desc) for name, desc in args.items() if isinstance(desc, dict)}
    if args.get("latent") == IN_CACHE:
        t["latent"] = t["cache"].flatten()[:3 * 2 * 512].view(3, 2, 512)
    if args.get("latent") == ODD_ROWS:
        t["latent"] = torch.zeros(3, 2, 516, dtype=torch.bfloat16, device=vorel_mla.device)[..., :512]
    if args.get("cache") == REPEATED_ROWS:
        t["cache"] = torch.zeros(4, 1, 2, 576, dtype=torch.bfloat16, device=vorel_mla.device).expand(4, 64, 2, 576)
    return vorel_mla.ops.write_cache.default.redispatch(BUILD_KEY, t["latent"], t["rope"], t["cache"], t["slots"],
                                                        t.get("k_scale"), args["power_of_two_scales"])


def change(name, **changes):
    return lambda args: args[name].update(changes)


def resize(name, index, size):
    def edit(args):
        args[name]["shape"][index] = size
    return edit


def cache_of(dtype, row, **more):
    return lambda args: args.update(cache=dict(shape=[4, 64, 2, row], dtype=dtype), **more)


SCALE_ARGUMENT = dict(shape=[1], dtype=torch.float32)


# One violation per check, with the first line of its error.
REFUSALS = [
    pytest.param(change("cache", device=OTHER_DEVICE), "cache must be on CUDA", id="cache_device"),
    pytest.param(change("latent", device=OTHER_DEVICE),
                 f"latent must be on the device of cache ({DEVICE}), got {OTHER_DEVICE}", id="latent_device"),
    pytest.param(change("rope", device=OTHER_DEVICE),
                 f"rope must be on the device of cache ({DEVICE}), got {OTHER_DEVICE}", id="rope_device"),
    pytest.param(change("slots", device=OTHER_DEVICE),
                 f"slots must be on the device of cache ({DEVICE}), got {OTHER_DEVICE}", id="slots_device"),
    pytest.param(lambda a: a["latent"].update(shape=[3, 1024]),
                 "latent must have three dimensions (num_tokens, num_heads_k, 512), got 2", id="latent_dimensions"),
    pytest.param(lambda a: a["rope"].update(shape=[3, 2, 1, 64]),
                 "rope must have three dimensions (num_tokens, num_heads_k, 64), got 4", id="rope_dimensions"),
    pytest.param(lambda a: a["cache"].update(shape=[256, 2, 576]),
                 "cache must have four dimensions (num_blocks, page_block_size, num_heads_k, head_size), got 3",
                 id="cache_dimensions"),
    pytest.param(lambda a: a["slots"].update(shape=[3, 1]), "slots must have one dimension (num_tokens), got 2",
                 id="slots_dimensions"),
    pytest.param(lambda a: [a[n].update(dtype=torch.float32) for n in ("latent", "rope", "cache")],
                 "latent must be bfloat16 or float16, got Float", id="float32_inputs"),
    pytest.param(change("rope", dtype=torch.float16), "rope must have the dtype of latent (BFloat16), got Half",
                 id="rope_dtype"),
    pytest.param(change("slots", dtype=torch.int16), "slots must be int32 or int64, got Short", id="slots_dtype"),
    pytest.param(resize("latent", 2, 576), "latent must have shape (num_tokens, num_heads_k, 512), got [3, 2, 576]",
                 id="latent_channels"),
    pytest.param(resize("rope", 1, 1), "rope must have shape [3, 2, 64], got [3, 1, 64]", id="rope_shape"),
    pytest.param(resize("slots", 0, 4), "slots must have shape [3], got [4]", id="slots_shape"),
    pytest.param(resize("cache", 2, 1), "cache must have the num_heads_k of latent (2) in its dimension 2, got 1",
                 id="cache_heads"),
    pytest.param(cache_of(torch.float16, 576),
                 "cache must have the dtype of latent (BFloat16), float8_e4m3fn or uint8 (656-byte tokens), got Half",
                 id="cache_of_another_16_bit_type"),
    pytest.param(lambda a: ([a[n].update(dtype=torch.float16) for n in ("latent", "rope")],
                            cache_of(torch.uint8, 656)(a)),
                 "a uint8 cache of 656-byte tokens takes bfloat16 latent and rope, got Half", id="tokens_of_float16"),
    pytest.param(resize("cache", 3, 512), "a BFloat16 cache must have 576 channels in its dimension 3, got 512",
                 id="cache_channels"),
    pytest.param(cache_of(torch.uint8, 576), "a Byte cache must have 656 bytes per token in its dimension 3, got 576",
                 id="token_bytes"),
    pytest.param(cache_of(E4M3, 576), "a float8_e4m3fn cache needs k_scale, its float32 scale", id="no_k_scale"),
    pytest.param(cache_of(E4M3, 576, k_scale=dict(shape=[1], dtype=torch.float64)),
                 "k_scale must be one float32 element, got 1 of Double", id="float64_k_scale"),
    pytest.param(cache_of(E4M3, 576, k_scale=dict(shape=[2], dtype=torch.float32)),
                 "k_scale must be one float32 element, got 2 of Float", id="two_k_scales"),
    pytest.param(cache_of(E4M3, 576, k_scale=dict(SCALE_ARGUMENT, device=OTHER_DEVICE)),
                 f"k_scale must be on the device of cache ({DEVICE}), got {OTHER_DEVICE}", id="k_scale_device"),
    pytest.param(lambda a: a.update(k_scale=SCALE_ARGUMENT),
                 "k_scale scales float8_e4m3fn caches only, got a BFloat16 cache", id="k_scale_of_16_bit_cache"),
    pytest.param(cache_of(E4M3, 576, k_scale=SCALE_ARGUMENT, power_of_two_scales=True),
                 "power_of_two_scales chooses the scales of 656-byte tokens (a uint8 cache) only, got a "
                 "Float8_e4m3fn cache", id="power_of_two_of_tensor_scale"),
    pytest.param(change("latent", unit_last=False), "latent must have a contiguous last dimension",
                 id="latent_last_stride"),
    pytest.param(change("rope", offset=4), "rope must start at a 16-byte boundary and have strides of multiples of 16 "
                 "bytes", id="rope_misaligned"),
    pytest.param(lambda a: a.update(latent=ODD_ROWS), "latent must start at a 16-byte boundary and have strides of "
                 "multiples of 16 bytes", id="latent_rows_8_bytes_apart_from_16"),
    pytest.param(change("cache", offset=4), "cache must start at a 16-byte boundary and have strides of multiples of "
                 "16 bytes", id="cache_misaligned"),
    pytest.param(change("slots", contiguous=False), "slots must be contiguous", id="slots_contiguous"),
    pytest.param(lambda a: a.update(cache=REPEATED_ROWS), "cache must not hold one token row twice (a stride of 0)",
                 id="cache_stride_0"),
    pytest.param(lambda a: a.update(latent=IN_CACHE), "cache must not overlap latent", id="cache_overlaps_latent"),
]


@needs_device
@pytest.mark.parametrize("edit, message", REFUSALS)
def test_refusals(edit, message):
    args = valid_arguments()
    edit(args)
    with pytest.raises(RuntimeError) as caught:
        call_entry(args)
    assert str(caught.value).splitlines()[0] == message


def test_only_the_cache_is_marked_as_written():
    schema = vorel_mla.ops.write_cache.default._schema
    assert [a.name for a in schema.arguments if a.alias_info is not None and a.alias_info.is_write] == ["cache"]
    assert schema.returns == []


def writer_arguments(layout):
    """Two tokens of one key/value head, the second a padding row, into a cache of the layout."""
    d = vorel_mla.device
    x = torch.randn(2, 1, 576, generator=torch.Generator().manual_seed(0)).to(torch.bfloat16).to(d)
    cache_type, row, power_of_two = {"16_bit": (torch.bfloat16, 576, False), "tokens": (torch.uint8, 656, True)}[layout]
    cache = torch.zeros(2, 64, 1, row, dtype=cache_type, device=d)
    return x[..., :512], x[..., 512:], cache, torch.tensor([70, -1], device=d), None, power_of_two


# (The framework's checks compare float8_e4m3fn tensors with arithmetic it does not have for them:
# the e4m3 cache passes through the same registration, and through torch.compile below.)
@needs_device
@pytest.mark.parametrize("layout", ["16_bit", "tokens"])
def test_opcheck(layout):
    # The schema check also finds that the operator writes nothing but the cache.
    checks = ("test_schema", "test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic")
    results = torch.library.opcheck(vorel_mla.ops.write_cache.default, writer_arguments(layout), test_utils=checks)
    assert set(results.values()) == {"SUCCESS"}


@needs_device
@pytest.mark.parametrize("k_scale", [None, 0.05], ids=["16_bit", "tensor_scale"])
def test_compiled_write_and_attend_equals_eager(k_scale):
    # A decode step that appends each sequence's new token, then attends to it.
    d = vorel_mla.device
    q, kcache, table, seqlens = decode_inputs([100, 37], 16, 1, torch.bfloat16)
    x = torch.randn(2, 1, 576, generator=torch.Generator().manual_seed(1)).to(torch.bfloat16).to(d)
    slots = table[torch.arange(2), (seqlens // 64).long()].long() * 64 + seqlens % 64
    scale = None if k_scale is None else torch.tensor([k_scale], device=d)
    if scale is not None:
        kcache = (kcache.float() / k_scale).to(E4M3)

    def step(cache, latent, rope, slots, lengths):
        vorel_mla.write_cache(latent, rope, cache, slots, k_scale=scale)
        plan = vorel_mla.get_mla_metadata(lengths, 16, 1)
        return vorel_mla.mha_fwd_kvcache_mla(q, cache, None, 512, lengths, table, SCALE, False, *plan, k_scale=scale)

    eager_cache, compiled_cache = kcache.clone(), kcache.clone()
    eager = step(eager_cache, x[..., :512], x[..., 512:], slots, seqlens + 1)
    compiled = torch.compile(step, fullgraph=True)(compiled_cache, x[..., :512], x[..., 512:], slots, seqlens + 1)
    assert not torch.equal(eager_cache.view(torch.uint8), kcache.view(torch.uint8))
    assert torch.equal(compiled_cache.view(torch.uint8), eager_cache.view(torch.uint8))
    assert all(torch.equal(a, b) for a, b in zip(compiled, eager))
