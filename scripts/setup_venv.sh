#!/usr/bin/env bash
# The project's Python environment in .venv, reused when its requirements are unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv
stamp=$venv/.requirements.sha256
want=$(cat requirements.txt requirements-nodeps.txt | sha256sum | cut -d' ' -f1)
if [ -x $venv/bin/python ] && [ -f $stamp ] && [ "$(cat $stamp)" = "$want" ]; then
  exit 0
fi
echo "setting up $venv: PyTorch, the CUTLASS/CuTe headers and the build tools (a few minutes on a fresh machine)"
[ -x $venv/bin/python ] || python3 -m venv $venv
# pip's lines of what it fetches and installs, without those of what is already there.
pip_install() {
  $venv/bin/python -m pip install --progress-bar off "$@" | { grep -v '^Requirement already satisfied' || true; }
}
pip_install --upgrade pip
pip_install -r requirements.txt
pip_install --no-deps -r requirements-nodeps.txt
echo "$want" > $stamp
