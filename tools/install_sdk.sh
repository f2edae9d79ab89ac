#!/usr/bin/env bash
# Installs the Python package into .venv as `pip install .` does. The CMake
# build is kept in build-py/, so a reinstall rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
[ -x "$PY" ] || bash tools/bootstrap.sh
# The static libraries the module links (instant once built).
bash tools/pic_deps.sh
# Same build type as `make build`: the libraries the module links then come
# from the compiler cache instead of being compiled a second time.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --force-reinstall --no-deps \
  -C build-dir=build-py -C cmake.build-type=RelWithDebInfo .
