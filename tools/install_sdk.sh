#!/usr/bin/env bash
# Installs the Python package into .venv as `pip install .` does. The CMake
# build is kept in build-py/, so a reinstall rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
[ -x "$PY" ] || bash tools/bootstrap.sh
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --force-reinstall --no-deps \
  -C build-dir=build-py .
