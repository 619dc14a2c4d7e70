"""Plans a decode batch of mixed lengths and prints the plan: which piece of which sequence
every group of multiprocessors computes, and how the sequences were split."""
import torch

import vorel_mla

LENGTHS = [1, 63, 64, 65, 700, 0, 3000, 4096, 17, 2500, 128, 900]
QUERY_HEADS, KV_HEADS = 128, 1  # heads per key/value head, key/value heads


def main():
    seqlens = torch.tensor(LENGTHS, dtype=torch.int32, device=vorel_mla.device)
    meta, splits = vorel_mla.ops.get_mla_metadata(seqlens, QUERY_HEADS, KV_HEADS)
    meta, splits = meta.cpu()[:, :5].tolist(), splits.cpu().tolist()

    print(f"build: {vorel_mla.build}, device: {vorel_mla.device}")
    print(f"batch of {len(LENGTHS)} sequences, {QUERY_HEADS} query heads per key/value head: "
          f"{len(meta)} plan rows\n")
    print(f"{'row':>4}  {'from (seq, token)':>18}  {'to (seq, token)':>16}  {'split':>5}  {'blocks':>6}")
    for row, (first, first_token, last, end_token, split) in enumerate(meta):
        if first >= len(LENGTHS) or first > last:
            print(f"{row:>4}  {'(empty)':>18}")
            continue
        blocks = 0  # key/value blocks of 64 tokens the row computes
        for b in range(first, last + 1):
            start = first_token if b == first else 0
            end = end_token if b == last else LENGTHS[b]
            blocks += -(-end // 64) - start // 64
        print(f"{row:>4}  {f'({first}, {first_token})':>18}  {f'({last}, {end_token})':>16}  {split:>5}  {blocks:>6}")

    print("\nsequence  length  splits")
    for b, n in enumerate(LENGTHS):
        print(f"{b:>8}  {n:>6}  {splits[b + 1] - splits[b]:>6}")


if __name__ == "__main__":
    main()
