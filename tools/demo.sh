#!/usr/bin/env bash
# The SDK's main job, as far as it is built: run the examples against the
# freshly built tree.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== protocol layer"
./build/examples/codec_demo

echo "== robot descriptions, validated by the installed Python SDK"
bash tools/install_sdk.sh
.venv/bin/python examples/validate_robots.py examples/robots/*.json

echo "== one episode played through the state machine and recorded with the real writers"
out=build/demo-out
rm -rf "$out"
./build/examples/record_demo "$out" examples/robots/arm7_joint_position.json

echo "== the recording read back by readers we did not write (mcap, protobuf)"
.venv/bin/python examples/read_recording.py "$out"
.venv/bin/python examples/quickstart.py  # a first session from Python: 200 gated ticks at 100 Hz, recorded
