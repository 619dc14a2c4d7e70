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

The sm90 build is chosen when a Hopper GPU is present, the emulated one otherwise; the
environment variable ``VOREL_MLA_BUILD`` names one explicitly. Both builds define the same
operator namespace, so a process loads only one; ``backend`` (alias ``build``) names it.

``get_mla_metadata`` and ``mha_fwd_kvcache_mla`` are the typed entries (``vorel_mla.api``):
one plan per decode step, then one attention call per layer. Each operator also has a
shape-only implementation (``vorel_mla.fakes``), so ``torch.compile(fullgraph=True)`` traces a
decode step through them.
"""

import importlib.util
import os
import pathlib
import sys

import torch

MODULE_NAME = "_vorel_mla_qgsddurmm4eh6"
BUILDS = ("sm90", "emulated", "emulated-asan", "emulated-racecheck")
# Where each build lies in the repository's build tree (pip installs into _builds/<build>).
_BUILD_FOLDERS = {"emulated-racecheck": pathlib.Path("emulated", "racecheck")}


def _choose_build() -> str:
    chosen = os.environ.get("VOREL_MLA_BUILD")
    if chosen:
        if chosen not in BUILDS:
            raise ImportError(f"VOREL_MLA_BUILD={chosen!r} names no build; choose one of {BUILDS}")
        return chosen
    if torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
        return "sm90"
    return "emulated"


def _find_module(build: str) -> pathlib.Path:
    package = pathlib.Path(__file__).resolve().parent
    candidates = [package / "_builds" / build, package.parents[1] / "build" / _BUILD_FOLDERS.get(build, build)]
    for folder in candidates:
        found = sorted(folder.glob(MODULE_NAME + ".*so"))
        if found:
            return found[0]
    raise ImportError(f"the {build} build of {MODULE_NAME} is not built (looked in "
                      + ", ".join(map(str, candidates)) + "); run `make setup`")


def _load(path: pathlib.Path):
    spec = importlib.util.spec_from_file_location(MODULE_NAME, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[MODULE_NAME] = module
    return module


build = _choose_build()
#: The loaded build, by its other name.
backend = build
library_path = _find_module(build)
_load(library_path)

#: The operators of the loaded build.
ops = getattr(torch.ops, MODULE_NAME)
#: The device whose tensors the operators take: CUDA for sm90, the CPU on the emulated device.
device = torch.device("cuda" if build == "sm90" else "cpu")

# Shape-only implementations of the operators, so that they can be traced; then the typed entries.
from vorel_mla import fakes  # noqa: E402,F401
from vorel_mla.api import get_mla_metadata, mha_fwd_kvcache_mla  # noqa: E402

__all__ = ["MODULE_NAME", "BUILDS", "backend", "build", "device", "get_mla_metadata", "library_path",
           "mha_fwd_kvcache_mla", "ops"]
