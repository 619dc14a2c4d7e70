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
[ -x $venv/bin/python ] || python3 -m venv $venv
$venv/bin/python -m pip install --quiet --upgrade pip
$venv/bin/python -m pip install --quiet -r requirements.txt
$venv/bin/python -m pip install --quiet --no-deps -r requirements-nodeps.txt
echo "$want" > $stamp
