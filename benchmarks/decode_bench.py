"""Time per decode step of the attention operator over a table of batch sizes and cached keys
per sequence, 128 query heads on one key/value head, bfloat16, pages of 64 tokens (and a few rows
of other page sizes), on the loaded build's device.
On a GPU it also reports the achieved bandwidth and arithmetic rate. On the emulated device it
times, in the same run, the plain PyTorch CPU attention (float32) on the same inputs and the
same step in the race-checking build (in a process of its own, when that build is there); CPU
times are the fastest of a few calls. The table is also drawn into decode_bench_<build>.png
beside this file."""
import dataclasses
import json
import os
import pathlib
import subprocess
import sys
from typing import Optional

import torch

import vorel_mla
from bench_plot import plot
from decode_case import fastest, make_case, timed

sys.path.append(str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from attention_reference import paged_attention  # noqa: E402

HEADS = 128
# (batch sizes, cached keys per sequence, timed calls per shape)
TABLES = {"cuda": ((1, 16, 64, 128), (1024, 4096, 16384), 50),
          "cpu": ((1, 4, 16), (512, 2048, 8192), 3)}
# Rows of other page sizes than 64: (batch, cached keys) shapes, page sizes.
PAGE_ROWS = {"cuda": (((64, 4096),), (1, 16)), "cpu": (((4, 2048), (16, 2048)), (1, 16))}
CHECKED = "emulated-racecheck"


@dataclasses.dataclass
class Result:
    batch: int
    keys: int
    seconds: float
    bytes_moved: int
    flops: int
    baseline_seconds: Optional[float] = None  # the PyTorch CPU attention, on the emulated device
    checked_seconds: Optional[float] = None  # the race-checking build, on the emulated device
    page_size: int = 64


def shapes():
    batches, lengths, repeats = TABLES[vorel_mla.device.type]
    page_shapes, page_sizes = PAGE_ROWS[vorel_mla.device.type]
    return [(batch, keys, repeats, 64) for batch in batches for keys in lengths] + \
        [(batch, keys, repeats, page) for batch, keys in page_shapes for page in page_sizes]


def measure(batch, keys, repeats, page_size):
    case = make_case([keys] * batch, heads=HEADS, page_size=page_size)
    plan = case.plan()
    if vorel_mla.device.type == "cuda":
        seconds, _ = timed(lambda: case.attend(plan), repeats)
        return Result(batch, keys, seconds, case.bytes_moved(), case.flops(), page_size=page_size)
    result = Result(batch, keys, fastest(lambda: case.attend(plan), repeats), case.bytes_moved(), case.flops(),
                    page_size=page_size)
    result.baseline_seconds = fastest(lambda: paged_attention(
        case.q, case.kcache, case.block_table, case.seqlens, case.softmax_scale, case.is_causal,
        dtype=torch.float32), repeats)
    return result


def checked_seconds():
    """The step's time in the race-checking build, per shape, from a process that loads it; empty
    where that build is not there (an installed package has none)."""
    command = [sys.executable, __file__, "--steps-only"]
    run = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, VOREL_MLA_BUILD=CHECKED))
    if run.returncode != 0:
        print(f"(no {CHECKED} build to compare with: {run.stderr.strip().splitlines()[-1:]})")
        return {}
    return {(r["batch"], r["keys"], r["page_size"]): r["seconds"] for r in map(json.loads, run.stdout.splitlines())}


def print_header():
    print(f"build: {vorel_mla.build}, device: {vorel_mla.device}; {HEADS} query heads on 1 key/value head,"
          " bfloat16, one query position")
    if vorel_mla.device.type == "cuda":
        print(f"{'batch':>5} {'keys':>6} {'ms/step':>9} {'GB/s':>10} {'TFLOPS':>13}")
    else:
        print(f"{'batch':>5} {'keys':>6} {'ms/step':>9} {'PyTorch ms':>10} {'vorel/PyTorch':>13}"
              f" {'checked ms':>10} {'checked/plain':>13}")


def print_row(r):
    line = f"{r.batch:>5} {r.keys:>6} {r.seconds * 1e3:>9.3f} "
    if r.baseline_seconds is None:
        line += f"{r.bytes_moved / r.seconds / 1e9:>10.0f} {r.flops / r.seconds / 1e12:>13.1f}"
    else:
        line += f"{r.baseline_seconds * 1e3:>10.3f} {r.seconds / r.baseline_seconds:>13.2f}"
        if r.checked_seconds is not None:
            line += f" {r.checked_seconds * 1e3:>10.1f} {r.checked_seconds / r.seconds:>13.1f}"
    if r.page_size != 64:
        line += f"  pages of {r.page_size}"
    print(line, flush=True)


def main():
    if "--steps-only" in sys.argv:  # the child that times the race-checking build
        for batch, keys, repeats, page_size in shapes():
            case = make_case([keys] * batch, heads=HEADS, page_size=page_size)
            plan = case.plan()
            seconds = fastest(lambda: case.attend(plan), repeats)
            print(json.dumps({"batch": batch, "keys": keys, "page_size": page_size, "seconds": seconds}), flush=True)
        return
    print_header()
    measured = [measure(*shape) for shape in shapes()]
    checked = checked_seconds() if vorel_mla.device.type == "cpu" and vorel_mla.build != CHECKED else {}
    for r in measured:
        r.checked_seconds = checked.get((r.batch, r.keys, r.page_size))
        print_row(r)
    path = pathlib.Path(__file__).resolve().parent / f"decode_bench_{vorel_mla.build}.png"
    plot([r for r in measured if r.page_size == 64], path, f"decode step, {HEADS} query heads on 1 key/value head, bfloat16 ({vorel_mla.build} build)")
    print(f"plot: {path}")


if __name__ == "__main__":
    main()
