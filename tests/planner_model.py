"""An independent model of the tile scheduler's plan, written from its description in prose:
cut the key/value blocks of the batch, each sequence charged 5 blocks of overhead per piece,
into plan rows of a fixed cost budget, splitting the sequences a cut passes through. Entry 5 of
row k names the k-th split sequence (-1 past the last), entry 6 of a row the split sequences
that earlier rows finish."""

KV_BLOCK = 64
OVERHEAD = 5


def plan(lengths, rows):
    blocks = [-(-n // KV_BLOCK) for n in lengths]
    budget = -(-sum(b + OVERHEAD for b in blocks) // rows) + OVERHEAD
    plan_rows, split_counts = [], [0] * len(lengths)
    seq, done_blocks = 0, 0  # the current sequence and its blocks given to earlier rows
    for _ in range(rows):
        start = (seq, done_blocks * KV_BLOCK, split_counts[seq] if seq < len(lengths) else 0)
        left = budget
        while seq < len(lengths):
            rest = blocks[seq] - done_blocks + OVERHEAD
            if rest <= left:
                split_counts[seq] += 1
                left -= rest
                seq, done_blocks = seq + 1, 0
                continue
            if left - OVERHEAD > 0:
                done_blocks += left - OVERHEAD
                split_counts[seq] += 1
            break
        if done_blocks:
            end = (seq, done_blocks * KV_BLOCK)
        else:
            end = (seq - 1, lengths[seq - 1] if seq else 0)
        plan_rows.append([start[0], start[1], end[0], end[1], start[2]])
    prefix = [0]
    for count in split_counts:
        prefix.append(prefix[-1] + count)
    split = [b for b, count in enumerate(split_counts) if count > 1]
    for k, row in enumerate(plan_rows):
        row += [split[k] if k < len(split) else -1, sum(1 for b in split if b < row[0])]
    return plan_rows, prefix
