"""Decode steps of the attention operator on the loaded build's device, bfloat16, over the head
layouts of tensor-parallel deployments (16, 32, 64 and 128 query heads on one key/value head),
one and two query positions (two: speculative decoding, causal among them), and caches from short
to long and of mixed lengths, in pages of 64 tokens; a few rows of the mixed cache in pages of 1
and 16 tokens, where the copying warpgroup looks up every key's page; and, for 128 heads and one
position, every cache in float8_e4m3fn (with its scale), which halves the bytes per cached token.

Per shape it times the planner and the attention call apart and counts the sequences the plan
splits and the blocks of the combine step. On a GPU it reports the attention call's bandwidth and
arithmetic rate against the device's peaks and the time of a CUDA-graph replay of the whole step
(plan and attention call). On the emulated device it times the plain PyTorch CPU attention
(float32) on the same inputs beside it, and the same step in the race-checking build (in a process
of its own, when that build is there); CPU times are the fastest of a few calls. The table is
printed, written to decode_bench_<build>.csv and drawn into decode_bench_<build>.png beside this
file.

  decode_bench.py [--peak-gbs GB/S] [--peak-tflops TFLOPS]
"""
import argparse
import csv
import dataclasses
import json
import os
import pathlib
import random
import subprocess
import sys
from typing import Optional

import torch

import vorel_mla
from bench_plot import plot
from decode_case import fastest, graph_replayed, make_case, timed

sys.path.append(str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.append(str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import perf_model  # noqa: E402
from attention_reference import paged_attention  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
HEAD_LAYOUTS = (16, 32, 64, 128)
POSITIONS = (1, 2)
CHECKED = "emulated-racecheck"
# Dense 16-bit multiply-adds of Hopper's tensor cores: 1024 per multiprocessor and clock, 2 FLOPs each.
TENSOR_FLOPS_PER_CLOCK_AND_SM = 4096


def mixed(batch, longest, seed=1):
    rng = random.Random(seed)
    return [rng.randint(1, longest) for _ in range(batch)]


# Per device: caches (label, lengths) and timed calls per shape. A large batch of short caches is
# where the step's fixed costs (planner, combine step) weigh most.
CACHES = {
    "cuda": ([("256 x 1024", [1024] * 256), ("64 x 4096", [4096] * 64), ("32 x 16384", [16384] * 32),
              ("128 x 1-16384", mixed(128, 16384))], 50),
    "cpu": ([("160 x 64", [64] * 160), ("4 x 256", [256] * 4), ("2 x 4096", [4096] * 2),
             ("8 x 1-4096", mixed(8, 4096))], 5),
}
# Page sizes other than 64 tokens, timed for 128 heads, one position and the mixed cache.
OTHER_PAGES = (1, 16)


@dataclasses.dataclass
class Shape:
    heads: int
    positions: int
    cache: str
    lengths: list
    page_size: int = 64
    e4m3_cache: bool = False
    token_cache: bool = False  # 656-byte tokens

    @property
    def key(self):
        return f"{self.heads}/{self.positions}/{self.cache}/{self.page_size}/{self.cache_type}"

    @property
    def cache_type(self):
        return "tokens" if self.token_cache else "e4m3" if self.e4m3_cache else "bf16"


@dataclasses.dataclass
class Result:
    shape: Shape
    split_sequences: int
    combine_blocks: int
    plan_seconds: float
    seconds: float  # the attention call
    bytes_moved: int
    flops: int
    graph_seconds: Optional[float] = None  # a CUDA-graph replay of plan and attention call, on a GPU
    baseline_seconds: Optional[float] = None  # the PyTorch CPU attention, on the emulated device
    checked_seconds: Optional[float] = None  # the race-checking build, on the emulated device


def shapes():
    caches, _ = CACHES[vorel_mla.device.type]
    mixed_label, mixed_lengths = caches[-1]
    return [Shape(heads, positions, label, lengths) for positions in POSITIONS for heads in HEAD_LAYOUTS
            for label, lengths in caches] + [Shape(128, 1, mixed_label, mixed_lengths, page) for page in OTHER_PAGES] \
        + [Shape(128, 1, label, lengths, e4m3_cache=True) for label, lengths in caches] \
        + [Shape(heads, 1, label, lengths, token_cache=True) for heads in (16, 128) for label, lengths in caches]


def case_of(shape):
    return make_case(shape.lengths, heads=shape.heads, seqlen_q=shape.positions, is_causal=shape.positions > 1,
                     page_size=shape.page_size, e4m3_cache=shape.e4m3_cache, token_cache=shape.token_cache)


def measure(shapes):
    """On a GPU shape by shape, each call timed over the repeats; on the CPU all shapes' calls
    in turns (decode_case.fastest)."""
    repeats = CACHES[vorel_mla.device.type][1]
    results, steps = [], []
    for shape in shapes:
        case = case_of(shape)
        plan = case.plan()
        r = Result(shape, case.split_sequences(plan), case.combine_blocks(plan), 0.0, 0.0, case.bytes_moved(),
                   case.flops())
        if vorel_mla.device.type == "cuda":
            r.plan_seconds = timed(case.plan, repeats)[0]
            r.seconds = timed(lambda: case.attend(plan), repeats)[0]
            r.graph_seconds = graph_replayed(lambda: case.attend(case.plan()), repeats)
        else:
            steps += [case.plan, lambda case=case, plan=plan: case.attend(plan),
                      lambda case=case: paged_attention(case.q, case.kcache, case.block_table, case.seqlens,
                                                        case.softmax_scale, case.is_causal, dtype=torch.float32)]
        results.append(r)
    if steps:
        best = fastest(steps, repeats)
        for k, r in enumerate(results):
            r.plan_seconds, r.seconds, r.baseline_seconds = best[3 * k:3 * k + 3]
    return results


def checked_seconds():
    """The attention call's time in the race-checking build, per shape, from a process that loads
    it; empty where that build is not there (an installed package has none)."""
    command = [sys.executable, __file__, "--steps-only"]
    run = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, VOREL_MLA_BUILD=CHECKED))
    if run.returncode != 0:
        print(f"(no {CHECKED} build to compare with: {run.stderr.strip().splitlines()[-1:]})")
        return {}
    return {r["shape"]: r["seconds"] for r in map(json.loads, run.stdout.splitlines())}


