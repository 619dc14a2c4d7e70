"""The SASS guard of the attention kernel's pipeline (scripts/sass_pipeline.py), on small listings
in cuobjdump's format: the two block loops as the kernel has them pass, and each way of
serialising the pipeline fails the check that names it."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import sass_pipeline  # noqa: E402

TRAITS = "Vorel_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>"


def kernel_name(page_size=None):
    extra = f", {page_size}" if page_size else ""
    return f"vorel::vorel_fwd_splitkv_mla_kernel<{TRAITS}{extra}, vorel::SharedStorageMLA<{TRAITS} > >"


def score_mmas(batched=True):
    """The 36 steps of S = Q·Kᵀ: one batch, or (serialised) a commit and wait after each."""
    steps = [f"HGMMA.64x64x16.F32.BF16 R152, gdesc[UR12], {'RZ, !UPT' if s == 0 else 'R152'}" for s in range(36)]
    if batched:
        return ["WARPGROUP.ARRIVE"] + steps[:-1] + [steps[-1] + ", gsb0", "WARPGROUP.DEPBAR.LE gsb0, 0x0"]
    return [x for step in steps for x in ("WARPGROUP.ARRIVE", step + ", gsb0", "WARPGROUP.DEPBAR.LE gsb0, 0x0")]


# An output half's accumulators from R24, 32 per 64-column tile; the rescale multiplies each.
MULTIPLIES = [f"FMUL R{24 + v}, R{24 + v}, R3" for v in range(128)]
# The warp's vote on its factors being 1, before the output product.
VOTE = ["FSETP.EQ.AND P1, PT, R3, 1, PT", "VOTE.ALL P1, P1"]


def output_mmas(p_register, rescaled=None):
    """The output product: per 64-column tile a fence and its 4 steps, the last one committing,
    after the tile's 32 multiplies of the rescale where `rescaled` labels them (a branch on the
    vote skips each); then the wait."""
    lines = []
    for c in range(4):
        if rescaled:
            lines += [f"@P1 BRA {rescaled}{c}"] + MULTIPLIES[32 * c:32 * c + 32] + [f"{rescaled}{c}:"]
        steps = [f"HGMMA.64x64x16.F32.BF16 R{24 + 32 * c}, R{p_register + 4 * s}, gdesc[UR4].tnspB, R{24 + 32 * c}"
                 for s in range(4)]
        lines += ["WARPGROUP.ARRIVE"] + steps[:-1] + [steps[-1] + ", gsb0"]
    return lines + ["WARPGROUP.DEPBAR.LE gsb0, 0x0"]
COPIES = [f"LDGSTS.E.BYPASS.LTC128B.128 [R163+{0x12000 + 0x2000 * (j % 9) + 0x800 * (j // 9):#x}], "
          f"desc[UR36][R152.64+{0x80 * (j % 9):#x}]" for j in range(36)]


# The hand-offs: warpgroup 0 waits for the keys of its block (barrier 0xc) and frees the tile of the
# previous one (0xd) before its score product, and releases P (0x9) after it.
KEYS_LANDED, TILE_FREE = "BAR.SYNC.DEFER_BLOCKING 0xc, 0x100", "BAR.ARV 0xd, 0x100"


def score_loop(softmax=200, before_arrive=(), after_arrive=VOTE, arrive="BAR.ARV 0x9, 0x100", batched=True,
               hand_offs=(KEYS_LANDED, TILE_FREE), rescaled="scaled0", in_flight=()):
    """Warpgroup 0's loop; `in_flight` runs between its output MMAs and their wait."""
    product = output_mmas(184, rescaled)
    return (["score:"] + list(hand_offs) + ["IMAD.MOV.U32 R4, RZ, RZ, R5"] + score_mmas(batched)
            + ["FFMA R0, R152, R6, -R7"] * softmax + ["STS.64 [R8], R184"] + list(before_arrive) + [arrive]
            + list(after_arrive) + product[:-1] + list(in_flight) + product[-1:] + ["@P0 BRA score"])


