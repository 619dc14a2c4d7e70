"""A performance model of the attention kernel on Hopper GPUs, built from what is known without
one: the block loops of the sm90 build's SASS (sass_pipeline.py), the emulated device's counts of
one 64-key block (profile_blocks.py), the rates of a multiprocessor, and the plan (which
multiprocessor runs which key blocks, by the planner's own rule in tests/planner_model.py).

Per 64-key block of one kernel block (64 query rows; 16 or 32 in the loop for few rows,
transposed_fwd_mla.h), the clocks each resource of its multiprocessor needs: the tensor core
(its MMAs at the dense rate), shared memory (the served wavefronts, one per clock), HBM (the
bytes of the block's tokens, read once by the blocks of one plan row and shared by all busy
multiprocessors), instruction issue (the two block loops' instructions, one warp of each
warpgroup per scheduler, one per clock) and the block loop's critical cycle. That cycle, read
from the SASS: the score product, the softmax up to the P-ready arrive, the slower warpgroup's
instructions up to its output product, both output products on the one tensor core, the score
loop's instructions back to its wait for the next block's keys (which the copying warpgroup
signals while its output product runs, and which are late when its work there, for an 8-bit
cache a widening, outlasts the output products), plus the time the copying warpgroup takes beyond
the score product and the softmax to come round to its wait for P again (it issues in order, and
waits for a global load's latency where it first uses the loaded registers: an 8-bit cache's rows,
the page look-ups and their checks), plus every shared-memory wavefront beyond the
ideal (a conflict stretches the score product, which reads at the port's full rate, or the
widening, which is on the cycle). The rescales of the output that a warp vote skips
(sass_pipeline.rescale_skips) are skipped at the fast end, as once the rows' running maxima
settle, and done at the slow end. The block takes the largest of them: the bound. The score loop
branches over its mask and its softmax variants on the count of masked blocks left
(splitkv_softmax.h), so a work item's first block, its other masked blocks and its plain ones
execute different instructions: each kind of block is counted with the stretches its branches
skip left out (block_kinds), and a plan row's time is the sum over its blocks of their kind's
time plus a fixed cost per work item; the call is the slowest row plus the combine kernel.

  perf_model.py [--module SM90_MODULE]   the model's table for a few decode steps on three GPUs
"""
import argparse
import dataclasses
import math
import pathlib
import re
import sys
import textwrap
from typing import Optional

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests"), str(HERE.parent / "benchmarks")]
import planner_model  # noqa: E402
import sass_pipeline  # noqa: E402
from profile_counts import BlockCounts  # noqa: E402

KEY_BLOCK = 64  # keys per block, query rows per kernel block
HEAD_SIZE, HEAD_SIZE_V = 576, 512
SHARED_BYTES_PER_CLOCK = 128  # one wavefront per clock and multiprocessor
DENSE_FLOP_PER_CLOCK = 4096  # 16-bit tensor FLOP per clock per multiprocessor (H100 class)
# The one loop nested in a block loop is an 8-bit cache's widening, row by row over the
# thread's rows of a block (64 keys, 16 rows a pass).
NESTED_LOOP_TRIPS = KEY_BLOCK // 16
FEW_ROWS = 32  # folded rows a dense step's loop for few rows takes at most


@dataclasses.dataclass(frozen=True)
class Gpu:
    name: str
    hbm_bytes_per_second: float
    sms: int
    clock_hz: float = 1.83e9  # under load
    dense_tflops: Optional[float] = None  # when below the H100-class rate per clock

    @property
    def tensor_flop_per_clock(self) -> float:
        if self.dense_tflops is None:
            return DENSE_FLOP_PER_CLOCK
        return self.dense_tflops * 1e12 / (self.sms * self.clock_hz)


H100 = Gpu("H100 SXM", 3.35e12, 132)
GPUS = (H100, Gpu("H200", 4.8e12, 132), Gpu("H20", 4.0e12, 78, dense_tflops=148))


@dataclasses.dataclass(frozen=True)
class Assumptions:
    clocks_per_instruction: float  # of the block loop's instructions on its critical cycle
    hbm_efficiency: float  # of the peak bandwidth, when every multiprocessor streams
    tensor_efficiency: float  # of the dense MMA rate
    latency_clocks: float  # of a load from global memory: a work item's first copy, the copy loop's loads
    launch_seconds: float  # per kernel: launch, ramp and drain
    rescales_skipped: bool  # the output rescales a warp vote skips: skipped, or done


# The fast and the slow end of the range.
FAST = Assumptions(1.0, 0.92, 1.0, 500, 1e-6, True)
SLOW = Assumptions(2.0, 0.80, 0.96, 1000, 3e-6, False)

