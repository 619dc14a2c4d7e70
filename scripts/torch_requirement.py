"""The wheel's requirement on PyTorch, read at build time from the PyTorch the modules are
compiled against: its release series (``torch==2.16.*``), since the modules are bound to its C++
interface, which changes between releases.

A metadata provider of the build backend (``[[tool.dynamic-metadata]]`` in pyproject.toml).
"""

import importlib.metadata
import re


def dynamic_metadata(settings, project):
    try:
        version = importlib.metadata.version("torch")
    except importlib.metadata.PackageNotFoundError:
        raise RuntimeError("torch is not installed in the build's environment. The modules are compiled against "
                           "the PyTorch they run with: install torch, then build in that environment without "
                           "pip's isolated build environment: `pip install --no-build-isolation .`") from None
    series = re.match(r"\d+\.\d+", version).group()
    return {"dependencies": [f"torch=={series}.*"]}
