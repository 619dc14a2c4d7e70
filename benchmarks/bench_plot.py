"""The benchmark's picture: time of the attention call per cache (sequences x keys), one panel per
number of query positions, a marker per measured shape: its colour the head layout, its shape the
cache's element type and page size. The caches are categories, so the markers stand side by side
and no line joins them. On the emulated device the plain PyTorch CPU attention of each shape
stands beside it (hollow); on a GPU a second row of panels gives the achieved share of the
memory bandwidth."""
import collections

import matplotlib

matplotlib.use("Agg")  # files only: no display on build machines
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402

MARKERS = {("bf16", 64): "o", ("bf16", 16): "s", ("bf16", 1): "D", ("e4m3", 64): "^"}
SPARE_MARKERS = "v<>phP*X"


def plot(results, peaks, path, title):
    gpu = peaks is not None
    device = "GPU" if gpu else "emulated device"
    caches = list(dict.fromkeys(r.shape.cache for r in results))
    heads = sorted({r.shape.heads for r in results})
    colours = {h: plt.get_cmap("tab10")(i) for i, h in enumerate(heads)}
    kinds = list(dict.fromkeys((r.shape.cache_type, r.shape.page_size) for r in results))
    spare = iter(SPARE_MARKERS)
    markers = {kind: MARKERS.get(kind) or next(spare) for kind in kinds}
    panels = collections.defaultdict(list)
    for r in results:
        panels[r.shape.positions].append(r)

    fig, axes = plt.subplots(2 if gpu else 1, len(panels), figsize=(6.5 * len(panels), 8 if gpu else 5),
                             squeeze=False, sharey="row")
    for column, (positions, rows) in enumerate(sorted(panels.items())):
        # Every series (head layout and cache kind) of the panel gets its own slot beside each cache.
        series = sorted({(r.shape.heads, r.shape.cache_type, r.shape.page_size) for r in rows},
                        key=lambda s: (s[0], kinds.index(s[1:])))
        width = 0.8 / len(series)
        for r in rows:
            s = r.shape
            slot = series.index((s.heads, s.cache_type, s.page_size))
            x = caches.index(s.cache) - 0.4 + width * (slot + 0.5)
            style = dict(marker=markers[(s.cache_type, s.page_size)], color=colours[s.heads], linestyle="none")
            axes[0][column].plot([x], [r.seconds * 1e3], **style)
            if gpu:
                axes[1][column].plot([x], [100 * r.bytes_moved / r.seconds / peaks[0]], **style)
            else:
                axes[0][column].plot([x], [r.baseline_seconds * 1e3], markerfacecolor="none", **style)
        axes[0][column].set_title(f"{positions} query position{'s' if positions > 1 else ''}", fontsize="medium")
        axes[0][column].set_yscale("log")
        axes[0][column].set_ylabel(f"ms per attention call on the {device}" + ("" if gpu else " (CPU)"))
        if gpu:
            axes[1][column].set_ylabel("% of peak memory bandwidth")
        for axis in axes[:, column]:
            axis.set_xticks(range(len(caches)), caches)
            axis.set_xlim(-0.5, len(caches) - 0.5)
            axis.set_xlabel("sequences x cached keys")
            axis.grid(True, which="both", axis="y", alpha=0.3)
    fig.legend(handles=legend(device, gpu, colours, markers), loc="lower center", ncol=4, fontsize="small",
               frameon=False)
    fig.suptitle(title, fontsize="medium")
    fig.tight_layout(rect=(0, 0.14 if not gpu else 0.1, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def legend(device, gpu, colours, markers):
    """Colours (head layouts), marker shapes (cache kinds) and, on the CPU, filled or hollow."""
    def proxy(label, **style):
        return Line2D([], [], linestyle="none", label=label, **style)

    handles = [proxy(f"{h} query heads", marker="o", color=c) for h, c in colours.items()]
    handles += [proxy(f"{kind} cache, pages of {page}", marker=m, color="dimgray")
                for (kind, page), m in markers.items()]
    if not gpu:
        handles += [proxy(f"filled: the {device}", marker="o", color="dimgray"),
                    proxy("hollow: PyTorch on the same CPU", marker="o", color="dimgray", markerfacecolor="none")]
    return handles
