"""Decode-time Multi-head Latent Attention over a paged key/value cache, for Hopper GPUs.

Importing the package loads one build of the extension module, which registers the
operators under ``torch.ops._vorel_mla_qgsddurmm4eh6``:

* ``"sm90"``: the product, on a machine with a Hopper GPU (compute capability 9.0);
* ``"emulated"``: the same kernels on the emulated device, which runs them on the CPU and
  takes CPU tensors as device memory;
* ``"emulated-asan"``: the emulated build under AddressSanitizer and UndefinedBehaviorSanitizer
  (the process must preload the sanitizer runtime);
* ``"emulated-racecheck"``: the emulated build whose kernels are instrumented for the emulated
  device's race detector, which checks every launch (a development build: not installed by pip).

A wheel holds the sm90 and the emulated build. The sm90 build is chosen when CUDA reports a
device and the sm90 build is present, the emulated one otherwise; the environment variable
``VOREL_MLA_BUILD`` names one explicitly. Both builds define the same operator namespace, so a
process loads only one; ``backend`` (alias ``build``) names it. Importing does nothing to CUDA:
the device count comes from NVML where the driver has it, which leaves a process free to fork
workers that use CUDA, and the attention entry checks the device at each call (compute
capability 9.0, else a RuntimeError). ``__version__`` is the installed distribution's version.

``get_mla_metadata``, ``mha_fwd_kvcache_mla`` and ``write_cache`` are the typed entries
(``vorel_mla.api``): one plan per decode step, then one attention call per layer; the writer puts
new tokens into the cache, in each layout the attention call reads. ``get_sparse_mla_metadata`` and
``sparse_mla_fwd_kvcache`` (``vorel_mla.sparse``) are the sparse step's: each query token attends
to its own list of cache tokens. Each operator also has a
shape-only implementation (``vorel_mla.fakes``), so ``torch.compile(fullgraph=True)`` traces a
decode step through them.
"""

import importlib.metadata
import importlib.util
import os
import pathlib
import re
import sys

import torch

MODULE_NAME = "_vorel_mla_qgsddurmm4eh6"
BUILDS = ("sm90", "emulated", "emulated-asan", "emulated-racecheck")
# Where each build lies in the repository's build tree (pip installs into _builds/<build>).
_BUILD_FOLDERS = {"emulated-racecheck": pathlib.Path("emulated", "racecheck")}
_PACKAGE = pathlib.Path(__file__).resolve().parent
_SOURCE_TREE = _PACKAGE.parents[1]


def _find_module(build: str):
    """The module file of a build: installed in the package, else in the source tree's builds."""
    for folder in (_PACKAGE / "_builds" / build, _SOURCE_TREE / "build" / _BUILD_FOLDERS.get(build, build)):
        found = sorted(folder.glob(MODULE_NAME + ".*so"))
        if found:
            return found[0]
    return None


def _choose_build() -> str:
    chosen = os.environ.get("VOREL_MLA_BUILD")
    if chosen:
        if chosen not in BUILDS:
            raise ImportError(f"VOREL_MLA_BUILD={chosen!r} names no build; choose one of {BUILDS}")
        return chosen
    # device_count() asks NVML where it can, unlike is_available(), which initialises the driver
    # and so keeps forked processes from using CUDA; where NVML fails it asks the CUDA runtime.
    if _find_module("sm90") and torch.cuda.device_count() > 0:
        return "sm90"
    return "emulated"


def _require_module(build: str) -> pathlib.Path:
    path = _find_module(build)
    if path is None:
        if (_PACKAGE / "_builds").is_dir():
            raise ImportError(f"this installation of vorel_mla ({_PACKAGE}) holds no {build} build")
        raise ImportError(f"the {build} build of {MODULE_NAME} is not built in {_SOURCE_TREE / 'build'}; "
                          "run `make setup`")
    return path


def _version() -> str:
    """The installed distribution's version; in the source tree, that of its pyproject.toml."""
    try:
        distribution = importlib.metadata.distribution("vorel-mla")
        if pathlib.Path(distribution.locate_file("vorel_mla/__init__.py")).resolve() == _PACKAGE / "__init__.py":
            return distribution.version
    except importlib.metadata.PackageNotFoundError:
        pass
    project = (_SOURCE_TREE / "pyproject.toml").read_text()
    return re.search(r'^version = "(.+)"$', project, re.MULTILINE).group(1)


def _load(path: pathlib.Path):
    spec = importlib.util.spec_from_file_location(MODULE_NAME, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[MODULE_NAME] = module
    return module


__version__ = _version()
build = _choose_build()
#: The loaded build, by its other name.
backend = build
library_path = _require_module(build)
_load(library_path)

#: The operators of the loaded build.
ops = getattr(torch.ops, MODULE_NAME)
#: The device whose tensors the operators take: CUDA for sm90, the CPU on the emulated device.
device = torch.device("cuda" if build == "sm90" else "cpu")

# Shape-only implementations of the operators, so that they can be traced; then the typed entries.
from vorel_mla import fakes  # noqa: E402,F401
from vorel_mla.api import get_mla_metadata, mha_fwd_kvcache_mla, write_cache  # noqa: E402
from vorel_mla.sparse import get_sparse_mla_metadata, sparse_mla_fwd_kvcache  # noqa: E402

__all__ = ["MODULE_NAME", "BUILDS", "__version__", "backend", "build", "device", "get_mla_metadata",
           "get_sparse_mla_metadata", "library_path", "mha_fwd_kvcache_mla", "ops", "sparse_mla_fwd_kvcache",
           "write_cache"]
