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
of its own, when that build is there); CPU times are the fastest of a few calls, on the cores the
process may use. Every row is printed as it is measured, then the whole table, which is written to
decode_bench_<build>.csv, with the machine, the date and the commit, and drawn into
decode_bench_<build>.png in the output folder (build/bench by default; `make bench-readme` writes
the README's figures into benchmarks/).

  decode_bench.py [--output DIR] [--peak-gbs GB/S] [--peak-tflops TFLOPS]
"""
import argparse
import csv
import dataclasses
import datetime
import json
import os
import pathlib
import platform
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
from cache_layouts import dequantise_tokens  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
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

    @property
    def label(self):
        return (f"{self.heads} heads, {self.positions} position{'s' if self.positions > 1 else ''}, {self.cache}, "
                f"pages of {self.page_size}, {self.cache_type}")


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


def measure(shape):
    """On a GPU each call timed over the repeats; on the CPU the plan, the attention call and the
    PyTorch attention in turns (decode_case.fastest)."""
    repeats = CACHES[vorel_mla.device.type][1]
    case = case_of(shape)
    plan = case.plan()
    r = Result(shape, case.split_sequences(plan), case.combine_blocks(plan), 0.0, 0.0, case.bytes_moved(),
               case.flops())
    if vorel_mla.device.type == "cuda":
        r.plan_seconds = timed(case.plan, repeats)[0]
        r.seconds = timed(lambda: case.attend(plan), repeats)[0]
        r.graph_seconds = graph_replayed(lambda: case.attend(case.plan()), repeats)
    else:
        # The PyTorch attention reads the keys the step sees: 656-byte tokens dequantised beforehand.
        keys = dequantise_tokens(case.kcache) if shape.token_cache else case.kcache
        r.plan_seconds, r.seconds, r.baseline_seconds = fastest(
            [case.plan, lambda: case.attend(plan),
             lambda: paged_attention(case.q, keys, case.block_table, case.seqlens, case.softmax_scale,
                                     case.is_causal, dtype=torch.float32)], repeats)
    return r


def checked_seconds(shapes):
    """The attention call's time in the race-checking build, per shape, from a process that loads
    it, each printed as it comes; empty where that build is not there (an installed package has
    none)."""
    print(f"the attention calls again in the {CHECKED} build, in a process of its own:", flush=True)
    command = [sys.executable, __file__, "--steps-only"]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, VOREL_MLA_BUILD=CHECKED))
    seconds = {}
    for line, shape in zip(child.stdout, shapes):
        seconds[shape.key] = json.loads(line)["seconds"]
        print(f"{count(len(seconds), len(shapes))} {shape.label}: {seconds[shape.key] * 1e3:.0f} ms", flush=True)
    if child.wait() != 0:
        print(f"(no {CHECKED} build to compare with: {child.stderr.read().strip().splitlines()[-1:]})")
        return {}
    return seconds


def count(done, total):
    """The running count in front of every measured row."""
    return f"[{done:>{len(str(total))}}/{total}]"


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


def table_header():
    return " ".join(f"{name:>{width}}" for name, (width, _) in columns().items())


def table_row(r, peaks):
    return " ".join(f"{value(r, peaks):>{width}}" for width, value in columns().values())


def print_table(results, peaks):
    print(table_header())
    for r in results:
        print(table_row(r, peaks), flush=True)


@dataclasses.dataclass
class Machine:
    """Where and when the table was measured, recorded in every row of the CSV file."""
    date: str
    commit: str
    cpu: str
    cores_used: int  # those the process may run on, which the emulated device and PyTorch use
    cores: int  # of the machine
    gpu: Optional[str] = None

    @classmethod
    def this_one(cls):
        git = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty", "--abbrev=12"],
                             capture_output=True, text=True)
        try:
            cpuinfo = pathlib.Path("/proc/cpuinfo").read_text()
            cpu = next(line.split(":", 1)[1].strip() for line in cpuinfo.splitlines() if line.startswith("model name"))
        except (OSError, StopIteration):
            cpu = platform.processor() or platform.machine()
        gpu = torch.cuda.get_device_name(vorel_mla.device) if vorel_mla.device.type == "cuda" else None
        return cls(datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                   git.stdout.strip() if git.returncode == 0 else "unknown", cpu, len(os.sched_getaffinity(0)),
                   os.cpu_count(), gpu)

    def __str__(self):
        where = self.gpu or f"the emulated device on {self.cpu}, {self.cores_used} of {self.cores} cores"
        return f"{where}; {self.date}, commit {self.commit}"


def write_csv(results, peaks, machine, path):
    """One row per shape; the GPU's figures (graph replay, bandwidth and arithmetic rate against
    its peaks) only on a GPU, the CPU baseline and the race-checking build only on the emulated
    device."""
    def ms(seconds):
        return f"{seconds * 1e3:.6g}"

    gpu = peaks is not None
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["date", "commit", "cpu", "cores_used", "device", "build", "heads", "heads_k", "positions",
                      "causal", "sequences_x_keys", "batch", "keys", "page_size", "cache", "split_sequences",
                      "combine_blocks", "bytes", "flops", "plan_ms", "attention_ms"]
                     + (["graph_ms", "gb_per_s", "bandwidth_of_peak", "tflops", "tensor_of_peak"] if gpu
                        else ["pytorch_ms", "checked_ms"]))
        for r in results:
            s = r.shape
            row = [machine.date, machine.commit, machine.cpu, machine.cores_used, machine.gpu or "emulated",
                   vorel_mla.build, s.heads, 1, s.positions, s.positions > 1, s.cache, len(s.lengths), sum(s.lengths),
                   s.page_size, s.cache_type, r.split_sequences, r.combine_blocks, r.bytes_moved, r.flops,
                   ms(r.plan_seconds), ms(r.seconds)]
            if gpu:
                rate, arithmetic = r.bytes_moved / r.seconds, r.flops / r.seconds
                row += [ms(r.graph_seconds), f"{rate / 1e9:.1f}", f"{rate / peaks[0]:.3f}", f"{arithmetic / 1e12:.2f}",
                        f"{arithmetic / peaks[1]:.3f}"]
            else:
                row += [ms(r.baseline_seconds), "" if r.checked_seconds is None else ms(r.checked_seconds)]
            out.writerow(row)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=pathlib.Path, default=ROOT / "build" / "bench",
                        help="folder of the CSV file and the plot (default: build/bench)")
    parser.add_argument("--peak-gbs", type=float, help="the GPU's memory bandwidth in GB/s (default: from its clock)")
    parser.add_argument("--peak-tflops", type=float, help="the GPU's dense 16-bit TFLOPS (default: from its clock)")
    parser.add_argument("--steps-only", action="store_true", help=argparse.SUPPRESS)  # the race-checking child
    args = parser.parse_args()
    if args.steps_only:
        for shape in shapes():
            case = case_of(shape)
            plan = case.plan()
            seconds, = fastest([lambda: case.attend(plan)], CACHES[vorel_mla.device.type][1])
            print(json.dumps({"shape": shape.key, "seconds": seconds}), flush=True)
        return

    machine = Machine.this_one()
    peaks = device_peaks(args) if vorel_mla.device.type == "cuda" else None
    print(f"build: {vorel_mla.build} on {machine}")
    print("query heads on 1 key/value head, bfloat16 (and e4m3 caches); two positions are causal; 'splits': "
          "sequences the plan splits, 'combine': blocks of the combine step")
    if peaks:
        print(f"peaks: {peaks[0] / 1e9:.0f} GB/s, {peaks[1] / 1e12:.0f} dense bfloat16 TFLOPS; 'graph': a CUDA-graph "
              "replay of plan and attention call")
    todo = shapes()
    results = []
    print(" " * len(count(0, len(todo))), table_header())
    for shape in todo:
        results.append(measure(shape))
        print(count(len(results), len(todo)), table_row(results[-1], peaks), flush=True)
    if vorel_mla.device.type == "cpu" and vorel_mla.build != CHECKED:
        checked = checked_seconds(todo)
        for r in results:
            r.checked_seconds = checked.get(r.shape.key)
        if checked:
            print_table(results, peaks)
    if vorel_mla.device.type == "cpu":
        print("\n".join(perf_model.bench_lines([r.shape for r in results])))
    args.output.mkdir(parents=True, exist_ok=True)
    table = args.output / f"decode_bench_{vorel_mla.build}.csv"
    write_csv(results, peaks, machine, table)
    picture = args.output / f"decode_bench_{vorel_mla.build}.png"
    plot(results, peaks, picture, f"decode step on {machine.gpu or 'the emulated device'}, query heads on 1 key/value "
         f"head ({vorel_mla.build} build{'' if machine.gpu else f', {machine.cores_used} CPU cores'})")
    print(f"table: {table}\nplot: {picture}")


if __name__ == "__main__":
    main()
