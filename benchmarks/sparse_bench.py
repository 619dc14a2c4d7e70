"""Sparse attention steps on the loaded build's device: every query token attends to its own list of
2048 cache tokens, bfloat16 queries of 16, 64 and 128 heads, over a 16-bit cache and over 656-byte
tokens, in pages of 64 through a block table; one query token per sequence (decode) and several
(four: a speculative step, or a prefill chunk's tokens), lists drawn at random from a sequence of
8192 tokens.

Per shape it times the planner and the attention call apart. On a GPU it reports the attention
call's bandwidth (cache rows and index lists read once per list, queries read, outputs written) and
arithmetic rate. On the emulated device the times are the emulator's cost on this CPU, not a GPU's
(the fastest of a few calls). Beside them, for an sm90 build present, the performance model's H100
figures of the same shapes (scripts/perf_model.py). The table is printed and written to
sparse_bench_<build>.csv, with the machine, the date and the commit, in the output folder
(build/bench by default; `make bench-readme` writes it into benchmarks/).

  sparse_bench.py [--output DIR]
"""
import argparse
import csv
import dataclasses
import pathlib
import sys

import torch

import vorel_mla
from decode_bench import Machine
from decode_case import HEAD_SIZE, HEAD_SIZE_V, fastest, flops, timed