# Warpgroup 1: it waits for the free tile, copies into it, waits for P, and while its output product
# runs waits for its copies and signals their keys.
COPY_LOOP = ("free", "copies", "commit", "p ready", "rescale", "mmas", "wait", "signal", "mma wait")


def copy_loop(order=COPY_LOOP):
    product = output_mmas(152, "scaled1")
    parts = {"free": ["BAR.SYNC.DEFER_BLOCKING 0xd, 0x100"], "copies": COPIES, "commit": ["LDGDEPBAR"],
             "p ready": ["BAR.SYNC.DEFER_BLOCKING 0x9, 0x100"], "rescale": ["LDS.64 R152, [R9]"] + VOTE,
             "mmas": product[:-1], "wait": ["DEPBAR.LE SB0, 0x0", "FENCE.VIEW.ASYNC.S"],
             "signal": ["BAR.ARV 0xc, 0x100"], "mma wait": product[-1:],
             "block barrier": ["BAR.SYNC.DEFER_BLOCKING 0x0"]}
    return ["copy:"] + [x for part in order for x in parts[part]] + ["@P0 BRA copy"]


def reorder(*moves):
    """The copy loop's parts with each (part, after) moved behind `after` (None: to the front)."""
    order = list(COPY_LOOP)
    for part, after in moves:
        order.remove(part)
        order.insert(order.index(after) + 1 if after else 0, part)
    return tuple(order)


def listing(score=None, copy=None):
    """One kernel's SASS lines: a work loop around warpgroup 0's and warpgroup 1's block loops."""
    body = (["work:", "ISETP.NE.AND P0, PT, R0, 0x1, PT", "@P0 BRA warpgroup1"] + (score or score_loop())
            + ["BRA next", "warpgroup1:"] + (copy or copy_loop()) + ["next:", "@!P0 BRA work", "EXIT", "end:",
                                                                     "BRA end"])
    addresses, address = {}, 0
    for item in body:
        if item.endswith(":"):
            addresses[item[:-1]] = address
        else:
            address += 16
    lines, address = [], 0
    for item in body:
        if not item.endswith(":"):
            target = item.split()[-1]
            text = item.replace(target, f"{addresses[target]:#x}") if target in addresses else item
            lines.append(f"        /*{address:04x}*/                   {text} ;  /* 0x0000000000000000 */")
            address += 16
    return lines


def faults(lines, name=None, registers=228):
    inst = sass_pipeline.attention_instance(name or kernel_name(), sass_pipeline.parse(lines))
    return sass_pipeline.pipeline_faults(inst, registers)


def test_the_designed_pipeline_passes_and_is_counted():
    lines = listing()
    assert faults(lines) == []
    inst = sass_pipeline.attention_instance(kernel_name(), sass_pipeline.parse(lines))
    # Positions from one step to the next: the wait for keys to the free tile's arrive; that arrive
    # to the score wait over an instruction, the fence and 36 MMAs; the score wait to the P-ready
    # arrive over 200 softmax instructions and the store of P; the arrive to the output wait over
    # the vote and, per 64-column tile, its rescale (a branch over 32 multiplies), its fence and its
    # 4 MMAs; the output wait round the back edge to the wait for keys. The copy loop signals the
    # keys between its copy wait (and fence) and its output wait.
    assert sass_pipeline.report_lines(inst) == [
        "  warpgroup 0 (score loop, 399 instructions): sync 0xc, 0x100 [1] arrive 0xd, 0x100 [39] score wait [202] "
        "arrive 0x9, 0x100 [155] output wait [2]",
        "  warpgroup 1 (copy loop, 199 instructions): sync 0xd, 0x100 [38] sync 0x9, 0x100 [156] copy wait [2] "
        "arrive 0xc, 0x100 [1] output wait [2]",
    ]
    assert [sass_pipeline.rescale_skips(loop) for loop in (inst.score_loop, inst.copy_loop)] == [
        [(246, 278), (284, 316), (322, 354), (360, 392)], [(43, 75), (81, 113), (119, 151), (157, 189)]]


