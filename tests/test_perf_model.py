"""The performance model (scripts/perf_model.py) and the reader of the counting mode's lines
(scripts/profile_counts.py): the critical cycle of a small listing, one decode step computed by
hand, and the counts of one key block from a hand-written pair of launches."""
import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import perf_model  # noqa: E402
import profile_counts  # noqa: E402
import sass_pipeline  # noqa: E402
from test_sass_pipeline import VOTE, copy_loop, kernel_name, listing, score_loop  # noqa: E402


def test_critical_cycle_of_a_listing_counts_a_nested_loop_per_trip_and_the_skipped_rescales():
    # Score loop (positions): 0 wait for keys, 1 free-tile arrive, 4 first score MMA, 40 score wait,
    # 242 P-ready arrive, 243-244 the vote, then per 64-column tile a branch over its 32 multiplies,
    # its fence and 4 MMAs (the first output MMA at 279), 397 output wait, 398 back edge. Copy
    # loop: 0 wait for the free tile, 38 P-ready sync, 39 factor load, 40-41 the vote, the tiles
    # as above (first output MMA at 76), 194 copy wait, then the widening loop of 4 instructions
    # (195-198), 200 keys' signal, 201 output wait, 202 back edge. Cycle: 4 to the score MMAs + 202
    # softmax + max(37, 38) to the first output MMAs + 2 back to the wait for keys = 246; the copy
    # loop runs 203 + 3 x 4 = 215 per block, 124 + 3 x 4 = 136 from its output MMAs to the signal.
    # With the rescales skipped: max(5, 6) to the output MMAs, 214 in all, and 128 instructions
    # fewer in each loop.
    copy = copy_loop()
    at = copy.index("FENCE.VIEW.ASYNC.S")
    copy[at:at] = ["widen:", "LDS.128 R4, [R2]", "F2FP.BF16.F32.PACK_AB R4, R5, R4", "STS.128 [R2], R4",
                   "@P1 BRA widen"]
    inst = sass_pipeline.attention_instance(kernel_name(), sass_pipeline.parse(listing(copy=copy)))
    loop = perf_model.block_loop(inst, causal=False)
    assert (loop.chain, loop.score_loop, loop.copy_loop, loop.nested, loop.keys_side) == (246, 399, 215, ((1, 4),), 136)
    assert (1, "copy wait", 1 + 4 * 4 + 1) in loop.segments
    assert (loop.settled.chain, loop.settled.score_loop, loop.settled.copy_loop) == (214, 271, 87)


def test_blocks_of_each_kind_skip_what_their_branches_on_the_masked_blocks_left_skip():
    # The designed score loop with a mask of 64 instructions that a branch on "masked blocks left
    # >= 1" guards, a first-block stretch of 7 that a branch on "left != 1" guards, and the count's
    # decrement after the P-ready arrive: 399 + 66 + 9 + 1 = 475 instructions, all of them on the
    # cycle but the decrement's (it runs beside the other warpgroup's 38 to its first output MMA):
    # 246 + 75 = 321. A plain block (none left) skips the mask: 257 on the cycle, 411 in its loop,
    # 225 and 283 with its rescale skipped; a first block skips the 7: 314, 468.
    mask = ["ISETP.GE.AND P2, PT, R9, 0x1, PT", "@!P2 BRA unmasked"] + ["FSEL R152, R152, -INF , !P5"] * 64
    first = ["ISETP.NE.AND P3, PT, R9, 0x1, PT", "@!P3 BRA first"] + ["MUFU.EX2 R188, R19"] * 7
    score = score_loop(before_arrive=mask + ["unmasked:"] + first + ["first:"],
                       after_arrive=VOTE + ["VIADD R9, R9, 0xffffffff"])
    loop = perf_model.block_loop(sass_pipeline.attention_instance(kernel_name(), sass_pipeline.parse(listing(score))),
                                 causal=False)
    kinds = {kind: (x.chain, x.score_loop) for kind, x in (("plain", loop), ("settled", loop.settled),
                                                          ("first", loop.first))}
    assert kinds == {"plain": (257, 411), "settled": (225, 283), "first": (314, 468)}
    assert loop.masked is None  # a non-causal step masks its first block only


@pytest.mark.parametrize("lk,n_max,folded_rows,group", [(4096, 64, 256, 128), (4096, 64, 200, 1), (100, 2, 64, 1),
                                                        (4096, 40, 200, 1)])
def test_masked_blocks_of_a_causal_work_item_are_those_holding_a_key_hidden_from_tile_row_0(lk, n_max, folded_rows,
                                                                                            group):
    # Tile row 0 (folded row 0, the first position) sees keys 0 .. lk - 1 - (positions - 1).
    last_visible = lk - 1 - (folded_rows - 1) // group
    hidden = sum(1 for n in range(n_max) if 64 * n + 63 > last_visible)
    assert perf_model.masked_blocks(lk, n_max, True, folded_rows, group) == max(hidden, 2)
    assert perf_model.masked_blocks(lk, n_max, False, folded_rows, group) == 1


