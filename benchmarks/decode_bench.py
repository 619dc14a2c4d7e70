"""Time per decode step of the attention operator over a table of batch sizes and cached keys
per sequence, 128 query heads on one key/value head, bfloat16, on the loaded build's device.
On a GPU it also reports the achieved bandwidth and arithmetic rate; on the emulated device it
times the plain PyTorch CPU attention (float32) on the same inputs in the same run. The table is
also drawn into decode_bench_<build>.png beside this file."""
import dataclasses
import pathlib
import sys
from typing import Optional

import torch

import vorel_mla
from bench_plot import plot
from decode_case import make_case, timed

sys.path.append(str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from attention_reference import paged_attention  # noqa: E402

HEADS = 128
# (batch sizes, cached keys per sequence, timed calls per shape)
TABLES = {"cuda": ((1, 16, 64, 128), (1024, 4096, 16384), 50),
          "cpu": ((1, 4, 16), (512, 2048, 8192), 1)}


@dataclasses.dataclass
class Result:
    batch: int
    keys: int
    seconds: float
    bytes_moved: int
    flops: int
    baseline_seconds: Optional[float] = None  # the PyTorch CPU attention, on the emulated device


def measure(batch, keys, repeats):
    case = make_case([keys] * batch, heads=HEADS)
    plan = case.plan()
    seconds, _ = timed(lambda: case.attend(plan), repeats)
    result = Result(batch, keys, seconds, case.bytes_moved(), case.flops())
    if vorel_mla.device.type == "cpu":
        result.baseline_seconds, _ = timed(lambda: paged_attention(
            case.q, case.kcache, case.block_table, case.seqlens, case.softmax_scale, case.is_causal,
            dtype=torch.float32), repeats)
    return result


def results():
    """The measured rows of the device's table, in order, as they are measured."""
    batches, lengths, repeats = TABLES[vorel_mla.device.type]
    for batch in batches:
        for keys in lengths:
            yield measure(batch, keys, repeats)


def print_header():
    print(f"build: {vorel_mla.build}, device: {vorel_mla.device}; {HEADS} query heads on 1 key/value head,"
          " bfloat16, one query position")
    columns = ("GB/s", "TFLOPS") if vorel_mla.device.type == "cuda" else ("PyTorch ms", "vorel/PyTorch")
    print(f"{'batch':>5} {'keys':>6} {'ms/step':>9} {columns[0]:>10} {columns[1]:>13}")


def print_row(r):
    line = f"{r.batch:>5} {r.keys:>6} {r.seconds * 1e3:>9.3f} "
    if r.baseline_seconds is None:
        line += f"{r.bytes_moved / r.seconds / 1e9:>10.0f} {r.flops / r.seconds / 1e12:>13.1f}"
    else:
        line += f"{r.baseline_seconds * 1e3:>10.3f} {r.seconds / r.baseline_seconds:>13.2f}"
    print(line, flush=True)


def main():
    print_header()
    measured = []
    for r in results():
        print_row(r)
        measured.append(r)
    path = pathlib.Path(__file__).resolve().parent / f"decode_bench_{vorel_mla.build}.png"
    plot(measured, path, f"decode step, {HEADS} query heads on 1 key/value head, bfloat16 ({vorel_mla.build} build)")
    print(f"plot: {path}")


if __name__ == "__main__":
    main()
