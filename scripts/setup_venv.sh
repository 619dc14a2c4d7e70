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
# pip's lines of what it fetches and installs, without those of what is already there, as they
# come (pip writes into a pipe in blocks otherwise: minutes of silence on a fresh machine).
# Installing PyTorch's wheels prints nothing for a minute or more: a line every 15 s says that
# pip is still at work.
pip_install() {
  local start=$SECONDS
  (while sleep 15; do echo "  pip is still installing ($((SECONDS - start)) s)"; done) &
  local beat=$!
  trap "kill $beat 2>/dev/null" EXIT
  PYTHONUNBUFFERED=1 $venv/bin/python -m pip install --progress-bar off "$@" |
    { grep --line-buffered -v '^Requirement already satisfied' || true; }
  kill $beat
  trap - EXIT
}
pip_install --upgrade pip
pip_install -r requirements.txt
pip_install --no-deps -r requirements-nodeps.txt
echo "$want" > $stamp
