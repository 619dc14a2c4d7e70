"""Checks that the installed package, not the repository's, loads the expected build.

Usage: check_install.py BUILD, run by the interpreter of the environment installed into.
"""

import pathlib
import sys
import sysconfig

import torch

import vorel_mla

expected = sys.argv[1]
package = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve() / "vorel_mla"
loaded = pathlib.Path(sys.modules[vorel_mla.MODULE_NAME].__file__).resolve()

assert vorel_mla.build == expected, f"loaded the {vorel_mla.build} build, not {expected}"
assert pathlib.Path(vorel_mla.__file__).resolve() == package / "__init__.py", vorel_mla.__file__
assert loaded.parent == package / "_builds" / expected, loaded

# The plan of a small batch, where the installed build can run kernels.
if expected == "emulated" or torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
    seqlens = torch.tensor([100, 700, 3000], dtype=torch.int32, device=vorel_mla.device)
    plan, num_splits = vorel_mla.ops.get_mla_metadata(seqlens, 128, 1)
    splits = num_splits.tolist()
    assert plan.dtype == num_splits.dtype == torch.int32 and plan.shape[1] == 8, plan
    assert len(splits) == 4 and splits[0] == 0, splits
    assert all(a < b for a, b in zip(splits, splits[1:])), splits

print(f"installed {expected} build: {loaded}")
