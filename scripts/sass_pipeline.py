"""The block loops of the attention kernel as its SASS holds them, and the checks that fail when
the pipeline between the two warpgroups is serialised.

The warpgroups hand each block over by three named barriers (four with an 8-bit cache in the
64-row loop, below). Warpgroup 1's loop (the copy loop)
waits for the tile that warpgroup 0 frees (tile-free), issues the next block's copies into it at
once (36 of 16 bytes) and commits them, then waits for P (P-ready) and accumulates its output
half; while that product runs it waits for the copies of the block it copied one block ahead and
signals their keys as landed (keys-landed). An 8-bit cache's rows 1 to 3 land in the tile too,
the first 512 bytes of a row as 4 copies of 16 bytes a thread (of 656-byte tokens one more for
the 16-bit rope channels of each row), in one group per row and one for row 0's rope channels,
committed before the wait for P; row 0 comes in 4 register loads and the side values (a token's
scales, a one-scale row's last 8 bytes) in one more each. The rows are widened in place by 16-byte
stores (9 a row; of tokens 8): row 0's before the wait for P, the others while the output product
runs, before the keys' signal (each after the wait for its group). In the 64-row loop row 3 and its
side value (one more copy) are handed over to warpgroup 0 after a wait for every group, which
widens it while its own output product runs; the loop for few rows widens it in flight too.
Warpgroup 0's loop (the score loop) waits for the keys of its block, frees the tile of the
previous one, computes the 36-step score product, the softmax and P, releases warpgroup 1 with an
arrive on P-ready, then rescales and accumulates its own half.
Each warpgroup MMA batch is its MMAs in groups, each group after a fence and its last MMA
carrying the commit (`gsb0`), then one wait: the score product is one group, the output product
of the 64-row loop one group per 64-column tile (4 steps of 64x64x16). A loop is a backward
branch; the innermost one holding a warpgroup's products is its block loop. Each loop rescales its
output half with 128 multiplies, in the 64-row loop 32 before each tile's fence, that branches on
a warp vote skip when all of the warp's factors are 1 (the rescale skip). Counts are instructions,
read as positions in the listing.

The loop for few query rows (transposed_fwd_mla_kernel, N = 16 or 32 rows) has the same hand-offs
and copies; its products are 64xNx16 instructions, the score product's 36 steps with both operands
K-major, each output product 4 tiles of 4 steps with both operands MN-major (.tnspA.tnspB), and
its rescales multiply the 2N accumulators of the 4 tiles. Warpgroup 0 also meets twice at barriers
of its own 128 threads after the score product (its warps' maxima, its Pᵀ written); it waits for
warpgroup 1 once, for the keys.
"""
import dataclasses
import re
from typing import Optional

INSTRUCTION = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][A-Za-z0-9_.]*)\s*([^;]*);")

ATTENTION_KERNEL = re.compile(r"\b(vorel_fwd_splitkv_mla_kernel|transposed_fwd_mla_kernel)<")
TRANSPOSED_KERNEL = re.compile(r"\btransposed_fwd_mla_kernel<")
SCORE_STEPS, OUTPUT_STEPS = 36, 4
# Output MMAs per batch: one per 64-column tile (64x64x16; 64 rows and N columns in the loop for
# N query rows, 64xNx16) and step.
OUTPUT_BATCH = {None: 4 * OUTPUT_STEPS, 16: 4 * OUTPUT_STEPS, 32: 4 * OUTPUT_STEPS}
# Copy instructions per key block and thread of a 16-bit cache.
COPIES_PER_BLOCK = 36
# Per row and thread of the 8-bit layouts: asynchronous copies of the staged bytes, copies of a
# token's rope channels, register loads of row 0's bytes (its 4 pairs) and widened 16-byte stores.
EIGHT_BIT_ROWS = {
    "vorel::E4m3TensorScaled": dict(row_copies=4, rope_copies=0, first_row_loads=4, row_stores=9),
    "vorel::E4m3GroupScaledTokens": dict(row_copies=4, rope_copies=1, first_row_loads=4, row_stores=8),
}
# The groups of an 8-bit block's copies: rows 1 to 3, then row 0's.
EIGHT_BIT_GROUPS = 4


