"""The benchmark's picture: time per decode step against the cached keys per sequence, one line
per batch size; on the emulated device the plain PyTorch CPU attention beside it (dashed) and the
race-checking build (dotted), on a GPU the achieved bandwidth in a second panel."""
import collections

import matplotlib

matplotlib.use("Agg")  # files only: no display on build machines
import matplotlib.pyplot as plt  # noqa: E402


def plot(results, path, title):
    by_batch = collections.defaultdict(list)
    for r in results:
        by_batch[r.batch].append(r)
    gpu = all(r.baseline_seconds is None for r in results)
    fig, axes = plt.subplots(1, 2 if gpu else 1, figsize=(11 if gpu else 6.5, 4.2), squeeze=False)
    time_axis = axes[0][0]
    for batch, rows in sorted(by_batch.items()):
        keys = [r.keys for r in rows]
        line, = time_axis.plot(keys, [r.seconds * 1e3 for r in rows], marker="o", label=f"batch {batch}")
        if not gpu:
            time_axis.plot(keys, [r.baseline_seconds * 1e3 for r in rows], linestyle="--", marker="x",
                           color=line.get_color(), label=f"batch {batch}, PyTorch CPU")
            if all(r.checked_seconds is not None for r in rows):
                time_axis.plot(keys, [r.checked_seconds * 1e3 for r in rows], linestyle=":", marker=".",
                               color=line.get_color(), label=f"batch {batch}, race-checking build")
        else:
            axes[0][1].plot(keys, [r.bytes_moved / r.seconds / 1e9 for r in rows], marker="o", label=f"batch {batch}")
    for axis in axes[0]:
        axis.set_xscale("log", base=2)
        axis.set_xlabel("cached keys per sequence")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize="small")
    time_axis.set_yscale("log")
    time_axis.set_ylabel("ms per decode step")
    if gpu:
        axes[0][1].set_ylabel("achieved GB/s")
    fig.suptitle(title, fontsize="medium")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
