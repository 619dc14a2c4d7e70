"""The benchmark's picture: time of the attention call per cache (batch x keys), one panel per
number of query positions, one line per head layout; on the emulated device the plain PyTorch CPU
attention beside it (dashed), on a GPU the achieved fraction of the memory bandwidth in a second
row of panels."""
import collections

import matplotlib

matplotlib.use("Agg")  # files only: no display on build machines
import matplotlib.pyplot as plt  # noqa: E402


def plot(results, peaks, path, title):
    panels = collections.defaultdict(lambda: collections.defaultdict(list))
    for r in results:
        panels[r.shape.positions][r.shape.heads].append(r)
    gpu = peaks is not None
    fig, axes = plt.subplots(2 if gpu else 1, len(panels), figsize=(5.5 * len(panels), 7.5 if gpu else 4.2),
                             squeeze=False, sharey="row")
    for column, (positions, by_heads) in enumerate(sorted(panels.items())):
        time_axis = axes[0][column]
        for heads, rows in sorted(by_heads.items()):
            caches = [r.shape.cache for r in rows]
            line, = time_axis.plot(caches, [r.seconds * 1e3 for r in rows], marker="o", label=f"{heads} heads")
            if gpu:
                axes[1][column].plot(caches, [100 * r.bytes_moved / r.seconds / peaks[0] for r in rows], marker="o",
                                     label=f"{heads} heads")
            else:
                time_axis.plot(caches, [r.baseline_seconds * 1e3 for r in rows], linestyle="--", marker="x",
                               color=line.get_color(), label=f"{heads} heads, PyTorch CPU")
        time_axis.set_title(f"{positions} query position{'s' if positions > 1 else ''}", fontsize="medium")
        time_axis.set_yscale("log")
        time_axis.set_ylabel("ms per attention call")
        if gpu:
            axes[1][column].set_ylabel("% of peak memory bandwidth")
        for axis in axes[:, column]:
            axis.set_xlabel("sequences x cached keys")
            axis.grid(True, which="both", alpha=0.3)
    for axis in axes[:, 0]:
        axis.legend(fontsize="x-small")
    fig.suptitle(title, fontsize="medium")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
