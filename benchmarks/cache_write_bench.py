"""The cache writer on the loaded build's device: T new tokens of one key/value head (bfloat16)
into a cache in pages of 64 tokens, at distinct slots scattered over it, in each layout the
attention step reads: 16-bit, e4m3 with one scale, and the 656-byte tokens with either scale rule.
T = 1 is the fixed cost of one launch, 256 a decode step of 256 sequences, 4096 a prefill chunk.

On a GPU it reports the time per call (over the repeats) and the bandwidth of the bytes moved
(inputs and slots read, token rows written) against the device's memory peak. On the emulated
device the times are the emulator's cost on this CPU, not a GPU's: the fastest of a few calls,
beside the same write as plain PyTorch CPU operations on one thread (the layouts' model in
tests/cache_layouts.py, then one indexed store; on a shared CPU PyTorch's thread pool makes such
small operations slower, not faster). The table is printed and written to
cache_write_bench_<build>.csv, with the machine, the date and the commit, in the output folder
(build/bench by default; `make bench-readme` writes the README's figures into benchmarks/).

  cache_write_bench.py [--output DIR] [--peak-gbs GB/S]
"""
import argparse
import csv
import dataclasses
import pathlib
import sys
from typing import Optional

import torch

import vorel_mla
from decode_bench import Machine
from decode_case import fastest, timed

sys.path.append(str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import cache_layouts as layouts  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOKEN_COUNTS = (1, 256, 4096)
PAGE_SIZE = 64
K_SCALE = 0.05
REPEATS = {"cuda": 100, "cpu": 10}


@dataclasses.dataclass(frozen=True)
class Layout:
    name: str
    cache_type: torch.dtype
    row_bytes: int
    power_of_two_scales: bool = False


LAYOUTS = [
    Layout("bf16", torch.bfloat16, 2 * 576),
    Layout("e4m3, one scale", torch.float8_e4m3fn, 576),
    Layout("656-byte tokens", torch.uint8, layouts.TOKEN_BYTES),
    Layout("656-byte, 2^k scales", torch.uint8, layouts.TOKEN_BYTES, power_of_two_scales=True),
]


@dataclasses.dataclass
class WriteCase:
    layout: Layout
    latent: torch.Tensor
    rope: torch.Tensor
    cache: torch.Tensor
    slots: torch.Tensor
    k_scale: Optional[torch.Tensor]

    def write(self):
        vorel_mla.write_cache(self.latent, self.rope, self.cache, self.slots, k_scale=self.k_scale,
                              power_of_two_scales=self.layout.power_of_two_scales)

    def write_in_pytorch(self):
        """The same write as plain PyTorch operations (CPU tensors)."""
        if self.layout.cache_type == torch.uint8:
            rows = layouts.pack_tokens(self.latent, self.rope, self.layout.power_of_two_scales)
        elif self.layout.cache_type == torch.float8_e4m3fn:
            rows = layouts.quantise_tensor(self.latent, self.rope, K_SCALE)
        else:
            rows = layouts.sixteen_bit(self.latent, self.rope)
        self.cache.view(-1, *self.cache.shape[2:])[self.slots] = rows

    def bytes_moved(self):
        tokens = self.slots.numel()
        return tokens * (2 * 576 + self.slots.element_size() + self.layout.row_bytes)


def make_case(layout, tokens, seed=0):
    g = torch.Generator().manual_seed(seed)
    d = vorel_mla.device
    x = torch.randn(tokens, 1, 576, generator=g).to(torch.bfloat16).to(d)
    pages = -(-2 * tokens // PAGE_SIZE)
    slots = torch.randperm(pages * PAGE_SIZE, generator=g)[:tokens].to(d)
    cache = torch.zeros(pages, PAGE_SIZE, 1, layout.row_bytes, dtype=torch.uint8, device=d).view(layout.cache_type)
    k_scale = torch.tensor([K_SCALE], device=d) if layout.cache_type == torch.float8_e4m3fn else None
    return WriteCase(layout, x[..., :512], x[..., 512:], cache, slots, k_scale)


def device_bandwidth(args):
    props = torch.cuda.get_device_properties(vorel_mla.device)
    return args.peak_gbs * 1e9 if args.peak_gbs else 2 * props.memory_clock_rate * 1e3 * props.memory_bus_width / 8


def measure(cases):
    """Seconds per write and, on the emulated device, of the PyTorch write (else None), per case."""
    repeats = REPEATS[vorel_mla.device.type]
    if vorel_mla.device.type == "cuda":
        return [timed(case.write, repeats)[0] for case in cases], [None] * len(cases)
    torch.set_num_threads(1)  # for the PyTorch write; the emulated device has its own workers
    best = fastest([step for case in cases for step in (case.write, case.write_in_pytorch)], repeats)
    return best[0::2], best[1::2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=pathlib.Path, default=ROOT / "build" / "bench",
                        help="folder of the CSV file (default: build/bench)")
    parser.add_argument("--peak-gbs", type=float, help="the GPU's memory bandwidth in GB/s (default: from its clock)")
    args = parser.parse_args()
    gpu = vorel_mla.device.type == "cuda"
    machine = Machine.this_one()
    print(f"build: {vorel_mla.build} on {machine}")
    print(f"the cache writer, bfloat16 tokens of 1 key/value head into pages of {PAGE_SIZE}" + (
        "" if gpu else "; the emulator's cost, not a GPU's; 'PyTorch': the same write in plain CPU operations, "
        "one thread"))
    cases = [make_case(layout, tokens) for layout in LAYOUTS for tokens in TOKEN_COUNTS]
    seconds, baseline = measure(cases)
    peak = device_bandwidth(args) if gpu else None

    print(f"{'cache layout':>20} {'tokens':>6} " + ("   us    GB/s % HBM" if gpu else "     ms  PyTorch ms"))
    args.output.mkdir(parents=True, exist_ok=True)
    table = args.output / f"cache_write_bench_{vorel_mla.build}.csv"
    with open(table, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["date", "commit", "cpu", "cores_used", "device", "build", "layout", "tokens", "page_size",
                      "bytes", "write_ms", "gb_per_s", "pytorch_ms"])
        for case, s, b in zip(cases, seconds, baseline):
            tokens, rate = case.slots.numel(), case.bytes_moved() / s
            times = f"{s * 1e6:>6.1f} {rate / 1e9:>6.0f} {100 * rate / peak:>5.0f}" if gpu \
                else f"{s * 1e3:>7.3f} {b * 1e3:>11.3f}"
            print(f"{case.layout.name:>20} {tokens:>6} {times}")
            out.writerow([machine.date, machine.commit, machine.cpu, machine.cores_used, machine.gpu or "emulated",
                          vorel_mla.build, case.layout.name, tokens, PAGE_SIZE, case.bytes_moved(), f"{s * 1e3:.6g}",
                          f"{rate / 1e9:.2f}", "" if b is None else f"{b * 1e3:.6g}"])
    print(f"table: {table}")


if __name__ == "__main__":
    main()