def test_a_rare_path_back_into_the_copy_loop_is_not_its_loop():
    # A shuffle's fallback for a diverged warp, placed after the loop and the code that follows it
    # (here a block barrier), branches back into the loop's middle: the loop is still the stretch
    # from its own back edge's target.
    copy = copy_loop()
    middle = copy.index("BAR.SYNC.DEFER_BLOCKING 0x9, 0x100")
    copy = (copy[:middle] + ["@P2 BRA rare", "resume:"] + copy[middle:]
            + ["BRA next", "rare:", "BAR.SYNC.DEFER_BLOCKING 0x0", "BRA resume"])
    assert faults(listing(copy=copy)) == []


# The variants of a serialised pipeline, each with what the guard says about it.
NOT_IN_FLIGHT = "the copy loop does not signal its keys once while its output product runs"
BROKEN = [
    pytest.param(listing(copy=copy_loop(reorder(("p ready", "free")))), "copies are issued after the wait for P",
                 id="copies_after_the_p_ready_wait"),
    pytest.param(listing(copy=copy_loop(reorder(("wait", "commit")))),
                 "a wait for copies between the copies and the MMAs", id="wait_right_after_the_copies"),
    pytest.param(listing(copy=copy_loop(COPY_LOOP[:3] + ("wait",) + COPY_LOOP[3:])),
                 "waits for copies 2 times per block", id="a_second_copy_wait"),
    pytest.param(listing(copy=copy_loop(reorder(("commit", "mma wait")))),
                 "the copies are not committed between the last copy and the MMAs",
                 id="commit_after_the_product"),
    pytest.param(listing(copy=copy_loop(reorder(("mma wait", "mmas")))), NOT_IN_FLIGHT,
                 id="keys_signalled_after_the_output_wait"),
    pytest.param(listing(copy=copy_loop(reorder(("wait", "signal")))), NOT_IN_FLIGHT,
                 id="keys_signalled_before_the_copy_wait"),
    pytest.param(listing(copy=copy_loop(COPY_LOOP + ("block barrier",))), "the copy loop meets the block barrier",
                 id="copy_loop_at_the_block_barrier"),
    pytest.param(listing(score=score_loop(hand_offs=("BAR.SYNC.DEFER_BLOCKING 0x0", TILE_FREE))),
                 "the score loop meets the block barrier", id="score_loop_at_the_block_barrier"),
    pytest.param(listing(score=score_loop(hand_offs=(KEYS_LANDED,), before_arrive=[TILE_FREE])),
                 "the score loop frees the previous tile after its score product's wait", id="tile_freed_late"),
    pytest.param(listing(score=score_loop(batched=False)),
                 "MMA batches between waits: 36 of 1 score MMA, 1 of 16 output MMAs, designed: 1 of 36 score MMAs",
                 id="commit_and_wait_after_every_score_mma"),
    pytest.param(listing(score=score_loop(before_arrive=MULTIPLIES, rescaled=None)),
                 "128 writes of output accumulators (such as FMUL at", id="rescale_before_the_arrive"),
    pytest.param(listing(score=score_loop(after_arrive=MULTIPLIES, rescaled=None)),
                 "the score loop does not skip its rescale on a warp vote", id="score_loop_rescale_not_skippable"),
    pytest.param(listing(score=score_loop(after_arrive=VOTE[:1] + ["VOTE.ALL P2, P1"])),
                 "the score loop does not skip its rescale on a warp vote", id="branch_not_on_the_vote"),
    pytest.param(listing(score=[x for x in score_loop() if x != "@P1 BRA scaled03"]),
                 "the score loop does not skip its rescale on a warp vote", id="last_tile_rescale_always_done"),
    pytest.param(listing(copy=[x for x in copy_loop() if x != "VOTE.ALL P1, P1" and not x.startswith("@P1 BRA")]),
                 "the copy loop does not skip its rescale on a warp vote", id="copy_loop_rescale_always_done"),
    pytest.param(listing(score=score_loop()[:-3] + ["WARPGROUP.ARRIVE"] + score_loop()[-3:]),
                 "the MMAs at", id="last_output_mma_after_a_fence_of_its_own"),
    pytest.param(listing(score=score_loop(softmax=360)),
                 "362 instructions from the score product's wait to the P-ready arrive (limit 360)",
                 id="late_release"),
    pytest.param(listing(score=score_loop(arrive="BAR.SYNC.DEFER_BLOCKING 0x9, 0x100")),
                 "warpgroup 0 waits on 2 named barriers in its block loop (sync 0xc, 0x100, sync 0x9, 0x100)",
                 id="warpgroup_0_waits_for_warpgroup_1"),
    pytest.param(listing(score=score_loop()[:3] + COPIES + score_loop()[3:]), "the score loop issues copies",
                 id="copies_in_the_score_loop"),
]


