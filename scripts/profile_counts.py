"""The emulated device's counts of one 64-key block of the attention kernel: the counting mode's
JSON lines (one per launch: shared-memory wavefronts, global bytes and sectors, warpgroup MMAs, by
source line) read, and two launches whose kernel blocks differ by one key block each taken apart.

The counting runs go in a process of the race-checking build with EMU_PROFILE set (or the test
hook's file): per configuration (query positions, page size, cache type, query type, folded rows)
one sequence of 2 and one of 3 key blocks, 64 folded query rows unless said (one kernel block) on
an emulated device of one multiprocessor, so that the plan has one row and one work item in both
launches and the difference is one plain key block (with two positions only the top block is
masked).
"""
import dataclasses
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
from typing import Optional

HERE = pathlib.Path(__file__).resolve().parent
ATTENTION_KERNEL = re.compile(r"\b(vorel_fwd_splitkv_mla_kernel|transposed_fwd_mla_kernel)<")
SHORT_BLOCKS, LONG_BLOCKS = 2, 3
QUERY_ROWS = 64


@dataclasses.dataclass(frozen=True)
class Launch:
    """One JSON line of the counting mode; the counts are None where the kernel carries no
    instrumentation (plain shared and global accesses unknown)."""
    kernel: str
    grid: tuple
    instrumented: bool
    shared: Optional[dict]
    global_: Optional[dict]
    mma: dict
    lines: tuple

    @staticmethod
    def of(record: dict) -> "Launch":
        return Launch(record["kernel"], tuple(record["grid"]), record["instrumented"], record.get("shared"),
                      record.get("global"), dict(record.get("mma", {})), tuple(record.get("lines", ())))


def read_launches(path) -> list:
    with open(path) as f:
        return [Launch.of(json.loads(line)) for line in f if line.strip()]


@dataclasses.dataclass(frozen=True)
class LineCost:
    site: str  # file:line kind
    instructions: float
    ideal: float
    served: float

    @property
    def excess(self) -> float:
        return self.served - self.ideal


@dataclasses.dataclass(frozen=True)
class BlockCounts:
    """Per 64-key block of one kernel block."""
    mma: dict  # shape and operand source -> warpgroup MMA instructions
    shared_ideal: Optional[float] = None  # wavefronts; None where the code is not instrumented
    shared_served: Optional[float] = None
    shared_bytes: Optional[float] = None
    global_bytes: Optional[float] = None
    global_sectors: Optional[float] = None
    worst_lines: tuple = ()  # LineCost of the largest excess, at most three

    @property
    def conflict_factor(self) -> Optional[float]:
        return self.shared_served / self.shared_ideal if self.shared_ideal else None


def _line_costs(launch: Launch) -> dict:
    costs = {}
    for x in launch.lines:
        site = f"{x['file']}:{x['line']} {x['kind']}"
        old = costs.get(site, (0, 0, 0))
        costs[site] = (old[0] + x.get("instructions", 0), old[1] + x.get("ideal_wavefronts", 0),
                       old[2] + x.get("wavefronts", 0))
    return costs


def block_counts(short: Launch, long: Launch, blocks: int) -> BlockCounts:
    """The counts of one key block: long's less short's, over the `blocks` key blocks more that
    long's kernel blocks ran."""
    def per(a, b, key):
        return None if a is None or b is None else (b[key] - a[key]) / blocks

    instrumented = short.instrumented and long.instrumented
    shapes = set(short.mma) | set(long.mma)
    mma = {s: (long.mma.get(s, 0) - short.mma.get(s, 0)) / blocks for s in sorted(shapes)}
    worst = ()
    if instrumented:
        before, after = _line_costs(short), _line_costs(long)
        lines = [LineCost(site, *((n - m) / blocks for n, m in zip(cost, before.get(site, (0, 0, 0)))))
                 for site, cost in after.items()]
        worst = tuple(sorted((x for x in lines if x.excess > 0), key=lambda x: -x.excess)[:3])
    shared = (short.shared, long.shared) if instrumented else (None, None)
    glob = (short.global_, long.global_) if instrumented else (None, None)
    return BlockCounts(mma, per(*shared, "ideal_wavefronts"), per(*shared, "wavefronts"), per(*shared, "bytes"),
                       per(*glob, "bytes"), per(*glob, "sectors"), worst)


