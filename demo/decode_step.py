"""One decode step on the best available device: a batch of mixed lengths, 128 query heads on
one key/value head, every sequence's pages scattered over the cache. Prints how the plan balanced
the work, the error against a float64 reference and the time of the attention call."""
import pathlib
import sys

import vorel_mla

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "benchmarks"), str(ROOT / "tests")]
from attention_reference import paged_attention  # noqa: E402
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

    print(f"build: {vorel_mla.build}, device: {vorel_mla.device}")
    print(f"decode step: {len(LENGTHS)} sequences of {', '.join(map(str, LENGTHS))} keys, {HEADS} query heads on"
          f" 1 key/value head, {str(case.q.dtype).removeprefix('torch.')}, {case.kcache.shape[0]} pages of"
          f" {case.kcache.shape[1]} tokens in random order")

    rows, splits = plan[0].cpu()[:, :4].tolist(), plan[1].cpu().tolist()
    keys = [n for n in keys_per_row(rows, LENGTHS) if n]
    print(f"plan: {len(rows)} rows, {len(rows) - len(keys)} of them idle; keys per working row min {min(keys)} /"
          f" mean {sum(keys) / len(keys):.1f} / max {max(keys)}; splits per sequence"
          f" {[splits[b + 1] - splits[b] for b in range(len(LENGTHS))]}")

    expected_out, expected_lse, _ = paged_attention(case.q, case.kcache, case.block_table, case.seqlens,
                                                    case.softmax_scale, case.is_causal)
    out_error = (out.cpu().double() - expected_out).abs().max().item()
    lse_error = (lse.cpu().double() - expected_lse).abs().max().item()
    print(f"max error against the float64 reference: out {out_error:.2e} (largest |out| "
          f"{expected_out.abs().max().item():.2f}), lse {lse_error:.2e}")

    print(f"attention call: {seconds * 1e3:.3f} ms" + (f" (mean of {repeats})" if repeats > 1 else ""))
    if vorel_mla.device.type == "cuda":
        print(f"  {case.bytes_moved() / seconds / 1e9:.0f} GB/s of cache pages, query and output,"
              f" {case.flops() / seconds / 1e12:.1f} TFLOPS")


if __name__ == "__main__":
    main()