def eight_bit_block(layout: str, hands_over: bool) -> dict:
    """An 8-bit block's copies, register loads (row 0's pairs and the side value of each row whose
    side does not land in the tile), widened stores of the copy loop and those of its rows widened
    while the output product runs; `hands_over`: the last row and its side value go to the score
    loop (the 64-row loop)."""
    n = EIGHT_BIT_ROWS[layout]
    rows = 4 - hands_over  # widened by the copy loop
    return dict(copies=3 * n["row_copies"] + 4 * n["rope_copies"] + hands_over,
                loads=n["first_row_loads"] + rows, stores=rows * n["row_stores"],
                in_flight=(rows - 1) * n["row_stores"], row_stores=n["row_stores"])


REGISTER_CEILING = 240
# An 8-bit cache's copying warpgroup holds its first row's bytes in registers up to the wait for
# P and the rows' side values through its output product (kernel_resources.py --check still
# refuses any spill): up to the per-thread maximum, which one block of 256 threads per
# multiprocessor affords.
EIGHT_BIT_REGISTER_CEILING = 255
# Instructions from the score product's wait to the P-ready arrive, the causal mask's included (an
# instance serves causal and non-causal steps): of the 64-row loop (None), of the loop for N query
# rows.
RELEASE_LIMIT = {None: 360, 16: 300, 32: 490}
# The copy-loop checks hold for the instances whose key block is one cache page.
COPY_LOOP_PAGE_SIZE = 64


@dataclasses.dataclass(frozen=True)
class Instruction:
    address: int
    opcode: str
    operands: str = ""
    guard: str = ""  # the predicate, such as "@P0" or "@!UP1"

    def is_(self, opcode: str) -> bool:
        return self.opcode == opcode or self.opcode.startswith(opcode + ".")

    @property
    def kind(self) -> Optional[str]:
        """What the instruction is to the pipeline, or None."""
        if self.is_("BAR.SYNC") or self.is_("BAR.ARV"):
            barrier = self.operands.split(",")[0].strip()
            if self.is_("BAR.SYNC"):
                return "block barrier" if int(barrier, 0) == 0 and "," not in self.operands else "sync"
            return "arrive"
        if self.is_("LDGSTS"):
            return "copy"
        if self.is_("LDG") and re.search(r"\.(64|128)\b", self.opcode):
            return "load"
        if self.opcode == "STS.128":
            return "store"
        if self.opcode == "LDGDEPBAR":
            return "copy commit"
        if self.is_("DEPBAR") and "SB0" in self.operands:
            return "copy wait"
        if self.opcode == "WARPGROUP.ARRIVE":
            return "mma fence"
        if self.is_("WARPGROUP.DEPBAR"):
            return "mma wait"
        if self.is_("HGMMA.64x64x16"):  # V, the output product's B, is MN-major
            return "output mma" if "tnspB" in self.operands else "score mma"
        if self.is_("HGMMA.64x16x16") or self.is_("HGMMA.64x32x16"):
            return "output mma" if "tnspA" in self.operands else "score mma"
        return None

    @property
    def accumulators(self) -> int:
        """Registers of a 64xN MMA's float32 accumulators per thread: N / 2."""
        m = re.match(r"HGMMA\.64x(\d+)x16", self.opcode)
        return int(m[1]) // 2 if m else 0

    @property
    def commits(self) -> bool:
        """An MMA that closes its batch."""
        return self.is_("HGMMA") and re.search(r"\bgsb0\b", self.operands) is not None

    @property
    def barrier(self) -> str:
        return self.operands.strip()

    @property
    def destination(self) -> Optional[int]:
        m = re.match(r"\s*R(\d+)\b", self.operands)
        return int(m[1]) if m else None


def parse(lines) -> list:
    return [Instruction(int(m[1], 16), m[3], m[4].strip(), (m[2] or "").strip())
            for m in filter(None, map(INSTRUCTION.search, lines))]