ASSUMPTIONS = (
    "model, not a measurement: one kernel block (64 query rows, or 16 or 32 in the loop for few rows) per "
    "multiprocessor; the blocks of one plan row "
    "read each key block from HBM once (the others from L2); HBM at {hbm} of its peak shared by the busy "
    "multiprocessors; MMAs at {tensor} of 4096 dense FLOP per clock per multiprocessor (H20: 148 TFLOPS); shared "
    "memory one 128-byte wavefront per clock; the block loop's instructions on its critical cycle at {cpi} clocks "
    "each, every instruction of the listing executed once per block except the stretches a block's kind (first, "
    "masked, plain) branches over (a nested loop {trips} times; the output rescales that a warp vote skips "
    "{skipped} in plain blocks); a load from global memory {latency} clocks (the copying warpgroup waits for it "
    "where it uses it, and for asynchronous copies where it waits for their group; per work item once to the first "
    "key block, plus its query and output bytes); {launch} µs per "
    "kernel launch; the clock {clock} GHz")


def assumptions_text(gpu: Gpu = H100) -> str:
    def both(f, fmt="{:g}"):
        return "-".join(fmt.format(f(a)) for a in (FAST, SLOW))

    return ASSUMPTIONS.format(hbm=both(lambda a: a.hbm_efficiency, "{:.0%}"),
                              tensor=both(lambda a: a.tensor_efficiency, "{:.0%}"),
                              cpi=both(lambda a: a.clocks_per_instruction), trips=NESTED_LOOP_TRIPS,
                              skipped="-".join("skipped" if a.rescales_skipped else "done" for a in (FAST, SLOW)),
                              latency=both(lambda a: a.latency_clocks),
                              launch=both(lambda a: a.launch_seconds * 1e6), clock=gpu.clock_hz / 1e9)


# ---- the kernel instance of a shape, as the kernel names spell it


@dataclasses.dataclass(frozen=True)
class Instance:
    element: str = "bfloat16"  # the query's type
    causal: bool = False
    block_sized_pages: bool = True  # pages of 64: one look-up per block
    e4m3: bool = False  # either 8-bit layout
    tokens: bool = False  # the 656-byte tokens
    sparse: bool = False  # a sparse step's: every key row gathered through its token's index list
    rows: Optional[int] = None  # N of the loop for few query rows (16 or 32), else the 64-row loop

    @staticmethod
    def of(name: str, causal: bool) -> "Instance":
        """From a kernel's readable name (its template arguments), for steps of the given causality
        (a run-time flag of every instance)."""
        args = sass_pipeline.template_arguments(name)
        transposed = sass_pipeline.TRANSPOSED_KERNEL.search(name) is not None
        return Instance("bfloat16" if "bfloat16_t" in args[0] else "float16", causal,
                        any(a.startswith("vorel::BlockSizedPages<") for a in args),
                        any(a.startswith("vorel::E4m3KeyCache<") for a in args),
                        any(a.startswith("vorel::E4m3KeyCache<") and "E4m3GroupScaledTokens" in a for a in args),
                        any(a.startswith("vorel::SparseKeyRows<") for a in args),
                        int(next(a for a in args if a.isdigit())) if transposed else None)

    @staticmethod
    def for_shape(positions: int, page_size: int, e4m3: bool, element: str = "bfloat16",
                  tokens: bool = False, sparse: bool = False, folded_rows: int = KEY_BLOCK) -> "Instance":
        # An 8-bit cache has the instance of pages of any size only; a sparse step is non-causal,
        # its key rows gathered; a step of 32 folded rows or fewer, dense or sparse, takes the
        # loop for few rows (16 rows for at most 16, else 32), else the 64-row loop, a dense
        # step's with pages of any size unless they are of 64 (vorel_fwd_mla_kernel.h,
        # sparse_fwd_mla_kernel.h).
        eight_bit = e4m3 or tokens
        causal = positions > 1 and not sparse
        if folded_rows <= FEW_ROWS:
            rows = 16 if folded_rows <= 16 else FEW_ROWS
            return Instance(element, causal, False, eight_bit, tokens, sparse, rows=rows)
        block_sized = page_size == KEY_BLOCK and not eight_bit and not sparse
        return Instance(element, causal, block_sized, eight_bit, tokens, sparse)

    @property
    def designed_mmas(self) -> dict:
        """The MMAs of a block as the kernel issues them: the score product in one warpgroup, the
        output product in both (used where no counts are at hand)."""
        if self.rows is None:
            return DESIGNED_MMAS
        return {f"64x{self.rows}x16 SS": sass_pipeline.SCORE_STEPS + 2 * sass_pipeline.OUTPUT_BATCH[self.rows]}

    @property
    def score_mma(self) -> tuple:
        """The score product's instruction shape and count per block."""
        return ("64x64x16 SS" if self.rows is None else f"64x{self.rows}x16 SS"), sass_pipeline.SCORE_STEPS

    @property
    def token_bytes(self) -> int:
        """Cache bytes per token."""
        return 656 if self.tokens else HEAD_SIZE * (1 if self.e4m3 else 2)

    @property
    def key_bytes(self) -> int:
        """Bytes read from HBM per key: its token, and a sparse step's index entry."""
        return self.token_bytes + (4 if self.sparse else 0)

    @property
    def cache_name(self) -> str:
        return "tokens" if self.tokens else "e4m3" if self.e4m3 else "bf16"

    def __str__(self):
        cache = " 656-byte tokens" if self.tokens else " e4m3 cache" if self.e4m3 else ""
        pages = "gathered rows" if self.sparse else "pages of 64" if self.block_sized_pages else "pages of any size"
        return f"{self.element}{cache}, {'causal' if self.causal else 'non-causal'}, {pages}"