def device_peaks(args):
    """Bytes and FLOPs per second the GPU can reach: its memory interface (two transfers per
    memory clock) and its tensor cores at the reported clock, unless given."""
    props = torch.cuda.get_device_properties(vorel_mla.device)
    bandwidth = 2 * props.memory_clock_rate * 1e3 * props.memory_bus_width / 8
    tensor = TENSOR_FLOPS_PER_CLOCK_AND_SM * props.multi_processor_count * props.clock_rate * 1e3
    return (args.peak_gbs * 1e9 if args.peak_gbs else bandwidth,
            args.peak_tflops * 1e12 if args.peak_tflops else tensor)


COLUMNS = {  # the printed columns: heading, width, value of a result
    "heads": (5, lambda r, p: f"{r.shape.heads}"),
    "pos": (3, lambda r, p: f"{r.shape.positions}"),
    "batch x keys": (13, lambda r, p: r.shape.cache),
    "page": (4, lambda r, p: f"{r.shape.page_size}"),
    "cache": (5, lambda r, p: r.shape.cache_type),
    "splits": (6, lambda r, p: f"{r.split_sequences}"),
    "combine": (7, lambda r, p: f"{r.combine_blocks}"),
}
GPU_COLUMNS = {
    "plan us": (8, lambda r, p: f"{r.plan_seconds * 1e6:.1f}"),
    "attn us": (8, lambda r, p: f"{r.seconds * 1e6:.1f}"),
    "graph us": (8, lambda r, p: f"{r.graph_seconds * 1e6:.1f}"),
    "GB/s": (6, lambda r, p: f"{r.bytes_moved / r.seconds / 1e9:.0f}"),
    "% HBM": (5, lambda r, p: f"{100 * r.bytes_moved / r.seconds / p[0]:.0f}"),
    "TFLOPS": (6, lambda r, p: f"{r.flops / r.seconds / 1e12:.1f}"),
    "% tensor": (8, lambda r, p: f"{100 * r.flops / r.seconds / p[1]:.0f}"),
}
CPU_COLUMNS = {
    "plan ms": (7, lambda r, p: f"{r.plan_seconds * 1e3:.2f}"),
    "attn ms": (8, lambda r, p: f"{r.seconds * 1e3:.1f}"),
    "PyTorch ms": (10, lambda r, p: f"{r.baseline_seconds * 1e3:.1f}"),
    "ratio": (6, lambda r, p: f"{r.seconds / r.baseline_seconds:.2f}"),
    "checked ms": (10, lambda r, p: "" if r.checked_seconds is None else f"{r.checked_seconds * 1e3:.0f}"),
    "checked/plain": (13, lambda r, p: "" if r.checked_seconds is None else f"{r.checked_seconds / r.seconds:.1f}"),
}