def backward_target(code: list, position: dict, at: int) -> Optional[int]:
    """The position a backward branch at `at` jumps to, else None."""
    ins = code[at]
    target = re.match(r"\s*(0x[0-9a-f]+)", ins.operands) if ins.is_("BRA") else None
    start = position.get(int(target[1], 16)) if target else None
    return start if start is not None and start < at else None


def innermost_loop(code: list, holds) -> Optional[list]:
    """The shortest stretch from a backward branch's target to the branch that holds an
    instruction satisfying `holds`. A stretch holding the back edge of a loop that starts before
    it is no loop: ptxas places rare paths (a shuffle's fallback for a diverged warp, BRA.DIV)
    after a loop, and their branch back into its middle spans the loop's end."""
    position = {ins.address: i for i, ins in enumerate(code)}
    best = None
    for end in range(len(code)):
        start = backward_target(code, position, end)
        if start is None or not any(holds(x) for x in code[start:end + 1]):
            continue
        if any((target := backward_target(code, position, i)) is not None and target < start
               for i in range(start, end)):
            continue
        if best is None or end - start < best[1] - best[0]:
            best = (start, end)
    return code[best[0]:best[1] + 1] if best else None


def branch_target(loop: list, at: int) -> Optional[int]:
    """The position in the loop that the branch at position `at` jumps to, if it is one there."""
    ins = loop[at]
    target = re.match(r"\s*(0x[0-9a-f]+)", ins.operands) if ins.is_("BRA") else None
    return next((i for i, x in enumerate(loop) if x.address == int(target[1], 16)), None) if target else None


def output_registers(loop: list) -> set:
    """The registers the loop's output MMAs accumulate in."""
    return {r for ins in loop if ins.kind == "output mma" and ins.destination is not None
            for r in range(ins.destination, ins.destination + ins.accumulators)}


def rescale_skips(loop: list) -> list:
    """(first, end) positions of the stretches of the loop that forward branches on one warp vote
    (VOTE.ALL's predicate) skip and that hold the output rescale alone, one multiply of every
    output accumulator between them, besides shared loads (of the factors); [] unless they do."""
    registers = output_registers(loop)
    if not registers:
        return []
    found, multiplied, vote = [], [], None
    for i, ins in enumerate(loop):
        if ins.is_("VOTE.ALL"):
            vote = ins.operands.split(",")[0].strip()
        target = branch_target(loop, i)
        if target is None or target <= i or vote is None or ins.guard.lstrip("@") != vote:
            continue
        stretch = loop[i + 1:target]
        multiplies = [x.destination for x in stretch if x.is_("FMUL") and x.destination in registers]
        if multiplies and all(x.is_("FMUL") or x.is_("LDS") for x in stretch):
            found.append((i + 1, target))
            multiplied += multiplies
    return found if sorted(multiplied) == sorted(registers) else []


@dataclasses.dataclass
class Event:
    """One pipeline step of a loop: a barrier, a wait, or a run of copies or MMAs."""
    label: str
    first: int  # position in the loop of its first instruction
    count: int = 1


def events(loop: list) -> list:
    """The loop's pipeline steps in order; runs of copies or of one MMA shape are one step, and
    a wait after score or output MMAs is named after them."""
    found = []
    for i, ins in enumerate(loop):
        kind = ins.kind
        if kind is None or kind == "mma fence":
            continue
        if kind in ("copy", "score mma", "output mma") and found and found[-1].label == kind:
            found[-1].count += 1
            continue
        label = kind
        if kind == "mma wait":
            batch = [e for e in found if e.label.endswith(" mma")]
            label = (batch[-1].label.removesuffix(" mma") + " wait") if batch else kind
        elif kind in ("sync", "arrive"):
            label = f"{kind} {ins.barrier}"
        found.append(Event(label, i))
    return found


def is_wait(e: Event) -> bool:
    return (e.label in ("block barrier", "copy wait", "score wait", "output wait")
            or e.label.startswith(("sync", "arrive")))