# ---- the block loops of the SASS


@dataclasses.dataclass(frozen=True)
class BlockLoop:
    """One instance's two block loops, in instructions executed per block and warp."""
    score_loop: int
    copy_loop: int
    chain: int  # instructions on the critical cycle
    segments: tuple  # ((warpgroup, label, instructions to the next wait), ...)
    nested: tuple = ()  # (warpgroup, instructions in the listing of a loop nested in the block loop)
    # The score loop's instructions from its wait for keys to the P-ready arrive besides its score
    # product, and the copy loop's round from its wait for P to the next one (its arrival there must
    # not come later); the copy loop's from its output MMAs to the keys' signal (which must not
    # come after the output products).
    score_side: int = 0
    copy_side: Optional["CopyWalk"] = None
    keys_side: int = 0
    # Where the score loop takes over a row of the next block while its output product runs: from
    # P's publication (instructions of either loop) the score loop's wait for the hand-over, the
    # copy loop's arrive, the score loop's work from that wait to its wait for the output MMAs, and
    # its first output MMA (where the products start); None without a hand-over.
    hand_over: Optional[tuple] = None
    settled: Optional["BlockLoop"] = None  # the same loops with the vote-skipped rescales skipped
    # The loops of a work item's first block and of its other masked blocks (with every rescale
    # done: the first block's factors are 0, the others' maxima still move); this one is a plain
    # block's. None where the listing does not tell them apart.
    first: Optional["BlockLoop"] = None
    masked: Optional["BlockLoop"] = None

    def of_kind(self, kind: str) -> "BlockLoop":
        return {"first": self.first, "masked": self.masked}.get(kind) or self


@dataclasses.dataclass(frozen=True)
class CopyWalk:
    """The copying warpgroup's round of its block loop from its wait for P, as it issues it: per
    instruction its executions per block, the registers it loads from global memory and those it
    names, and what it does to asynchronous copies; and where its output MMAs and its wait for
    them are."""
    steps: tuple  # ((executions, loaded registers, named registers, copy step), ...)
    output_mma: int
    output_wait: int

    @staticmethod
    def of(loop: list, weight: list, p_ready: int, out: int, out_wait: int) -> "CopyWalk":
        order = [(k + p_ready) % len(loop) for k in range(len(loop))]
        steps = tuple((weight[k], loaded_registers(loop[k]), frozenset(map(int, REGISTER.findall(loop[k].operands))),
                       copy_step(loop[k])) for k in order)
        return CopyWalk(steps, order.index(out), order.index(out_wait))

    def arrival(self, clocks_per_instruction: float, latency: float, products: float, published: float) -> float:
        """When the warpgroup reaches its wait for P, in clocks from the end of the output products
        before it, in the steady state (two rounds, the first one's loads and copies still in
        flight in the second): it issues its output MMAs as the products start, `products` clocks
        before their end (later by its waits since P: they delay the products and all that
        follows), and P is published `published` clocks after that end. In order, one instruction
        per clocks_per_instruction, except that one naming a register a global load is filling
        waits until `latency` clocks after the load's issue, and a wait for copies until `latency`
        clocks after the last copy of each group it waits for; the wait for the output MMAs ends
        with the products."""
        before = sum(w for w, *_ in self.steps[:self.output_mma]) * clocks_per_instruction
        start, ready, delay = -products - before, {}, 0.0
        groups, open_group = [], None  # committed groups' landing, the open group's last copy
        for _ in range(2):
            t = start
            for k, (executions, loads, named, copy) in enumerate(self.steps):
                if k == self.output_mma:  # from here on, clocks from the end of these products
                    delay = t - (start + before)
                    shift = t + products
                    ready = {r: at - shift for r, at in ready.items()}
                    groups = [at - shift for at in groups]
                    open_group = None if open_group is None else open_group - shift
                    t = -products
                elif k == self.output_wait:
                    t = max(t, 0.0)
                if not executions:
                    continue
                t = max([t] + [ready.pop(r) for r in named & ready.keys()])
                if copy == "copy":
                    open_group = t
                elif copy == "commit":
                    groups.append(-math.inf if open_group is None else open_group + latency)
                    open_group = None
                elif copy is not None:  # a wait: all but the `copy` latest groups have landed
                    landed = len(groups) - min(copy, len(groups))
                    t = max([t] + groups[:landed])
                    groups = groups[landed:]
                ready.update((r, t + latency) for r in loads)
                t += executions * clocks_per_instruction
            start = max(t, published)
        return t + delay