@pytest.mark.parametrize("lines, fault", BROKEN)
def test_each_serialised_variant_fails_its_check(lines, fault):
    found = faults(lines)
    assert any(fault in f for f in found), found


def test_limits_follow_the_instance():
    assert faults(listing(), registers=241) == ["241 registers (ceiling 240)"]
    # A page-size argument of the instance: its name still parses, and the copy-loop checks are
    # for pages of 64 tokens.
    broken_copy = listing(copy=copy_loop(reorder(("p ready", "free"))))
    assert faults(broken_copy, kernel_name(page_size=32)) == []
    assert faults(broken_copy, kernel_name(page_size=64)) == ["copies are issued after the wait for P"]


def eight_bit_kernel(layout, element="bfloat16_t"):
    return (kernel_name()[:-1] + f", vorel::E4m3KeyCache<{TRAITS}, vorel::{layout}> >").replace("bfloat16_t", element)


def staged_copies(n):
    return [f"LDGSTS.E.BYPASS.LTC128B.128 [R163+{0x12000 + 0x4000 * j:#x}], desc[UR36][R152.64+{0x80 * j:#x}]"
            for j in range(n)]


def stores(n):
    return [f"STS.128 [R163+{0x12000 + 0x2000 * j:#x}], R{40 + 4 * (j % 4)}" for j in range(n)]


HAND_OVER = "0xe, 0x100"


def eight_bit_loop(row_stores, row_copies, groups=4, last_row="in flight", early_wait=False):
    """An 8-bit block of the 64-row loop: after the wait for the free tile the copies of rows 1 to
    3 (`row_copies` each, row 3's with its side value) in groups, a last group of row 0's copies
    beyond 4 (a token's rope channels), and 7 loads
    (row 0's 4 pairs, the side values of rows 0 to 2); row 0's `row_stores` widened stores (after
    a wait for copies with `early_wait`) before the wait for P; between the output MMAs and the keys'
    signal the hand-over of row 3 (a wait for every group, an arrive), then rows 1 and 2; row 2's
    stores "after p" (before the MMAs) or "late" (after the signal) instead."""
    product = output_mmas(152, "scaled1")
    copies = [x for k in range(1, 4) for x in staged_copies(row_copies + (k == 3)) + ["LDGDEPBAR"] * (k > 4 - groups)]
    loads = [f"LDG.E.128.STRONG.GPU R{40 + 4 * k}, desc[UR36][R152.64+{0x80 * k:#x}]" for k in range(7)]
    rows = [stores(row_stores if k < 2 or last_row == "in flight" else 0) for k in (1, 2)]
    moved = {place: stores(row_stores if last_row == place else 0) for place in ("after p", "late")}
    rope = staged_copies(row_copies - 4)  # row 0's copies: a token's rope channels
    return (["copy:", "BAR.SYNC.DEFER_BLOCKING 0xd, 0x100"] + copies + loads + rope + ["LDGDEPBAR"]
            + ["DEPBAR.LE SB0, 0x1"] * early_wait + stores(row_stores) + ["BAR.SYNC.DEFER_BLOCKING 0x9, 0x100"]
            + moved["after p"] + ["LDS.64 R152, [R9]"] + VOTE + product[:-1]
            + ["DEPBAR.LE SB0, 0x0", f"BAR.ARV {HAND_OVER}"] + sum(rows, [])
            + ["DEPBAR.LE SB0, 0x0", "FENCE.VIEW.ASYNC.S", "BAR.ARV 0xc, 0x100"] + moved["late"] + product[-1:]
            + ["@P0 BRA copy"])