def between_waits(loop: list) -> list:
    """(step, instructions to the next wait) for every wait, barrier and arrive of the loop, the
    last one counted around the back edge to the first."""
    waits = [e for e in events(loop) if is_wait(e)]
    return [(e, (waits[(k + 1) % len(waits)].first - e.first) % len(loop) or len(loop))
            for k, e in enumerate(waits)]


@dataclasses.dataclass
class AttentionInstance:
    name: str
    page_size: int
    score_loop: Optional[list]
    copy_loop: Optional[list]
    copies_per_block: int = COPIES_PER_BLOCK
    eight_bit: Optional[dict] = None  # eight_bit_block's counts of an 8-bit cache
    rows: Optional[int] = None  # N of the loop for few query rows

    @property
    def release_limit(self) -> int:
        return RELEASE_LIMIT[self.rows]


def template_arguments(name: str) -> list:
    """The top-level template arguments of a readable kernel name."""
    start = name.index("<") + 1
    args, depth, current = [], 0, ""
    for c in name[start:]:
        if c == "<":
            depth += 1
        elif c == ">":
            if depth == 0:
                break
            depth -= 1
        if c == "," and depth == 0:
            args.append(current.strip())
            current = ""
        else:
            current += c
    return args + [current.strip()]


def attention_instance(name: str, code: list) -> AttentionInstance:
    """A top-level integer argument, if there is one, is the page size (else the key block of the
    traits, one page of 64), and in the loop for few query rows the number of rows; a cache type
    argument naming an 8-bit layout marks the 8-bit cache's loads and stores."""
    args = template_arguments(name)
    integers = [int(a) for a in args if re.fullmatch(r"\d+", a)]
    rows = integers.pop(0) if TRANSPOSED_KERNEL.search(name) else None
    page_sizes = integers
    score = innermost_loop(code, lambda x: x.kind == "score mma")
    in_score = {id(x) for x in score or ()}
    copy = innermost_loop(code, lambda x: x.kind == "output mma" and id(x) not in in_score)
    cache = next((a for a in args if a.startswith("vorel::E4m3KeyCache<")), None)
    eight_bit = eight_bit_block(template_arguments(cache)[1], rows is None) if cache else None
    copies = eight_bit["copies"] if eight_bit else COPIES_PER_BLOCK
    return AttentionInstance(name, page_sizes[0] if page_sizes else COPY_LOOP_PAGE_SIZE, score, copy, copies,
                             eight_bit, rows)


def mma_batch_faults(loop: list, expected: list) -> list:
    """Each batch: MMAs of one shape in groups, each after a fence and committed by its last MMA,
    then one wait."""
    faults, batches, current, fenced = [], [], [], False
    for ins in loop:
        kind = ins.kind
        if kind == "mma fence":
            fenced = True
        elif kind in ("score mma", "output mma"):
            if fenced or not current:
                if not fenced:
                    faults.append(f"MMAs at {ins.address:#x} without a warpgroup fence before them")
                current.append([])
            current[-1].append(ins)
            fenced = False
        elif kind == "mma wait":
            if current:
                batches.append(current)
            current, fenced = [], False
    if current:
        faults.append("MMAs without a wait after them")
    shapes = [(b[0][0].kind, sum(map(len, b))) for b in batches]
    if shapes != expected:
        faults.append(f"MMA batches between waits: {batch_runs(shapes)}, designed: {batch_runs(expected)} "
                      "(every batch committed and waited once)")
    for group in (g for b in batches for g in b):
        if [ins.commits for ins in group] != [False] * (len(group) - 1) + [True]:
            faults.append(f"the MMAs at {group[0].address:#x} after a fence are not committed once, by the last one")
    return faults


def batch_runs(shapes: list) -> str:
    """Batches as runs: '36 of 1 score MMA, 1 of 4 output MMAs'."""
    runs = []
    for shape in shapes:
        if runs and runs[-1][0] == shape:
            runs[-1][1] += 1
        else:
            runs.append([shape, 1])
    return ", ".join(f"{n} of {size} {kind.removesuffix(' mma')} MMA{'s' if size != 1 else ''}"
                     for (kind, size), n in runs)