sys.path.append(str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
sys.path.append(str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import perf_model  # noqa: E402
from cache_layouts import pack_tokens  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOPK, SEQUENCE, PAGE_SIZE = 2048, 8192, 64
SOFTMAX_SCALE = (128 + 64) ** -0.5
HEADS = (16, 64, 128)
# Per device: (sequences, query tokens per sequence) and timed calls per shape.
BATCHES = {"cuda": ([(128, 1), (32, 4)], 50), "cpu": ([(2, 1), (1, 4)], 3)}


@dataclasses.dataclass
class SparseCase:
    heads: int
    batch: int
    positions: int
    tokens_cache: bool  # 656-byte tokens, else bfloat16
    q: torch.Tensor
    kcache: torch.Tensor
    indices: torch.Tensor
    block_table: torch.Tensor

    @property
    def cache_type(self):
        return "tokens" if self.tokens_cache else "bf16"

    def plan(self):
        return vorel_mla.get_sparse_mla_metadata(self.indices, self.heads)

    def attend(self, plan):
        return vorel_mla.sparse_mla_fwd_kvcache(self.q, self.kcache, self.indices, self.block_table, SOFTMAX_SCALE,
                                                *plan)

    def query_tokens(self):
        return self.batch * self.positions

    def bytes_moved(self):
        rows = self.query_tokens() * self.heads
        token_bytes = self.kcache.shape[-1] * self.kcache.element_size()
        return self.query_tokens() * TOPK * (token_bytes + 4) + rows * (2 * HEAD_SIZE + 2 * HEAD_SIZE_V + 4)

    def flops(self):
        return flops([TOPK] * self.query_tokens(), self.heads, 1, False)


def make_case(heads, batch, positions, tokens_cache, seed=0):
    g = torch.Generator().manual_seed(seed)
    width = SEQUENCE // PAGE_SIZE
    table = torch.randperm(batch * width, generator=g).to(torch.int32).view(batch, width)
    wide = torch.randn(batch * width, PAGE_SIZE, 1, HEAD_SIZE, generator=g).to(torch.bfloat16)
    kcache = pack_tokens(wide[..., :512], wide[..., 512:]) if tokens_cache else wide
    indices = torch.stack([torch.randperm(SEQUENCE, generator=g)[:TOPK] for _ in range(batch * positions)])
    q = torch.randn(batch, positions, heads, HEAD_SIZE, generator=g).to(torch.bfloat16)
    d = vorel_mla.device
    return SparseCase(heads, batch, positions, tokens_cache, q.to(d), kcache.to(d),
                      indices.view(batch, positions, TOPK).to(torch.int32).to(d), table.to(d))


def measure(case, repeats):
    """Seconds of the planner and of the attention call."""
    plan = case.plan()
    if vorel_mla.device.type == "cuda":
        return timed(case.plan, repeats)[0], timed(lambda: case.attend(plan), repeats)[0]
    return tuple(fastest([case.plan, lambda: case.attend(plan)], repeats))


def model_rows(cases):
    """The model's H100 microseconds, GB/s and TFLOPS per case (empty without an sm90 build)."""
    import kernel_resources
    if not kernel_resources.DEFAULT_MODULE.exists():
        return [("", "", "")] * len(cases)
    shapes = [perf_model.Shape(c.heads, 1, (TOPK,) * c.query_tokens(), tokens=c.tokens_cache, sparse=True)
              for c in cases]
    loops = perf_model.sass_block_loops()
    counts, _ = perf_model.block_counts_for(shapes)
    rows = []
    for s in shapes:
        p = perf_model.predict(perf_model.H100, s, loops[s.instance], counts[perf_model.config_of(s)])
        rows.append((perf_model.span_text([t * 1e6 for t in p.seconds], "{:.1f}"), perf_model.span_text(p.gbs()),
                     perf_model.span_text(p.tflops(), "{:.0f}")))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=pathlib.Path, default=ROOT / "build" / "bench",
                        help="folder of the CSV file (default: build/bench)")
    args = parser.parse_args()
    gpu = vorel_mla.device.type == "cuda"
    machine = Machine.this_one()
    batches, repeats = BATCHES[vorel_mla.device.type]
    print(f"build: {vorel_mla.build} on {machine}")
    print(f"sparse steps, lists of {TOPK} of a sequence of {SEQUENCE}, pages of {PAGE_SIZE}, bfloat16 queries"
          + ("" if gpu else "; the emulator's cost, not a GPU's") + "; model: H100 SXM, a model, not measured")
    cases = [make_case(heads, batch, positions, tokens) for tokens in (False, True) for batch, positions in batches
             for heads in HEADS]
    model = model_rows(cases)
    print(f"{'heads':>5} {'seqs x tokens':>13} {'cache':>6} {'plan ms':>8} {'attend ms':>10} {'GB/s':>7} "
          f"{'TFLOPS':>7} | {'model us':>11} {'model GB/s':>11} {'model TFLOPS':>12}")
    args.output.mkdir(parents=True, exist_ok=True)
    table = args.output / f"sparse_bench_{vorel_mla.build}.csv"
    with open(table, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["date", "commit", "cpu", "cores_used", "device", "build", "heads", "sequences",
                      "tokens_per_sequence", "topk", "cache", "bytes", "flops", "plan_ms", "attend_ms", "gb_per_s",
                      "tflops", "model_h100_us", "model_h100_gb_per_s", "model_h100_tflops"])
        for case, predicted in zip(cases, model):
            plan_s, attend_s = measure(case, repeats)
            rate, arithmetic = case.bytes_moved() / attend_s / 1e9, case.flops() / attend_s / 1e12
            print(f"{case.heads:>5} {f'{case.batch} x {case.positions}':>13} {case.cache_type:>6} "
                  f"{plan_s * 1e3:>8.3f} {attend_s * 1e3:>10.2f} {rate:>7.1f} {arithmetic:>7.3f} | "
                  f"{predicted[0]:>11} {predicted[1]:>11} {predicted[2]:>12}")
            out.writerow([machine.date, machine.commit, machine.cpu, machine.cores_used, machine.gpu or "emulated",
                          vorel_mla.build, case.heads, case.batch, case.positions, TOPK, case.cache_type,
                          case.bytes_moved(), case.flops(), f"{plan_s * 1e3:.6g}", f"{attend_s * 1e3:.6g}",
                          f"{rate:.3f}", f"{arithmetic:.5f}", *predicted])
    print(f"table: {table}")


if __name__ == "__main__":
    main()
