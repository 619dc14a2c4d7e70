"""make profile: per attention kernel instance of the benchmark's shapes and per 64-key block, the
emulated device's counts (shared-memory wavefronts ideal and served, their ratio and the three
lines of the largest excess; global bytes and sectors; warpgroup MMAs and their clocks at the
tensor rate), the instructions of the block loops between their waits in the sm90 build's SASS,
and the model's clocks of each resource of an H100 SXM multiprocessor for the block (one plan row
read by one kernel block, every multiprocessor busy; perf_model.py).

  profile_blocks.py [--module SM90_MODULE]
"""
import argparse
import pathlib
import textwrap

import perf_model
import profile_counts
from profile_counts import Config

# The benchmark's instances: 16-bit caches in pages of 64, one and two (causal) positions; pages
# of 1 and 16 tokens (one look-up per key); the e4m3 cache and the 656-byte tokens, one and two
# positions; the loop for few rows at 16 heads, one and two (causal) positions, 16-bit and e4m3.
CONFIGS = (Config(1), Config(2), Config(1, 1), Config(1, 16), Config(1, e4m3=True), Config(2, e4m3=True),
           Config(1, e4m3=True, tokens=True), Config(2, e4m3=True, tokens=True), Config(1, rows=16),
           Config(2, rows=32), Config(1, e4m3=True, rows=16), Config(2, e4m3=True, rows=32))


def instance(config: Config) -> perf_model.Instance:
    return perf_model.Instance.for_shape(config.positions, config.page_size, config.e4m3, config.element,
                                         config.tokens, folded_rows=config.rows)


def number(x, fmt="{:.0f}") -> str:
    return "unknown (not instrumented)" if x is None else fmt.format(x)


def report(config: Config, counts: profile_counts.BlockCounts, launch: profile_counts.Launch,
           loop: perf_model.BlockLoop) -> list:
    inst = instance(config)
    gpu = perf_model.H100
    rows = f", the loop for {inst.rows} rows" if inst.rows else ""
    lines = [f"{inst}, {config.positions} position{'s' if config.positions > 1 else ''}, pages of {config.page_size}"
             f"{rows}",
             f"  kernel: {launch.kernel}"]
    if not launch.instrumented:
        lines.append("  the kernel's code carries no instrumentation: plain shared and global accesses unknown")
    factor = counts.conflict_factor
    lines.append(f"  shared memory per block: {number(counts.shared_ideal)} wavefronts ideal, "
                 f"{number(counts.shared_served)} served (conflict factor {number(factor, '{:.2f}')}), "
                 f"{number(counts.shared_bytes)} bytes")
    for x in counts.worst_lines:
        lines.append(f"    {x.site}: {x.instructions:.0f} instructions, {x.ideal:.0f} wavefronts ideal, "
                     f"{x.served:.0f} served (+{x.excess:.0f})")
    lines.append(f"  global memory per block: {number(counts.global_bytes)} bytes, "
                 f"{number(counts.global_sectors)} sectors of 32 bytes")
    mma_clocks = {s: n * perf_model.mma_flop(s) / gpu.tensor_flop_per_clock for s, n in counts.mma.items()}
    lines.append("  MMAs per block: " + ", ".join(f"{n:g} x {s} ({mma_clocks[s]:.0f} clocks)"
                                                  for s, n in counts.mma.items())
                 + f"; {sum(mma_clocks.values()):.0f} clocks at {gpu.tensor_flop_per_clock:.0f} FLOP per clock")
    for wg in (0, 1):
        steps = " ".join(f"{label} [{n}]" for w, label, n in loop.segments if w == wg)
        lines.append(f"  SASS, warpgroup {wg} ({loop.score_loop if wg == 0 else loop.copy_loop} instructions per "
                     f"block): {steps}")
    for wg, n in loop.nested:
        lines.append(f"    warpgroup {wg}: a nested loop of {n} instructions, "
                     f"run {perf_model.NESTED_LOOP_TRIPS} times")
    settled = f" ({loop.settled.chain} with the vote-skipped rescales skipped)" if loop.settled else ""
    kinds = "".join(f", a {kind} block's {x.chain}" for kind, x in (("first", loop.first), ("masked", loop.masked))
                    if x)
    lines.append(f"  critical cycle: {loop.chain} instructions besides the MMAs in a plain block{settled}{kinds}")
    for a, name in ((perf_model.FAST, "fast"), (perf_model.SLOW, "slow")):
        t = perf_model.block_time(gpu, a, loop, counts, inst, 1, gpu.sms)
        clocks = ", ".join(f"{r} {c:.0f}" for r, c in t.clocks.items())
        lines.append(f"  model, {gpu.name} clocks per block ({name} end): {clocks}; bound: {t.bound}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", type=pathlib.Path, help="the sm90 build's module (default: build/sm90)")
    args = parser.parse_args()
    loops = perf_model.sass_block_loops(args.module)
    measured = profile_counts.measure(list(CONFIGS))
    print("\n".join(textwrap.wrap(f"({perf_model.assumptions_text()})", 110)))
    for config, (counts, launch) in measured.items():
        print("\n".join(report(config, counts, launch, loops[instance(config)])))


if __name__ == "__main__":
    main()
