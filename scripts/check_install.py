"""Checks the installed package, not the repository's, run by the interpreter of the environment
installed into, from outside the repository.

Usage: check_install.py CHECK, where CHECK is
  sm90, emulated   the build that VOREL_MLA_BUILD names loads from the installation; for sm90 the
                   package's metadata, for emulated (and for sm90 on a Hopper GPU) a call into
                   caller-owned results, eager and compiled, and for emulated a forked worker;
  with-device      without VOREL_MLA_BUILD, where CUDA reports a device: the sm90 build, and the
                   import leaves CUDA alone;
  without-device   without VOREL_MLA_BUILD, where CUDA reports none: the emulated build.
"""

import hashlib
import importlib.metadata
import os
import pathlib
import re
import sys
import sysconfig

import torch
from packaging.requirements import Requirement

check = sys.argv[1]
if check in ("with-device", "without-device"):
    assert "VOREL_MLA_BUILD" not in os.environ
    devices = 1 if check == "with-device" else 0
    torch.cuda.device_count = lambda: devices

    def untouchable(*args, **kwargs):
        raise AssertionError("importing vorel_mla initialised CUDA or asked for a device's properties")

    # is_available() initialises the driver (a forked worker could no longer use CUDA).
    for name in ("is_available", "init", "_lazy_init", "get_device_capability", "get_device_properties"):
        setattr(torch.cuda, name, untouchable)
    torch._C._cuda_getDeviceCount = untouchable

import vorel_mla  # noqa: E402

expected = {"with-device": "sm90", "without-device": "emulated"}.get(check, check)
package = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve() / "vorel_mla"
loaded = pathlib.Path(sys.modules[vorel_mla.MODULE_NAME].__file__).resolve()
assert vorel_mla.build == expected, f"loaded the {vorel_mla.build} build, not {expected}"
assert pathlib.Path(vorel_mla.__file__).resolve() == package / "__init__.py", vorel_mla.__file__
assert loaded.parent == package / "_builds" / expected, loaded
assert not torch.cuda.is_initialized()


def check_metadata():
    distribution = importlib.metadata.distribution("vorel-mla")
    assert vorel_mla.__version__ == distribution.version, vorel_mla.__version__
    # Bound to the release series of the PyTorch it was compiled against, which this one meets.
    series = re.match(r"\d+\.\d+", torch.__version__).group()
    assert distribution.requires == [f"torch=={series}.*"], distribution.requires
    assert Requirement(distribution.requires[0]).specifier.contains(torch.__version__), torch.__version__
    assert distribution.metadata["License-Expression"] == "BSD-3-Clause", distribution.metadata["License-Expression"]
    assert any(path.name == "LICENSE" for path in distribution.files), distribution.files
    # Type checkers read the package's annotations only where it says it has them.
    assert (package / "py.typed").is_file(), sorted(package.iterdir())


def decode_call():
    """The arguments of a small attention call: two sequences, 16 query heads on one key/value
    head, their pages in random order."""
    g = torch.Generator().manual_seed(0)
    d = vorel_mla.device
    kcache = torch.randn(8, 64, 1, 576, generator=g).to(torch.bfloat16).to(d)
    q = torch.randn(2, 1, 16, 576, generator=g).to(torch.bfloat16).to(d)
    table = torch.randperm(8, generator=g).to(torch.int32).view(2, 4).to(d)
    seqlens = torch.tensor([100, 250], dtype=torch.int32, device=d)
    return q, kcache, table, seqlens


def attend(q, kcache, table, seqlens, **results):
    plan = vorel_mla.get_mla_metadata(seqlens, 16, 1)
    # 1 / sqrt(192): the scale of a model whose query-key heads had 128 + 64 channels.
    return vorel_mla.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512], 512, seqlens, table, 192**-0.5, False, *plan,
                                         **results)


def check_given_results():
    args = decode_call()
    want = attend(*args)
    for step in (attend, torch.compile(attend, fullgraph=True)):
        out, lse = (torch.full(t.shape, float("nan"), dtype=t.dtype, device=t.device) for t in want)
        got = step(*args, out=out, lse=lse)
        assert got[0].data_ptr() == out.data_ptr() and got[1].data_ptr() == lse.data_ptr()
        assert torch.equal(out, want[0]) and torch.equal(lse, want[1]), step


def fingerprint(tensors):
    return hashlib.sha256(b"".join(t.cpu().flatten().view(torch.uint8).numpy().tobytes() for t in tensors)).digest()


def check_forked_worker():
    # Nothing has run yet: the worker is forked from a process that only imported the package.
    args = decode_call()
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        code = 1
        try:
            os.write(write_end, fingerprint(attend(*args)))
            code = 0
        except BaseException as error:  # the worker's failure is the parent's to report
            print(f"forked worker: {error!r}", file=sys.stderr)
        os._exit(code)
    os.close(write_end)
    parents = fingerprint(attend(*args))
    childs = os.read(read_end, 64)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0, f"the forked worker failed (status {status})"
    assert childs == parents, "the forked worker's results differ from the parent's"


hopper = check == "sm90" and torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
if check == "sm90":
    check_metadata()
if check == "emulated":
    check_forked_worker()
if check == "emulated" or hopper:
    check_given_results()
print(f"installed package, check {check}: {loaded}")
