#!/usr/bin/env bash
# Builds the wheel, installs it into a fresh virtual environment and checks the installed package
# from outside the repository. PyTorch, the CUTLASS headers, pip and the build tools are those of
# .venv, seen through a .pth file: nothing is downloaded. The build directory persists, so a rerun
# rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
venv=$repo/build/install-venv
wheelhouse=$repo/build/wheel
purelib='import sysconfig; print(sysconfig.get_paths()["purelib"])'
# Every site directory .venv sees (its own and those its .pth files add), but not the repository's
# package, which the development .pth file adds.
site_dirs='import sys; print(*(p for p in sys.path if p.endswith("site-packages")), sep="\n")'

rm -rf "$venv" "$wheelhouse" "$repo/build/wheel.log"
.venv/bin/python -m venv --without-pip "$venv"
.venv/bin/python -c "$site_dirs" > "$("$venv/bin/python" -c "$purelib")/vorel_project_env.pth"

# The compiler as in the project's own builds, so that ccache gives the pip build what those
# compiled (the Makefile has ccache leave the build directory out of its hash). pip's verbose
# output carries the build's steps, which build_progress.py shows.
echo "test-install: building the wheel (the sm90 and the emulated module, in build/pip) and installing it into $venv"
.venv/bin/python scripts/build_progress.py wheel "$repo/build/wheel.log" \
  "$venv/bin/python" -m pip wheel --verbose --no-index --no-build-isolation --no-deps . -w "$wheelhouse" \
  -C build-dir="$repo/build/pip" -C cmake.define.CMAKE_CXX_COMPILER=c++ \
  -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache -C cmake.define.CMAKE_CUDA_COMPILER_LAUNCHER=ccache
wheel=$(echo "$wheelhouse"/vorel_mla-*.whl)
echo "wheel: $(basename "$wheel"), $(du -k "$wheel" | cut -f1) KiB"
# The environment's packages are .venv's, which pip cannot change: check_install.py holds its
# requirement against the PyTorch present.
"$venv/bin/python" -m pip install --quiet --no-index --no-deps "$wheel"

cd /
for build in sm90 emulated; do
  echo "test-install: checking the installed $build build"
  VOREL_MLA_BUILD=$build "$venv/bin/python" "$repo/scripts/check_install.py" $build
done
for check in with-device without-device; do
  echo "test-install: the build chosen without VOREL_MLA_BUILD, $check"
  env -u VOREL_MLA_BUILD "$venv/bin/python" "$repo/scripts/check_install.py" $check
done