@dataclasses.dataclass(frozen=True)
class Config:
    positions: int  # causal when more than one
    page_size: int = 64
    e4m3: bool = False
    element: str = "bfloat16"  # the query's type, a torch dtype's name
    tokens: bool = False  # the 8-bit layout of 656-byte tokens
    sparse: bool = False  # the sparse step's instance: the sequence's positions as each token's list
    rows: int = QUERY_ROWS  # folded query rows: 32 or fewer take the loop for few rows


def _launch_pairs(configs: list):
    """The two launches of every configuration, on an emulated device of one multiprocessor."""
    import ctypes

    import torch

    sys.path.insert(0, str(HERE.parent / "benchmarks"))
    import vorel_mla
    from decode_case import make_case
    hooks = ctypes.CDLL(str(vorel_mla.library_path))
    hooks.emu_testing_set_device_properties(9, 0, 1)
    try:
        for c in configs:
            for blocks in (SHORT_BLOCKS, LONG_BLOCKS):
                case = make_case([64 * blocks], heads=c.rows // c.positions, seqlen_q=c.positions,
                                 dtype=getattr(torch, c.element), is_causal=c.positions > 1, page_size=c.page_size,
                                 e4m3_cache=c.e4m3 and not c.tokens, token_cache=c.tokens)
                if c.sparse:
                    indices = torch.arange(64 * blocks, dtype=torch.int32, device=case.q.device).view(1, 1, -1)
                    plan = vorel_mla.get_sparse_mla_metadata(indices, QUERY_ROWS)
                    vorel_mla.sparse_mla_fwd_kvcache(case.q, case.kcache, indices, case.block_table,
                                                     case.softmax_scale, *plan, k_scale=case.k_scale)
                else:
                    case.attend(case.plan())
    finally:
        hooks.emu_testing_reset_device_properties()


def _per_block(configs: list, path) -> dict:
    launches = [x for x in read_launches(path) if ATTENTION_KERNEL.search(x.kernel)] if path.exists() else []
    if len(launches) != 2 * len(configs):
        raise RuntimeError(f"the counting run wrote {len(launches)} attention launches, not {2 * len(configs)} "
                           "(is the counting mode in this build?)")
    return {c: (block_counts(launches[2 * k], launches[2 * k + 1], LONG_BLOCKS - SHORT_BLOCKS), launches[2 * k + 1])
            for k, c in enumerate(configs)}


def measure_here(configs: list, folder: pathlib.Path) -> dict:
    """measure() in this process, which runs the race-checking build: the counts go to a file in
    `folder` through the emulated device's test hook."""
    import ctypes

    import vorel_mla
    path = folder / "profile.jsonl"
    hooks = ctypes.CDLL(str(vorel_mla.library_path))
    hooks.emu_testing_set_profile_path(str(path).encode())
    try:
        _launch_pairs(configs)
    finally:
        hooks.emu_testing_set_profile_path(None)
    return _per_block(configs, path)


def measure(configs: list) -> dict:
    """Config -> (BlockCounts, the long launch), from a counting run of the race-checking build in
    a process of its own; raises RuntimeError when that build cannot run it."""
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "profile.jsonl"
        spec = json.dumps([dataclasses.asdict(c) for c in configs])
        env = dict(os.environ, VOREL_MLA_BUILD="emulated-racecheck", EMU_PROFILE=str(path))
        run = subprocess.run([sys.executable, __file__, spec], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError(f"the counting run failed: {run.stderr.strip()[-2000:]}")
        return _per_block(configs, path)


if __name__ == "__main__":
    _launch_pairs([Config(**c) for c in json.loads(sys.argv[1])])