REGISTER = re.compile(r"\bR(\d+)\b")


def loaded_registers(ins) -> frozenset:
    """The registers a load from global memory (not a copy into shared memory) fills."""
    if not ins.is_("LDG") or ins.is_("LDGSTS") or ins.is_("LDGDEPBAR") or ins.destination is None:
        return frozenset()
    width = 4 if ".128" in ins.opcode else 2 if ".64" in ins.opcode else 1
    return frozenset(range(ins.destination, ins.destination + width))


def copy_step(ins):
    """What an instruction does to asynchronous copies: "copy" (one issued), "commit" (the open
    group closed), the groups a wait leaves in flight, or None."""
    kind = ins.kind
    if kind in ("copy", "copy commit"):
        return kind.split()[-1]
    if kind == "copy wait":
        m = re.search(r"SB0,\s*(0x[0-9a-f]+|\d+)", ins.operands)
        return int(m[1], 0) if m else 0
    return None


# The kinds of key block of a work item, by the score loop's count of masked blocks left (its
# first block starts it at the masked blocks' number, at least MIN_MASKED; plain blocks have
# counted it below 1). Per kind, the count and that number the branches are evaluated with.
MIN_MASKED = {False: 1, True: 2}
KIND_COUNTS = {"first": lambda start: (start, start), "masked": lambda start: (1, start),
               "plain": lambda start: (0, start)}
COMPARE = {"EQ": lambda a, b: a == b, "NE": lambda a, b: a != b, "LT": lambda a, b: a < b,
           "LE": lambda a, b: a <= b, "GT": lambda a, b: a > b, "GE": lambda a, b: a >= b}


def operands(ins) -> list:
    return [o.strip() for o in ins.operands.split(",")]


def writes(ins, register: str) -> bool:
    return operands(ins)[0] == register


def masked_counter(loop: list) -> Optional[str]:
    """The register (uniform or not) the loop counts down by one per block and compares with 1
    (the masked blocks left), or None."""
    for ins in loop:
        ops = operands(ins)
        decrement = ((ins.opcode == "VIADD" and ops[2:3] == ["0xffffffff"])
                     or ((ins.is_("IADD3") or ins.is_("UIADD3")) and ops[2:3] == ["-0x1"]))
        if decrement and not ins.guard and re.fullmatch(r"U?R\d+", ops[0]) and ops[1] == ops[0] and any(
                (x.is_("ISETP") or x.is_("UISETP")) and operands(x)[2:4] == [ops[0], "0x1"] for x in loop):
            return ops[0]
    return None


def comparison(loop: list, at: int, predicate: str):
    """The comparison that last set `predicate` before position `at` (through a PLOP3 that copies a
    uniform predicate), as (operator, A, B), or None unless it is a plain signed one."""
    writer = next((k for k in range(at - 1, -1, -1) if writes(loop[k], predicate)), None)
    if writer is None:
        return None
    ins, ops = loop[writer], operands(loop[writer])
    if ins.opcode == "PLOP3.LUT" and ops[1:4] == ["PT"] * 3 and ops[5:] == ["0x80", "0x0"] and ops[4].startswith("UP"):
        return comparison(loop, writer, ops[4])
    m = re.fullmatch(r"U?ISETP\.(EQ|NE|LT|LE|GT|GE)\.AND", ins.opcode)
    if not m or len(ops) != 5 or ops[1] not in ("PT", "UPT") or ops[4] != ops[1]:
        return None
    return m[1], ops[2], ops[3]


def branch_taken(loop: list, at: int, counter: str, count: int, start: int) -> Optional[bool]:
    """Whether the branch at `at` is taken when the counter holds `count` and a register the loop
    does not write that it is compared with holds `start`; None unless its predicate is a plain
    signed comparison of the counter."""
    guard = loop[at].guard
    predicate = guard.lstrip("@!")
    found = comparison(loop, at, predicate) if re.fullmatch(r"P\d", predicate) else None
    if found is None or found[1] != counter:
        return None
    operator, _, other = found
    if re.fullmatch(r"-?0x[0-9a-f]+", other):
        value = int(other, 16)
    elif re.fullmatch(r"U?R\d+", other) and not any(writes(x, other) for x in loop):
        value = start
    else:
        return None
    return COMPARE[operator](count, value) != guard.startswith("@!")


