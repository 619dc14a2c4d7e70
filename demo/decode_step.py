"""One decode step on the best available device: a batch of mixed lengths, 128 query heads on
one key/value head, every sequence's pages scattered over the cache. Prints how the plan balanced
the work, the error against a float64 reference with the tolerance that the prescribed rounding
allows and the verdict (the exit status is 1 beyond it), and the time of the attention call."""
import math
import pathlib
import sys

import vorel_mla

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "benchmarks"), str(ROOT / "tests")]
from attention_reference import LSE_TOLERANCE, ROUNDOFF, output_error_bound, paged_attention  # noqa: E402
from decode_case import make_case, timed  # noqa: E402

LENGTHS = [1, 700, 1500, 3000]
HEADS = 128


def keys_per_row(plan_rows, lengths):
    """The keys every plan row computes; rows past the batch's work compute none."""
    keys = []
    for first, first_token, last, end_token in plan_rows:
        covered = 0
        for b in range(first, min(last, len(lengths) - 1) + 1):
            covered += (end_token if b == last else lengths[b]) - (first_token if b == first else 0)
        keys.append(covered)
    return keys


def main():
    case = make_case(LENGTHS, heads=HEADS)
    plan = case.plan()
    repeats = 20 if vorel_mla.device.type == "cuda" else 1
    seconds, (out, lse) = timed(lambda: case.attend(plan), repeats)

    device = "the emulated device (its tensors are CPU ones)" if vorel_mla.device.type == "cpu" else vorel_mla.device
    print(f"build: {vorel_mla.build}, device: {device}")
    print(f"decode step: {len(LENGTHS)} sequences of {', '.join(map(str, LENGTHS))} keys, {HEADS} query heads on"
          f" 1 key/value head, {str(case.q.dtype).removeprefix('torch.')}, {case.kcache.shape[0]} pages of"
          f" {case.kcache.shape[1]} tokens in random order")

    rows, splits = plan[0].cpu()[:, :4].tolist(), plan[1].cpu().tolist()
    keys = [n for n in keys_per_row(rows, LENGTHS) if n]
    print(f"plan: {len(rows)} rows, {len(rows) - len(keys)} of them idle; keys per working row min {min(keys)} /"
          f" mean {sum(keys) / len(keys):.1f} / max {max(keys)}; splits per sequence"
          f" {[splits[b + 1] - splits[b] for b in range(len(LENGTHS))]}")

    expected_out, expected_lse, magnitude = paged_attention(case.q, case.kcache, case.block_table, case.seqlens,
                                                            case.softmax_scale, case.is_causal)
    largest_value = case.kcache[..., :512].abs().max().item()
    bound = output_error_bound(case.q.dtype, expected_out, magnitude, largest_value, case.seqlens)
    out_error = (out.cpu().double() - expected_out).abs()
    lse_error = (lse.cpu().double() - expected_lse).abs()
    out_share = (out_error / bound).max().item()
    lse_share = (lse_error / (LSE_TOLERANCE * (1 + expected_lse.abs()))).max().item()
    dtype = str(case.q.dtype).removeprefix("torch.")
    print(f"tolerance: per output value (u + 2^-11) x the softmax-weighted mean of |v| + u x |out|, with u ="
          f" 2^{int(math.log2(ROUNDOFF[case.q.dtype]))} for {dtype} (the probabilities and the output are rounded"
          f" to it; float32 arithmetic); per log-sum-exp 2^{int(math.log2(LSE_TOLERANCE))} x (1 + |lse|)")
    print(f"against the float64 reference: largest out error {out_error.max().item():.2e} (largest |out| "
          f"{expected_out.abs().max().item():.2f}), {out_share:.0%} of its tolerance at most; largest lse error "
          f"{lse_error.max().item():.2e}, {lse_share:.0%} of its tolerance at most")
    passed = out_share <= 1 and lse_share <= 1
    print("verdict: " + ("PASS, within tolerance" if passed else "FAIL, beyond tolerance"))

    print(f"attention call: {seconds * 1e3:.3f} ms" + (f" (mean of {repeats})" if repeats > 1 else ""))
    if vorel_mla.device.type == "cuda":
        print(f"  {case.bytes_moved() / seconds / 1e9:.0f} GB/s of cache pages, query and output,"
              f" {case.flops() / seconds / 1e12:.1f} TFLOPS")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
