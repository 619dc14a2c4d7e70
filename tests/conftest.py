import ctypes
import os
import subprocess
import sys

import pytest
import torch

import vorel_mla

# Operators run where their device is: on the emulated device always, on the sm90 build only
# with a Hopper GPU (without one that build can still be imported and inspected).
runs_kernels = vorel_mla.build != "sm90" or torch.cuda.is_available()
needs_device = pytest.mark.skipif(not runs_kernels, reason="the sm90 build needs a Hopper GPU to run kernels")
emulated_only = pytest.mark.skipif(vorel_mla.build == "sm90", reason="a hook of the emulated device")


def pytest_addoption(parser):
    parser.addoption("--schedule-seed", type=int, default=0,
                     help="seed of the emulated device's perturbed schedules (0, the default: the plain one)")


def pytest_configure(config):
    seed = config.getoption("--schedule-seed")
    if seed:
        if vorel_mla.build == "sm90":
            raise pytest.UsageError("--schedule-seed perturbs the emulated device's schedules")
        ctypes.CDLL(str(vorel_mla.library_path)).emu_testing_set_schedule_seed(ctypes.c_ulonglong(seed))


def pytest_report_header(config):
    seed = config.getoption("--schedule-seed")
    schedule = f", schedule seed {seed}" if seed else ""
    return f"vorel_mla build: {vorel_mla.build} ({vorel_mla.library_path}){schedule}"


def run_python(code: str) -> subprocess.CompletedProcess:
    """Runs code in a new interpreter that loads the same build (the environment is inherited)."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, VOREL_MLA_BUILD=vorel_mla.build))


@pytest.fixture
def ops():
    return vorel_mla.ops


@pytest.fixture
def device():
    return vorel_mla.device