def test_one_decode_step_by_hand():
    # 128 heads, one position, 132 sequences of 4096 keys on an H100 SXM, fast end. Two query
    # blocks, so 66 plan rows; each sequence costs 64 + 5 blocks, the budget is
    # ceil(132 x 69 / 66) + 5 = 143: two whole sequences per row (128 blocks, 2 work items), no split.
    # Per block: tensor (36 x 131072 + 8 x 524288) / 4096 = 2176; HBM share of a multiprocessor
    # 3.35e12 x 0.92 / (132 x 1.83e9) = 12.7589 B per clock, 73728 / 2 query blocks / 12.7589 =
    # 2889.3; issue 700 + 300 = 1000; shared 2500 served; chain 2176 + 500 x 1 + (2500 - 2300) = 2876.
    # HBM binds. A work item: 500 + 64 x (576 + 512) x 2 / 12.7589 = 11415.0 clocks. The row:
    # 128 x 2889.3 + 2 x 11415.0 = 392661 clocks = 214.57 us, plus 1 us of launch: 215.57 us.
    loop = perf_model.BlockLoop(700, 300, 500, ())
    counts = profile_counts.BlockCounts(perf_model.DESIGNED_MMAS, 2300, 2500, None, 73728, 2304)
    shape = perf_model.Shape(128, 1, (4096,) * 132)
    p = perf_model.predict(perf_model.H100, shape, loop, counts)
    fast = p.block[0]
    assert fast.bound == "HBM"
    assert fast.clocks == pytest.approx({"tensor": 2176, "HBM": 2889.3, "issue": 1000, "chain": 2876,
                                         "shared": 2500}, abs=0.1)
    assert p.seconds[0] == pytest.approx(215.57e-6, abs=0.01e-6)
    # A work item's first block with 400 more instructions on its cycle: 2176 + 900 + 200 = 3276
    # clocks, chain-bound; each row's two first blocks: 126 x 2889.3 + 2 x 3276 + 2 x 11415.2 =
    # 393436 clocks = 214.99 us, plus the launch: 215.99 us.
    first = perf_model.BlockLoop(700, 300, 500, (), first=perf_model.BlockLoop(700, 300, 900, ()))
    assert perf_model.predict(perf_model.H100, shape, first, counts).seconds[0] == pytest.approx(215.99e-6, abs=0.01e-6)
    # Cache 132 x 64 pages of 73728 bytes, Q 132 x 128 x 1152, out 132 x 128 x 1028 bytes.
    assert p.bytes_moved == 622854144 + 19464192 + 17369088
    assert p.gbs()[1] == pytest.approx(p.bytes_moved / 215.57e-6 / 1e9, rel=1e-4)
    # An 8-bit cache's copying warpgroup: after the output products (which end 1024 clocks after
    # its output MMAs), a load, its use at once and 1596 more instructions to its wait for P: the
    # 500-clock latency and 1598 instructions against the score product's 1152 clocks and 400
    # instructions of the score loop: 2098 - 1552 = 546 clocks late, on the cycle.
    late = perf_model.BlockLoop(700, 300, 500, (), score_side=400,
                                copy_side=walk(1, 2, {3: "load R4"}, {4: "use R4"}, 1601))
    eight_bit = perf_model.block_time(perf_model.H100, perf_model.FAST, late, counts,
                                      perf_model.Instance(e4m3=True), 2, 132)
    assert eight_bit.clocks["chain"] == pytest.approx(2876 + 546)
    # A copying warpgroup whose 1100 instructions from its output MMAs to the keys' signal outlast
    # the output products' 1024 clocks by 76: warpgroup 0 waits that long for the next keys.
    late_keys = perf_model.BlockLoop(700, 300, 500, (), keys_side=1100)
    signalled_late = perf_model.block_time(perf_model.H100, perf_model.FAST, late_keys, counts, perf_model.Instance(),
                                           2, 132)
    assert signalled_late.clocks["chain"] == pytest.approx(2876 + 76)
    # A row handed over to warpgroup 0: it reaches the hand-over 100 instructions after P, the
    # copying warpgroup 300 after; from there 900 instructions of widening end at 1200 against the
    # products' end at 40 + 1024: 136 clocks on the cycle; reached at 100 by both, no clock.
    for handed, beyond in ((300, 136), (100, 0)):
        taking = perf_model.BlockLoop(700, 300, 500, (), hand_over=(100, handed, 900, 40))
        taken = perf_model.block_time(perf_model.H100, perf_model.FAST, taking, counts, perf_model.Instance(), 2, 132)
        assert taken.clocks["chain"] == pytest.approx(2876 + beyond)