def times(n: int) -> str:
    return "once" if n == 1 else f"{n} times"


@dataclasses.dataclass(frozen=True)
class HandOffs:
    """The barriers of the hand-offs as the score loop names them (None where it has no such step):
    P-ready, the last arrive between its score product's wait and its output product; tile-free,
    its other arrive; keys-landed, the one it waits on before its score product; hand-over, the one
    it waits on after its output MMAs (an 8-bit cache's last row of the next block)."""
    p_ready: Optional[str] = None
    tile_free: Optional[str] = None
    keys_landed: Optional[str] = None
    hand_over: Optional[str] = None

    @staticmethod
    def of(score_loop: Optional[list]) -> "HandOffs":
        steps = events(score_loop or [])
        score_wait = next((e for e in steps if e.label == "score wait"), None)
        output = next((e for e in steps if e.label == "output mma"), None)
        arrives = [e for e in steps if e.label.startswith("arrive")]
        syncs = [e for e in steps if e.label.startswith("sync") and not own_barrier(e)]
        p_ready = [e for e in arrives if score_wait and output and score_wait.first < e.first < output.first][-1:]
        others = [e for e in arrives if e not in p_ready]
        hand_over = [e for e in syncs if output and e.first > output.first]
        name = lambda found, kind: found[0].label.removeprefix(kind + " ") if len(found) == 1 else None  # noqa: E731
        return HandOffs(name(p_ready, "arrive"), name(others, "arrive"),
                        name([e for e in syncs if e not in hand_over], "sync"), name(hand_over, "sync"))


def own_barrier(e: Event) -> bool:
    """A barrier of warpgroup 0's 128 threads alone (0x80), where it waits for no other warpgroup."""
    return e.label.endswith(", 0x80")


def score_loop_faults(inst: AttentionInstance) -> list:
    loop = inst.score_loop
    if loop is None:
        return ["no score loop (a loop holding the score MMAs)"]
    faults = mma_batch_faults(loop, [("score mma", SCORE_STEPS), ("output mma", OUTPUT_BATCH[inst.rows])])
    steps = events(loop)
    if any(e.label == "copy" for e in steps):
        faults.append("the score loop issues copies")
    if any(e.label == "block barrier" for e in steps):
        faults.append("the score loop meets the block barrier (the hand-offs are named barriers)")
    hand_offs = HandOffs.of(loop)
    taken = [e for e in steps if hand_offs.hand_over and e.label == f"sync {hand_offs.hand_over}"]
    syncs = [e for e in steps if e.label.startswith("sync") and not own_barrier(e) and e not in taken]
    first_mma = next((e for e in steps if e.label == "score mma"), None)
    if len(syncs) != 1 or first_mma is None or syncs[0].first > first_mma.first:
        faults.append(f"warpgroup 0 waits on {len(syncs)} named barriers in its block loop "
                      f"({', '.join(e.label for e in syncs)}); it waits once, for its keys, before the score product")
    faults += taken_over_faults(inst, steps, taken)
    arrives = [e for e in steps if e.label.startswith("arrive")]
    score_wait = next((e for e in steps if e.label == "score wait"), None)
    output = next((e for e in steps if e.label == "output mma"), None)
    if len(arrives) != 2 or score_wait is None or output is None or hand_offs.p_ready is None:
        return faults + [f"the score loop has {len(arrives)} arrives (two expected: the free tile's before the "
                         "score product's wait, P-ready's between it and the output product)"]
    arrive = next(e for e in arrives if e.label == f"arrive {hand_offs.p_ready}")
    if next(e for e in arrives if e is not arrive).first > score_wait.first:
        faults.append("the score loop frees the previous tile after its score product's wait")
    registers = output_registers(loop)
    written = [ins for ins in loop[score_wait.first + 1:arrive.first] if ins.destination in registers]
    if written:
        faults.append(f"{len(written)} writes of output accumulators (such as {written[0].opcode} at "
                      f"{written[0].address:#x}) between the score product's wait and the P-ready arrive")
    release = arrive.first - score_wait.first
    limit = inst.release_limit
    if release >= limit:
        faults.append(f"{release} instructions from the score product's wait to the P-ready arrive (limit {limit})")
    return faults