def columns():
    return {**COLUMNS, **(GPU_COLUMNS if vorel_mla.device.type == "cuda" else CPU_COLUMNS)}


def print_table(results, peaks):
    cols = columns()
    print(" ".join(f"{name:>{width}}" for name, (width, _) in cols.items()))
    for r in results:
        print(" ".join(f"{value(r, peaks):>{width}}" for width, value in cols.values()), flush=True)


def write_csv(results, peaks, path):
    def ms(seconds):
        return "" if seconds is None else f"{seconds * 1e3:.6g}"

    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["build", "heads", "heads_k", "positions", "causal", "cache", "page_size", "batch", "keys",
                      "cache_type", "split_sequences", "combine_blocks", "plan_ms", "attention_ms", "graph_ms", "bytes",
                      "flops", "gb_per_s", "bandwidth_of_peak", "tflops", "tensor_of_peak", "pytorch_ms", "checked_ms"])
        for r in results:
            s = r.shape
            rate, arithmetic = r.bytes_moved / r.seconds, r.flops / r.seconds
            out.writerow([vorel_mla.build, s.heads, 1, s.positions, s.positions > 1, s.cache, s.page_size,
                          len(s.lengths), sum(s.lengths), s.cache_type, r.split_sequences, r.combine_blocks,
                          ms(r.plan_seconds), ms(r.seconds), ms(r.graph_seconds), r.bytes_moved, r.flops,
                          f"{rate / 1e9:.1f}",
                          f"{rate / peaks[0]:.3f}" if peaks else "", f"{arithmetic / 1e12:.2f}",
                          f"{arithmetic / peaks[1]:.3f}" if peaks else "", ms(r.baseline_seconds),
                          ms(r.checked_seconds)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--peak-gbs", type=float, help="the GPU's memory bandwidth in GB/s (default: from its clock)")
    parser.add_argument("--peak-tflops", type=float, help="the GPU's dense 16-bit TFLOPS (default: from its clock)")
    parser.add_argument("--steps-only", action="store_true", help=argparse.SUPPRESS)  # the race-checking child
    args = parser.parse_args()
    if args.steps_only:
        steps = []
        for shape in shapes():
            case = case_of(shape)
            steps.append(lambda case=case, plan=case.plan(): case.attend(plan))
        for shape, seconds in zip(shapes(), fastest(steps, CACHES[vorel_mla.device.type][1])):
            print(json.dumps({"shape": shape.key, "seconds": seconds}))
        return

    peaks = device_peaks(args) if vorel_mla.device.type == "cuda" else None
    print(f"build: {vorel_mla.build}, device: {vorel_mla.device}; query heads on 1 key/value head, bfloat16 "
          "(and e4m3 caches); two positions are causal; 'splits': sequences the plan splits, 'combine': blocks of "
          "the combine step")
    if peaks:
        print(f"peaks: {peaks[0] / 1e9:.0f} GB/s, {peaks[1] / 1e12:.0f} dense bfloat16 TFLOPS; 'graph': a CUDA-graph "
              "replay of plan and attention call")
    results = measure(shapes())
    checked = checked_seconds() if vorel_mla.device.type == "cpu" and vorel_mla.build != CHECKED else {}
    for r in results:
        r.checked_seconds = checked.get(r.shape.key)
    print_table(results, peaks)
    if vorel_mla.device.type == "cpu":
        print("\n".join(perf_model.bench_lines([r.shape for r in results])))
    table = HERE / f"decode_bench_{vorel_mla.build}.csv"
    write_csv(results, peaks, table)
    picture = HERE / f"decode_bench_{vorel_mla.build}.png"
    plot([r for r in results if r.shape.page_size == 64 and not r.shape.e4m3_cache], peaks, picture,
         f"decode step, query heads on 1 key/value head, bfloat16 ({vorel_mla.build} build)")
    print(f"table: {table}\nplot: {picture}")


if __name__ == "__main__":
    main()