def walk(output_mma, output_wait, loads, uses, length, copies=None):
    """A copy loop's round from its wait for P (position 0): at position k a load of register R{n}
    where loads[k] is "load R{n}", an instruction naming it where uses[k] is "use R{n}", and what
    copies[k] does to asynchronous copies ("copy", "commit" or a wait's groups left in flight)."""
    steps = tuple((1, frozenset({int(loads[k][6:])}) if k in loads else frozenset(),
                   frozenset({int(uses[k][5:])}) if k in uses else frozenset(), (copies or {}).get(k))
                  for k in range(length))
    return perf_model.CopyWalk(steps, output_mma, output_wait)


@pytest.mark.parametrize("published,arrival", [(100, 51 + 439), (1000, 51)])
def test_a_load_before_the_wait_for_p_is_waited_for_where_the_next_round_uses_it(published, arrival):
    # 71 instructions a round at 1 clock: the wait for P at 0, a use of R8 at 1, the output MMAs at
    # 10, issued 100 clocks before the products end, their wait at 20, a load of R8 at 60. A round
    # reaches the wait for P 51 clocks after the products end, the load issued at 40. With P
    # published at 100 the use waits for the load until 540, 439 clocks beyond its place, and the
    # output MMAs and all that follows come that much later; published at 1000, P covers the latency.
    w = walk(10, 20, {60: "load R8"}, {1: "use R8"}, 71)
    assert w.arrival(1.0, 500, 100, published) == pytest.approx(arrival)


@pytest.mark.parametrize("left_in_flight,arrival", [(0, 520 + 11), (1, 510 + 11)])
def test_a_wait_for_copies_waits_for_the_groups_it_covers(left_in_flight, arrival):
    # The round of the test above with two groups of copies: one issued at 30 (10 clocks after the
    # products end) and committed at 31, one at 40 and 41. A wait at 60 (40 clocks after the
    # products end) that leaves no group in flight waits for the second until 520, then the round's
    # last 11 instructions; one that leaves a group in flight waits for the first only, until 510
    # (the second, still in flight in the next round, has landed by that round's wait).
    w = walk(10, 20, {}, {}, 71, {30: "copy", 31: "commit", 40: "copy", 41: "commit", 60: left_in_flight})
    assert w.arrival(1.0, 500, 100, 0) == pytest.approx(arrival)


def launch(kernel, blocks_of_keys, instrumented=True):
    """A counting-mode line: per key block 10 shared instructions of 4 ideal and 8 served
    wavefronts at line 7 (a conflict), 6 conflict-free copy landings at line 9, 2 MMAs."""
    record = {"kernel": kernel, "grid": [1, 1, 1], "block": [256, 1, 1], "dynamic_smem": 230400,
              "instrumented": instrumented, "mma": {"64x64x16 SS": 2 * blocks_of_keys}}
    if instrumented:
        n = blocks_of_keys
        record["shared"] = {"instructions": 16 * n + 5, "bytes": 1500 * n, "ideal_wavefronts": 10 * n + 1,
                            "wavefronts": 14 * n + 1}
        record["global"] = {"requests": 6 * n, "bytes": 96 * n + 64, "sectors": 3 * n + 2}
        record["lines"] = [
            {"file": "vorel_mla/a.h", "line": 7, "kind": "shared", "instructions": 10 * n, "bytes": 500 * n,
             "ideal_wavefronts": 4 * n, "wavefronts": 8 * n, "sectors": 0},
            {"file": "vorel_mla/a.h", "line": 9, "kind": "copy", "instructions": 6 * n, "bytes": 1000 * n,
             "ideal_wavefronts": 6 * n, "wavefronts": 6 * n, "sectors": 3 * n}]
    return json.dumps(record)


def test_counts_of_one_key_block_from_two_launches(tmp_path):
    path = tmp_path / "profile.jsonl"
    kernel = "vorel::vorel_fwd_splitkv_mla_kernel<T, false>"
    path.write_text("\n".join([launch("get_mla_metadata_kernel", 0), launch(kernel, 2), launch(kernel, 5),
                               launch(kernel, 2, instrumented=False), launch(kernel, 5, instrumented=False)]) + "\n")
    planner, short, long, bare_short, bare_long = profile_counts.read_launches(path)
    counts = profile_counts.block_counts(short, long, 3)
    assert (counts.shared_ideal, counts.shared_served, counts.conflict_factor) == (10, 14, 1.4)
    assert (counts.global_bytes, counts.global_sectors, counts.mma) == (96, 3, {"64x64x16 SS": 2})
    assert [(x.site, x.served, x.excess) for x in counts.worst_lines] == [("vorel_mla/a.h:7 shared", 8, 4)]
    bare = profile_counts.block_counts(bare_short, bare_long, 3)
    assert (bare.shared_served, bare.global_bytes, bare.worst_lines, bare.mma) == (None, None, (), {"64x64x16 SS": 2})
