#!/usr/bin/env bash
# Installs the package into .venv and runs the Python suites against the
# installed copy.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_sdk.sh
# The descriptor set the module embeds, for checks made with protobuf's own
# Python library.
export QUODRA_DESCRIPTOR_SET="$PWD/build-py/gen/quodra_v0.desc"
exec .venv/bin/python -m pytest tests/python -q "$@"