def executed(loop: list, settled: bool = False, kind: Optional[str] = None, causal: bool = False) -> list:
    """Per position of the loop, how often it runs per block: a nested loop (a backward branch
    inside the block loop to a target inside it) NESTED_LOOP_TRIPS times; with `settled`, a rescale
    that a warp vote skips never; with a block `kind`, a stretch that a forward branch on the
    masked blocks left skips for that kind never."""
    weight = [1] * len(loop)
    at = {ins.address: i for i, ins in enumerate(loop)}
    for end, ins in enumerate(loop[:-1]):
        target = re.match(r"\s*(0x[0-9a-f]+)", ins.operands) if ins.is_("BRA") else None
        start = at.get(int(target[1], 16)) if target else None
        if start is not None and start < end:
            weight[start:end + 1] = [NESTED_LOOP_TRIPS] * (end + 1 - start)
    for first, end in sass_pipeline.rescale_skips(loop) if settled else ():
        weight[first:end] = [0] * (end - first)
    counter = masked_counter(loop) if kind else None
    for i in range(len(loop)) if counter else ():
        target = sass_pipeline.branch_target(loop, i)
        if target is not None and target > i and branch_taken(loop, i, counter, *KIND_COUNTS[kind](MIN_MASKED[causal])):
            weight[i + 1:target] = [0] * (target - i - 1)
    return weight


def nested_loops(loop: list) -> list:
    weight = executed(loop)
    return [sum(1 for w in weight if w > 1)] if any(w > 1 for w in weight) else []


def block_loop(inst: sass_pipeline.AttentionInstance, causal: bool) -> BlockLoop:
    """A plain block's counts with every rescale done, (settled) with the vote-skipped ones
    skipped, and a first and (causal) a masked block's with every rescale done."""
    return dataclasses.replace(counted_loop(inst, False, causal, "plain"),
                               settled=counted_loop(inst, True, causal, "plain"),
                               first=counted_loop(inst, False, causal, "first"),
                               masked=counted_loop(inst, False, causal, "masked") if causal else None)


def counted_loop(inst: sass_pipeline.AttentionInstance, settled: bool, causal: bool,
                 kind: Optional[str] = None) -> BlockLoop:
    score, copy = inst.score_loop, inst.copy_loop
    w0, w1 = executed(score, settled, kind, causal), executed(copy, settled, kind, causal)

    def span(weight, a, b):  # instructions from position a up to b, round the back edge
        return sum(weight[a:b]) if a <= b else sum(weight[a:]) + sum(weight[:b])

    def first(loop, kind):
        return next(i for i, ins in enumerate(loop) if ins.kind == kind)

    def step(loop, label):
        return next(e.first for e in sass_pipeline.events(loop) if e.label.startswith(label))

    hand_offs = sass_pipeline.HandOffs.of(score)
    keys0 = step(score, f"sync {hand_offs.keys_landed}")
    score_wait, out0 = step(score, "score wait"), step(score, "output mma")
    arrive, wait0 = step(score, f"arrive {hand_offs.p_ready}"), step(score, "output wait")
    p_ready, out1 = step(copy, f"sync {hand_offs.p_ready}"), step(copy, "output mma")
    wait1 = step(copy, "output wait")
    signal = step(copy, f"arrive {hand_offs.keys_landed}")
    score_side = span(w0, keys0, first(score, "score mma")) + span(w0, score_wait, arrive)
    chain = score_side + max(span(w0, arrive, out0), span(w1, p_ready, out1)) + span(w0, wait0, keys0)
    segments = tuple((wg, e.label, sum(w[(e.first + i) % len(loop)] for i in range(n)))
                     for wg, loop, w in ((0, score, w0), (1, copy, w1))
                     for e, n in sass_pipeline.between_waits(loop))
    nested = tuple((wg, n) for wg, loop in ((0, score), (1, copy)) for n in nested_loops(loop))
    hand_over = None
    if hand_offs.hand_over:
        taken, handed = step(score, f"sync {hand_offs.hand_over}"), step(copy, f"arrive {hand_offs.hand_over}")
        hand_over = (span(w0, arrive, taken), span(w1, p_ready, handed), span(w0, taken, wait0), span(w0, arrive, out0))
    return BlockLoop(sum(w0), sum(w1), chain, segments, nested, score_side, CopyWalk.of(copy, w1, p_ready, out1, wait1),
                     span(w1, out1, signal), hand_over=hand_over)


def sass_block_loops(module: Optional[pathlib.Path] = None) -> dict:
    """Instance -> BlockLoop, from the sm90 build's SASS (bfloat16 and float16 instances)."""
    import kernel_resources
    kernels = kernel_resources.load(module or kernel_resources.DEFAULT_MODULE)
    return {Instance.of(k.name, causal): block_loop(inst, causal)
            for k, inst in kernel_resources.attention_instances(kernels) for causal in (False, True)}


# The MMAs of a block as the kernel issues them: the score product in one warpgroup, the output
# product in both (used where no counts are at hand).
DESIGNED_MMAS = {"64x64x16 SS": 36, "64x64x16 RS": 32}