def taken_over_faults(inst: AttentionInstance, steps: list, taken: list) -> list:
    """The 64-row loop's score loop with an 8-bit cache widens the row handed over while its output
    product runs: one wait for it after the output MMAs, then the row's widened stores before the
    wait for the MMAs; no other loop takes one over."""
    expected = inst.eight_bit is not None and inst.rows is None
    if not taken:
        return []  # the copy loop's checks tell a missing hand-over
    if not expected:
        return ["the score loop takes over a row of the next block (a wait after its output MMAs)"]
    at = steps.index(taken[0])
    wait = next((k for k, e in enumerate(steps) if e.label == "output wait" and k > at), None)
    stores = sum(e.count for e in steps[at:wait] if e.label == "store") if wait is not None else 0
    if len(taken) != 1 or stores != inst.eight_bit["row_stores"]:
        return [f"the score loop widens {stores} chunks of the row it takes over before its output MMAs' wait, "
                f"not the {inst.eight_bit['row_stores']} of a row"]
    return []


def copy_loop_faults(inst: AttentionInstance, hand_offs: HandOffs) -> list:
    loop = inst.copy_loop
    if loop is None:
        return ["no copy loop (a loop holding only the output MMAs)"]
    faults = mma_batch_faults(loop, [("output mma", OUTPUT_BATCH[inst.rows])])
    steps = events(loop)
    if any(e.label == "block barrier" for e in steps):
        faults.append("the copy loop meets the block barrier (the hand-offs are named barriers)")
    frees = [k for k, e in enumerate(steps) if hand_offs.tile_free and e.label == f"sync {hand_offs.tile_free}"]
    if len(frees) != 1:
        return faults + [f"the copy loop waits for the free tile (the barrier warpgroup 0 arrives on before its "
                         f"score product's wait) {times(len(frees))} per block, not once"]
    # In block order: from the wait for the free tile round the back edge.
    order = steps[frees[0]:] + steps[:frees[0]]
    copies = [e for e in order if e.label == "copy"]
    count = sum(e.count for e in copies)
    waits_for_p = [k for k, e in enumerate(order) if hand_offs.p_ready and e.label == f"sync {hand_offs.p_ready}"]
    mmas = [k for k, e in enumerate(order) if e.label == "output mma"]
    if len(waits_for_p) != 1:
        faults.append("the copy loop does not wait once for P (the barrier warpgroup 0 arrives on)")
    if inst.eight_bit is not None:
        faults += eight_bit_faults(inst.eight_bit, order, waits_for_p, mmas, hand_offs, inst.rows is None)
        if count != inst.copies_per_block:
            faults.append(f"the copy loop issues {count} copies, not the {inst.copies_per_block} of one key block")
    elif count != inst.copies_per_block or len(copies) != 1:
        faults.append(f"the copy loop issues {count} copies in {len(copies)} runs, not the "
                      f"{inst.copies_per_block} of one key block in one")
    waits = [k for k, e in enumerate(order) if e.label == "copy wait"]
    signals = [k for k, e in enumerate(order) if hand_offs.keys_landed and e.label == f"arrive {hand_offs.keys_landed}"]
    output_wait = next((k for k, e in enumerate(order) if e.label == "output wait"), None)
    if (len(signals) != 1 or not mmas or output_wait is None or not waits
            or not mmas[-1] < waits[-1] < signals[0] < output_wait):
        faults.append("the copy loop does not signal its keys once while its output product runs (the copy wait, "
                      "then an arrive on the barrier warpgroup 0 waits on, between the output MMAs and their wait)")
    if not copies:
        return faults
    at = {id(e): k for k, e in enumerate(order)}
    first_copy, last_copy = at[id(copies[0])], at[id(copies[-1])]
    if len(waits_for_p) == 1 and last_copy > waits_for_p[0]:
        faults.append("copies are issued after the wait for P")
    if mmas and last_copy > mmas[0]:
        faults.append("copies are issued after the loop's first MMA")
    groups = EIGHT_BIT_GROUPS if inst.eight_bit else 1
    commits = [k for k, e in enumerate(order) if e.label == "copy commit"]
    if len(commits) != groups:
        faults.append(f"the copies are committed {times(len(commits))} per block, not {times(groups)}")
    elif not last_copy < commits[-1] < (mmas[0] if mmas else len(order)):
        faults.append("the copies are not committed between the last copy and the MMAs")
    if any(first_copy < k < (mmas[-1] if mmas else len(order)) for k in waits):
        faults.append("a wait for copies between the copies and the MMAs (the copies are not one block ahead)")
    if not inst.eight_bit and len(waits) != 1:
        faults.append(f"the copy loop waits for copies {times(len(waits))} per block, not once")
    return faults


