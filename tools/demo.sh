#!/usr/bin/env bash
# The SDK's main job: a simulated arm run against the test control plane,
# after the protocol layer, the robot descriptions and a recording check.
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

echo "== a first session from Python: 200 gated ticks at 100 Hz, recorded"
.venv/bin/python examples/quickstart.py

# Each run is bounded: a hang fails the demo instead of stalling it.
echo "== a simulated arm against the test control plane: policy, an agent's takeover, a local jog"
rm -rf build/demo-arm
timeout 300 .venv/bin/python examples/simulated_arm.py build/demo-arm

echo "== the same takeover offline, through the session's test hooks"
rm -rf build/demo-takeover
timeout 120 .venv/bin/python examples/simulated_takeover.py build/demo-takeover