def taking_over(row_stores):
    """Warpgroup 0's loop that widens the row handed over while its output product runs."""
    return score_loop(in_flight=[f"BAR.SYNC.DEFER_BLOCKING {HAND_OVER}"] + stores(row_stores) + ["FENCE.VIEW.ASYNC.S"])


# 8-bit layouts, their copy loops and what the guard says (nothing where the loop is as designed):
# row 0 comes through registers and is widened before the wait for P, rows 1 and 2 land in the tile
# and are widened in flight, row 3 by warpgroup 0 (9 stores a row of a one-scale cache, 8 and a
# copy of the rope channels of a token).
EIGHT_BIT_LOOPS = [
    pytest.param("E4m3TensorScaled", taking_over(9), eight_bit_loop(9, 4), [], id="tensor_scaled_as_designed"),
    pytest.param(("E4m3TensorScaled", "half_t"), taking_over(9), eight_bit_loop(9, 4), [], id="float16_as_designed"),
    pytest.param("E4m3GroupScaledTokens", taking_over(8), eight_bit_loop(8, 5), [], id="tokens_as_designed"),
    pytest.param("E4m3TensorScaled", taking_over(9), eight_bit_loop(9, 4, early_wait=True),
                 ["a wait for copies between the copies and the MMAs (the copies are not one block ahead)"],
                 id="first_row_waits_for_copies"),
    pytest.param("E4m3TensorScaled", taking_over(9), eight_bit_loop(9, 4, last_row="after p"),
                 ["widened stores between the wait for P and the output MMAs or after the keys' signal, where the "
                  "products wait for them", "9 widened stores while the output product runs, not the 18 designed"],
                 id="widened_before_the_output_product"),
    pytest.param("E4m3TensorScaled", taking_over(9), eight_bit_loop(9, 4, last_row="late"),
                 ["widened stores between the wait for P and the output MMAs or after the keys' signal, where the "
                  "products wait for them", "9 widened stores while the output product runs, not the 18 designed"],
                 id="widened_after_the_keys_signal"),
    pytest.param("E4m3TensorScaled", taking_over(9), eight_bit_loop(9, 4, groups=1),
                 ["the copies are committed once per block, not 4 times"], id="one_group_for_the_rows"),
    pytest.param("E4m3GroupScaledTokens", taking_over(8), eight_bit_loop(8, 4),
                 ["the copy loop issues 13 copies, not the 17 of one key block"], id="tokens_without_the_rope_copies"),
    pytest.param("E4m3TensorScaled", taking_over(9), eight_bit_loop(9, 5),
                 ["the copy loop issues 17 copies, not the 13 of one key block"], id="copies_of_a_tensor_scaled_cache"),
    pytest.param("E4m3TensorScaled", score_loop(), eight_bit_loop(9, 4),
                 ["the score loop takes over no row (a wait after its output MMAs)"], id="row_not_taken_over"),
    pytest.param("E4m3TensorScaled", taking_over(4), eight_bit_loop(9, 4),
                 ["the score loop widens 4 chunks of the row it takes over before its output MMAs' wait, not the 9 "
                  "of a row"], id="row_partly_taken_over"),
]


@pytest.mark.parametrize("layout, score, copy, expected", EIGHT_BIT_LOOPS)
def test_eight_bit_copy_loops(layout, score, copy, expected):
    kernel = eight_bit_kernel(*layout) if isinstance(layout, tuple) else eight_bit_kernel(layout)
    assert faults(listing(score=score, copy=copy), kernel) == expected


# The loop for few query rows: 64xNx16 products, the output product 4 tiles of 4 steps (both
# operands MN-major), each tile's N / 2 accumulators from R24 on; warpgroup 0 meets its own warps
# twice (0xe: their maxima, 0xf: Pᵀ written) besides the hand-offs.
def transposed_name(rows=16):
    return (f"vorel::transposed_fwd_mla_kernel<{TRAITS}, {rows}, vorel::AnySizePages<64>, "
            f"vorel::SameTypeKeyCache<{TRAITS} > >")