def mma_flop(shape: str) -> int:
    m, n, k = map(int, re.match(r"(\d+)x(\d+)x(\d+)", shape).groups())
    return 2 * m * n * k


# ---- one block on a GPU


@dataclasses.dataclass(frozen=True)
class BlockTime:
    clocks: dict  # resource -> clocks per block
    bound: str

    @property
    def total(self) -> float:
        return self.clocks[self.bound]


def block_time(gpu: Gpu, a: Assumptions, loop: BlockLoop, counts: BlockCounts, inst: Instance, sharing: int,
               busy_sms: int) -> BlockTime:
    """The clocks of each resource for one block of a kernel block; `sharing` kernel blocks read the
    same keys (the query blocks of one plan row), `busy_sms` multiprocessors stream at once."""
    if a.rescales_skipped and loop.settled is not None:
        loop = loop.settled
    tensor = sum(n * mma_flop(s) for s, n in counts.mma.items()) / (gpu.tensor_flop_per_clock * a.tensor_efficiency)
    # From HBM, the bytes of the block's tokens, once: the requests' bytes and sectors also count
    # what lanes and requests read twice (the scales of a 656-byte token, read by each of the 8
    # lanes of its row; a sector two requests share), which the caches serve.
    key_bytes = KEY_BLOCK * inst.key_bytes
    hbm_share = gpu.hbm_bytes_per_second * a.hbm_efficiency / (min(busy_sms, gpu.sms) * gpu.clock_hz)
    excess = counts.shared_served - counts.shared_ideal if counts.shared_served is not None else 0.0
    score_shape, score_steps = inst.score_mma
    score_tensor = min(counts.mma.get(score_shape, 0), score_steps) * mma_flop(score_shape) / (
        gpu.tensor_flop_per_clock * a.tensor_efficiency)
    products = tensor - score_tensor
    # Warpgroup 0 waits for the next block's keys after its output product: the copying
    # warpgroup's work from its output MMAs to the signal beyond the output products is on the
    # cycle too.
    late_keys = max(0.0, loop.keys_side * a.clocks_per_instruction - products)
    # The next score product starts then, and P is published after it and the softmax. The copying
    # warpgroup reaches the P-ready barrier after its round from its output MMAs on, waiting for
    # its global loads (an 8-bit cache's rows, the page look-ups) where it uses them: what it takes
    # beyond that lies on the cycle too.
    published = late_keys + score_tensor + loop.score_side * a.clocks_per_instruction
    late = max(0.0, loop.copy_side.arrival(a.clocks_per_instruction, a.latency_clocks, products, published)
               - published) if loop.copy_side else 0.0
    # A row the score loop takes over is widened after both warpgroups reach the hand-over (the copy
    # loop later by its lateness at P): what lasts beyond the output products is on the cycle too.
    late_scores = 0.0
    if loop.hand_over:
        cpi = a.clocks_per_instruction
        taken, handed, widening, products_start = loop.hand_over
        widened = max(taken * cpi, handed * cpi + late) + widening * cpi
        late_scores = max(0.0, widened - (products_start * cpi + products))
    clocks = {
        "tensor": tensor,
        "HBM": key_bytes / sharing / hbm_share,
        # Each scheduler issues one warp of each warpgroup's loop, one instruction per clock.
        "issue": loop.score_loop + loop.copy_loop,
        "chain": tensor + loop.chain * a.clocks_per_instruction + excess + late + late_keys + late_scores,
    }
    if counts.shared_served is not None:
        clocks["shared"] = counts.shared_served * 128 / SHARED_BYTES_PER_CLOCK
    return BlockTime(clocks, max(clocks, key=clocks.get))


# ---- a decode step: the plan, the rows, the combine kernel


@dataclasses.dataclass(frozen=True)
class Shape:
    heads: int  # query heads on one key/value head
    positions: int
    lengths: tuple
    page_size: int = 64
    e4m3: bool = False
    label: str = ""  # batch x keys
    tokens: bool = False
    # A sparse step: every length is a query token's list (positions 1), its keys gathered one by one.
    sparse: bool = False

    @property
    def folded_rows(self) -> int:
        return self.heads * self.positions

    @property
    def instance(self) -> Instance:
        return Instance.for_shape(self.positions, self.page_size, self.e4m3, tokens=self.tokens, sparse=self.sparse,
                                  folded_rows=self.folded_rows)


@dataclasses.dataclass(frozen=True)
class RowWork:
    blocks: int
    items: int
    split_items: int
    first_blocks: int = 0  # of the blocks, those of each kind that is not plain
    masked_blocks: int = 0


