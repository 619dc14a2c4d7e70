#!/usr/bin/env bash
# Installs the package with pip into a fresh virtual environment, once for each device, and checks
# the installed module from outside the repository. PyTorch, the CUTLASS headers, pip and the
# build tools are those of .venv, seen through a .pth file: nothing is downloaded. The build
# directories persist, so a rerun rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
venv=$repo/build/install-venv
purelib='import sysconfig; print(sysconfig.get_paths()["purelib"])'

rm -rf "$venv"
.venv/bin/python -m venv --without-pip "$venv"
.venv/bin/python -c "$purelib" > "$("$venv/bin/python" -c "$purelib")/vorel_project_env.pth"

# The compiler as in the project's own builds, so that ccache gives the pip builds what those
# compiled (the Makefile has ccache leave the build directory out of its hash).
install_and_check() {  # the build expected, then pip's options that choose it
  local build=$1; shift
  "$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation . "$@" \
    -C build-dir="$repo/build/pip-$build" -C cmake.define.CMAKE_CXX_COMPILER=c++ \
    -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache -C cmake.define.CMAKE_CUDA_COMPILER_LAUNCHER=ccache
  (cd / && VOREL_MLA_BUILD=$build "$venv/bin/python" "$repo/scripts/check_install.py" "$build")
}

# The default is the product; the emulated device is the option the README gives.
install_and_check sm90
install_and_check emulated -C cmake.define.VOREL_DEVICE=emulated