def narrow_output(rows, serialised=False):
    tiles = [[f"HGMMA.64x{rows}x16.F32.BF16 R{24 + rows // 2 * i}, gdesc[UR{4 + s}].tnspA.tnspB, R{24 + rows // 2 * i}"
              for s in range(4)] for i in range(4)]
    close = lambda batch: batch[:-1] + [batch[-1] + ", gsb0"]  # noqa: E731
    if serialised:
        return [x for tile in tiles for x in ["WARPGROUP.ARRIVE"] + close(tile) + ["WARPGROUP.DEPBAR.LE gsb0, 0x0"]]
    return ["WARPGROUP.ARRIVE"] + close([x for tile in tiles for x in tile]) + ["WARPGROUP.DEPBAR.LE gsb0, 0x0"]


def narrow_rescale(rows, label):
    return (["FSETP.EQ.AND P1, PT, R3, 1, PT", "VOTE.ALL P1, P1", f"@P1 BRA {label}"]
            + [f"FMUL R{24 + v}, R{24 + v}, R3" for v in range(2 * rows)] + [f"{label}:"])


def transposed_listing(rows=16, softmax=80, serialised=False, own_barrier="0x80"):
    steps = [s.replace("64x64x16", f"64x{rows}x16").replace("R152", "R8") for s in score_mmas()]
    own = f"BAR.SYNC.DEFER_BLOCKING {{}}, {own_barrier}"
    softmax_part = ["FFMA R0, R8, R6, -R7"] * softmax
    score = (["score:", KEYS_LANDED, TILE_FREE] + steps + softmax_part
             + ["STS.64 [R10+0x37000], R12", own.format("0xe")]
             + softmax_part + ["STS [R11+0x36000], R14", "FENCE.VIEW.ASYNC.S", "BAR.ARV 0x9, 0x100", own.format("0xf")]
             + narrow_rescale(rows, "scaled0") + narrow_output(rows, serialised) + ["@P0 BRA score"])
    product = narrow_output(rows)
    copy = (["copy:", "BAR.SYNC.DEFER_BLOCKING 0xd, 0x100"] + COPIES
            + ["LDGDEPBAR", "BAR.SYNC.DEFER_BLOCKING 0x9, 0x100", "LDS.64 R152, [R9]"]
            + narrow_rescale(rows, "scaled1") + product[:-1]
            + ["DEPBAR.LE SB0, 0x0", "FENCE.VIEW.ASYNC.S", "BAR.ARV 0xc, 0x100"] + product[-1:] + ["@P0 BRA copy"])
    return listing(score, copy)


@pytest.mark.parametrize("rows, lines, fault", [
    pytest.param(16, transposed_listing(16), None, id="16_rows_as_designed"),
    pytest.param(32, transposed_listing(32, softmax=240), None, id="32_rows_as_designed"),
    pytest.param(16, transposed_listing(16, softmax=150),
                 "305 instructions from the score product's wait to the P-ready arrive (limit 300)",
                 id="16_rows_late_release"),
    pytest.param(16, transposed_listing(16, serialised=True),
                 "MMA batches between waits: 1 of 36 score MMAs, 4 of 4 output MMAs, designed: 1 of 36 score MMAs, "
                 "1 of 16 output MMAs", id="output_tiles_serialised"),
    pytest.param(16, transposed_listing(16, own_barrier="0x100"),
                 "warpgroup 0 waits on 3 named barriers in its block loop (sync 0xc, 0x100, sync 0xe, 0x100, "
                 "sync 0xf, 0x100)", id="warpgroup_0_waits_for_warpgroup_1_after_its_scores"),
])
def test_the_loop_for_few_rows(rows, lines, fault):
    found = faults(lines, transposed_name(rows))
    assert found == [] if fault is None else any(fault in f for f in found), found