def eight_bit_faults(counts: dict, order: list, waits_for_p: list, mmas: list, hand_offs: HandOffs,
                     hands_over: bool) -> list:
    """An 8-bit block's loads and widened stores (order: the copy loop's steps from the wait for
    the free tile): their counts, and the stores only where the tensor core is busy, before the
    keys' signal. The 64-row loop (`hands_over`) hands its last row over to the score loop."""
    faults = []
    if hands_over and hand_offs.hand_over is None:
        faults.append("the score loop takes over no row (a wait after its output MMAs)")
    loads = sum(e.count for e in order if e.label == "load")
    if loads != counts["loads"]:
        faults.append(f"the copy loop loads {loads} pieces of the cache, not the {counts['loads']} of one key block")
    stores = [(k, e.count) for k, e in enumerate(order) if e.label == "store"]
    if sum(n for _, n in stores) != counts["stores"]:
        faults.append(f"the copy loop stores {sum(n for _, n in stores)} widened chunks, not the "
                      f"{counts['stores']} of one key block")
    signal = next((k for k, e in enumerate(order) if e.label == f"arrive {hand_offs.keys_landed}"), None)
    if len(waits_for_p) != 1 or not mmas or signal is None:
        return faults
    early = sum(n for k, n in stores if k < waits_for_p[0])
    in_flight = sum(n for k, n in stores if mmas[-1] < k < signal)
    if early + in_flight != sum(n for _, n in stores):
        faults.append("widened stores between the wait for P and the output MMAs or after the keys' signal, where "
                      "the products wait for them")
    if in_flight != counts["in_flight"]:
        faults.append(f"{in_flight} widened stores while the output product runs, not the {counts['in_flight']} "
                      "designed")
    return faults


def rescale_faults(inst: AttentionInstance) -> list:
    """Each loop's rescale: the 128 multiplies, skipped on the warp's vote."""
    return [f"the {title} does not skip its rescale on a warp vote (branches on VOTE.ALL over one "
            "multiply of each output accumulator)"
            for title, loop in (("score loop", inst.score_loop), ("copy loop", inst.copy_loop))
            if loop is not None and not rescale_skips(loop)]


def pipeline_faults(inst: AttentionInstance, registers: int) -> list:
    faults = score_loop_faults(inst) + rescale_faults(inst)
    if inst.page_size == COPY_LOOP_PAGE_SIZE:
        faults += copy_loop_faults(inst, HandOffs.of(inst.score_loop))
    ceiling = REGISTER_CEILING if inst.eight_bit is None else EIGHT_BIT_REGISTER_CEILING
    if registers > ceiling:
        faults.append(f"{registers} registers (ceiling {ceiling})")
    return faults


def report_lines(inst: AttentionInstance) -> list:
    lines = []
    for warpgroup, title, loop in ((0, "score loop", inst.score_loop), (1, "copy loop", inst.copy_loop)):
        if loop is None:
            lines.append(f"  warpgroup {warpgroup}: no {title} found")
            continue
        steps = " ".join(f"{e.label} [{n}]" for e, n in between_waits(loop))
        lines.append(f"  warpgroup {warpgroup} ({title}, {len(loop)} instructions): {steps}")
    return lines