def masked_blocks(lk: int, n_max: int, causal: bool, folded_rows: int, group: int, first_row: int = 0) -> int:
    """BlockMask::blocks_to_mask (splitkv_softmax.h): how many of a work item's first visited key
    blocks the score loop masks. The default tile (rows from 0) sees the fewest keys."""
    if not causal:
        return MIN_MASKED[False]
    row0_last_key = lk - 1 - (folded_rows - 1 - first_row) // group
    all_visible = (row0_last_key + 1) // KEY_BLOCK - 1  # floor division, as the kernel's
    return max(n_max - 1 - all_visible, MIN_MASKED[True])


def row_work(lengths, rows: int, causal: bool = False, folded_rows: int = 1, group: int = 1,
             gathered: bool = False) -> tuple:
    """The key blocks and work items of each plan row (and its blocks of each kind), and the splits
    of each sequence. Gathered rows (a sparse step's) may skip keys in any block: the score loop
    masks every block of a work item."""
    plan, prefix = planner_model.plan(list(lengths), rows)
    splits = [prefix[b + 1] - prefix[b] for b in range(len(lengths))]
    work = []
    for first, first_token, last, end_token, *_ in plan:
        blocks = items = split_items = first_blocks = masked = 0
        for b in range(first, last + 1) if first < len(lengths) else ():
            n_min = first_token // KEY_BLOCK if b == first else 0
            n_max = -(-end_token // KEY_BLOCK) if b == last else -(-lengths[b] // KEY_BLOCK)
            n = max(0, n_max - n_min)
            blocks += n
            items += 1
            split_items += splits[b] > 1
            if n:
                first_blocks += 1
                masked += (n if gathered else min(n, masked_blocks(lengths[b], n_max, causal, folded_rows, group))) - 1
        work.append(RowWork(blocks, items, split_items, first_blocks, masked))
    return work, splits


@dataclasses.dataclass(frozen=True)
class Prediction:
    gpu: Gpu
    seconds: tuple  # fast, slow
    block: tuple  # BlockTime, fast and slow
    bytes_moved: int
    flops: int

    def gbs(self) -> tuple:
        return tuple(self.bytes_moved / s / 1e9 for s in reversed(self.seconds))

    def tflops(self) -> tuple:
        return tuple(self.flops / s / 1e12 for s in reversed(self.seconds))


def predict(gpu: Gpu, shape: Shape, loop: BlockLoop, counts: BlockCounts) -> Prediction:
    from decode_case import bytes_moved, flops
    query_blocks = -(-shape.folded_rows // KEY_BLOCK)
    rows = gpu.sms // query_blocks
    work, splits = row_work(shape.lengths, rows, shape.instance.causal, shape.folded_rows, shape.heads, shape.sparse)
    busy = query_blocks * sum(1 for w in work if w.items)
    rows_per_block = min(KEY_BLOCK, shape.folded_rows)
    seconds, blocks = [], []
    for a in (FAST, SLOW):
        block, first, masked = (block_time(gpu, a, loop.of_kind(kind), counts, shape.instance, query_blocks, busy)
                                for kind in ("plain", "first", "masked"))
        share = gpu.hbm_bytes_per_second * a.hbm_efficiency / (min(busy, gpu.sms) * gpu.clock_hz)
        # A work item: its first copy's latency, Q in, the output out (float32 for a split).
        item = a.latency_clocks + rows_per_block * (HEAD_SIZE * 2 + HEAD_SIZE_V * 2) / share
        split_extra = rows_per_block * HEAD_SIZE_V * 2 / share
        row_clocks = max((w.blocks - w.first_blocks - w.masked_blocks) * block.total + w.first_blocks * first.total
                         + w.masked_blocks * masked.total + w.items * item + w.split_items * split_extra
                         for w in work)
        total = a.launch_seconds + row_clocks / gpu.clock_hz
        split_rows = sum(n for n in splits if n > 1) * shape.folded_rows
        if split_rows:  # the combine kernel reads every split's float32 rows and log-sum-exps
            combine_bytes = split_rows * (HEAD_SIZE_V * 4 + 4)
            total += a.launch_seconds + combine_bytes / (gpu.hbm_bytes_per_second * a.hbm_efficiency)
        seconds.append(total)
        blocks.append(block)
    # A sparse step reads its keys row by row (pages of one token, as it were) and its index lists.
    page_size = 1 if shape.sparse else shape.page_size
    moved = bytes_moved(shape.lengths, shape.heads, shape.positions, page_size, 1, shape.instance.key_bytes, 2)
    return Prediction(gpu, tuple(seconds), tuple(blocks), moved,
                      flops(shape.lengths, shape.heads, shape.positions, shape.positions > 1))


def span_text(pair, fmt="{:.0f}") -> str:
    low, high = pair
    return fmt.format(low) if fmt.format(low) == fmt.format(high) else f"{fmt.format(low)}-{fmt.format(high)}"


def config_of(shape: Shape):
    """The counting run's configuration; a sparse step's block is counted as the dense step's of one
    position and pages of 64 (the same products and copies; the validity masks add 8 bytes per
    warp of the copying warpgroup and 32 per thread of the scoring one)."""
    from profile_counts import QUERY_ROWS, Config
    rows = shape.instance.rows or QUERY_ROWS
    return Config(shape.positions, shape.page_size, shape.e4m3 or shape.tokens, tokens=shape.tokens, rows=rows)


def block_counts_for(shapes: list) -> tuple:
    """Config -> BlockCounts for the shapes, from a counting run, or the designed MMAs alone (and
    why) when the race-checking build cannot count."""
    import profile_counts
    configs = list(dict.fromkeys(config_of(s) for s in shapes))
    try:
        return {c: counts for c, (counts, _) in profile_counts.measure(configs).items()}, ""
    except RuntimeError as e:
        note = f"no counts of the emulated device ({str(e).splitlines()[-1]}): no shared-memory figures"
        return {config_of(s): BlockCounts(s.instance.designed_mmas) for s in shapes}, note


# 'wavefronts': shared-memory wavefronts per block, served / ideal.
COLUMNS = ("heads", "pos", "batch x keys", "page", "cache", "GPU", "wavefronts", "bound", "clk/block", "us", "GB/s",
           "TFLOPS")
WIDTHS = (5, 3, 13, 4, 5, 8, 10, 10, 11, 11, 11, 11)


def table(shapes: list, gpus=GPUS, module: Optional[pathlib.Path] = None, counts=None) -> list:
    """The model's lines for the shapes on the GPUs: the assumptions once, then a row per shape
    and GPU (ranges fast-slow)."""
    loops = sass_block_loops(module)
    note = ""
    if counts is None:
        counts, note = block_counts_for(shapes)
    lines = textwrap.wrap(f"({assumptions_text()})", 110) + ([f"({note})"] if note else [])
    lines.append(" ".join(f"{c:>{w}}" for c, w in zip(COLUMNS, WIDTHS)))
    for s in shapes:
        for gpu in gpus:
            c = counts[config_of(s)]
            p = predict(gpu, s, loops[s.instance], c)
            bound = "/".join(dict.fromkeys(b.bound for b in p.block))
            wavefronts = "-" if c.shared_served is None else f"{c.shared_served:.0f}/{c.shared_ideal:.0f}"
            row = (s.heads, s.positions, s.label, s.page_size, s.instance.cache_name, gpu.name, wavefronts,
                   bound, span_text([b.total for b in p.block]),
                   span_text([t * 1e6 for t in p.seconds], "{:.1f}"), span_text(p.gbs()),
                   span_text(p.tflops(), "{:.0f}"))
            lines.append(" ".join(f"{v!s:>{w}}" for v, w in zip(row, WIDTHS)))
    return lines


# The decode steps of the model's own table: the head layouts and positions of the benchmark on a
# long cache, one key block per multiprocessor and step 31 times over, and a mixed one.
def model_shapes() -> list:
    import random
    rng = random.Random(1)
    mixed = tuple(rng.randint(1, 16384) for _ in range(128))
    return [Shape(heads, positions, (4096,) * 132, label="132 x 4096", e4m3=e4m3)
            for e4m3 in (False, True) for positions in (1, 2) for heads in (16, 128)] \
        + [Shape(heads, 1, (4096,) * 132, label="132 x 4096", tokens=True) for heads in (16, 128)] \
        + [Shape(128, 1, mixed, label="128 x 1-16384", e4m3=e4m3) for e4m3 in (False, True)] \
        + sparse_shapes()


def sparse_shapes() -> list:
    """Sparse steps of 132 query tokens with lists of 2048, 16-bit and 656-byte caches."""
    return [Shape(heads, 1, (2048,) * 132, label="132 x 2048 sp", tokens=tokens, sparse=True)
            for tokens in (False, True) for heads in (16, 64, 128)]


def bench_lines(bench_shapes: list) -> list:
    """The model's lines for the benchmark's shapes on the three GPUs (records with heads, positions,
    lengths, page_size, e4m3_cache and cache, its batch x keys label)."""
    import kernel_resources
    if not kernel_resources.DEFAULT_MODULE.exists():
        return [f"(no model of the GPU: no sm90 build at {kernel_resources.DEFAULT_MODULE} to read the SASS of)"]
    shapes = [Shape(s.heads, s.positions, tuple(s.lengths), s.page_size, s.e4m3_cache, s.cache, s.token_cache)
              for s in bench_shapes]
    names = ", ".join(g.name for g in GPUS)
    return [f"the performance model's figures for {names} (a model, not measured):"] + table(shapes)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", type=pathlib.Path, help="the sm90 build's module (default: build/sm90)")
    args = parser.parse_args()
    print("\n".join(table(model_shapes(), module=args.module)))


if __name__ == "__main__":
    main()
