"""The cache layouts in plain PyTorch, written from their definitions: how a token's 512 latent and
64 rope channels are stored in each layout and what the attention step reads back. The tests hold
the writer to these bit for bit, and dequantise with them for the float64 reference.

Quotients are formed in float64 and rounded once to float32: for operands of float32 that is the
correctly rounded float32 quotient (53 >= 2 x 24 + 2 bits), an independent way to the kernel's
float32 division. PyTorch's conversion to float8_e4m3fn rounds to nearest even; clamping at +-448
first makes it saturate as the writer does.
"""
import torch

LATENT, ROPE = 512, 64
GROUP = 128  # latent channels per scale of the 656-byte tokens
TOKEN_BYTES = LATENT + 4 * LATENT // GROUP + 2 * ROPE  # 656
E4M3_MAX = 448.0
MIN_SCALE = 2.0**-126


def quotient(x, scale):
    """The float32 quotient x / scale, rounded to nearest even."""
    return (x.double() / scale.double()).float()


def e4m3(x):
    """float32 values to e4m3, rounded to nearest even, saturating at +-448."""
    return x.clamp(-E4M3_MAX, E4M3_MAX).to(torch.float8_e4m3fn)


def group_scales(latent, power_of_two=False):
    """The float32 scale of every 128-channel group of latent (..., 512): (..., 4)."""
    amax = latent.float().abs().unflatten(-1, (-1, GROUP)).amax(-1)
    if not power_of_two:
        return quotient(amax, torch.full_like(amax, E4M3_MAX)).clamp_min(MIN_SCALE)
    # The smallest 2^k, k >= -126, with amax <= 448 * 2^k: from the float64 logarithm, then
    # corrected by exact comparisons (448 * 2^k is exact in float64).
    amax = amax.double()
    k = torch.log2(amax / E4M3_MAX).ceil().clamp(min=-126)
    k = torch.where(amax > E4M3_MAX * torch.exp2(k), k + 1, k)
    k = torch.where((k > -126) & (amax <= E4M3_MAX * torch.exp2(k - 1)), k - 1, k)
    return torch.exp2(k).float()


def pack_tokens(latent, rope, power_of_two=False):
    """The 656-byte tokens of bfloat16 latent (..., 512) and rope (..., 64): uint8 (..., 656)."""
    scales = group_scales(latent, power_of_two)
    per_channel = scales.repeat_interleave(GROUP, dim=-1)
    values = e4m3(quotient(latent, per_channel)).view(torch.uint8)
    return torch.cat([values, scales.view(torch.uint8), rope.to(torch.bfloat16).view(torch.uint8)], dim=-1)


def unpack_tokens(tokens):
    """The parts of 656-byte tokens (..., 656): e4m3 latent (..., 512), float32 scales (..., 4),
    bfloat16 rope (..., 64)."""
    values, scales, rope = tokens.split([LATENT, 4 * LATENT // GROUP, 2 * ROPE], dim=-1)
    return (values.contiguous().view(torch.float8_e4m3fn), scales.contiguous().view(torch.float32),
            rope.contiguous().view(torch.bfloat16))


def dequantise_tokens(tokens):
    """What the attention step reads of 656-byte tokens: bfloat16 (..., 576), each latent channel
    the bfloat16 rounding of the float32 product of its e4m3 value and its group's scale."""
    values, scales, rope = unpack_tokens(tokens)
    latent = (values.float() * scales.repeat_interleave(GROUP, dim=-1)).to(torch.bfloat16)
    return torch.cat([latent, rope], dim=-1)


def quantise_tensor(latent, rope, k_scale):
    """An e4m3 cache row with one float32 scale: e4m3(x / k_scale) of all 576 channels."""
    row = torch.cat([latent, rope], dim=-1).float()
    return e4m3(quotient(row, torch.full_like(row, float(k_scale))))


def sixteen_bit(latent, rope):
    """A 16-bit cache row: the two parts as given."""
    return torch.cat([latent, rope], dim=-1)
