#!/usr/bin/env bash
# Episode.gate from Python against its yardsticks, in one run: the C++ gate
# tick medians (bench_gate), a bare FASTCALL floor built here, and the
# installed SDK; then the wheel as users get it (its size, import time).
# Prints figures; asserts nothing.
#
#   BENCH_BUILD_DIR  CMake build directory of the C++ benchmarks (build-bench)
#   JOBS             parallel build jobs (4)
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
BUILD=${BENCH_BUILD_DIR:-build-bench}
JOBS=${JOBS:-4}

bash tools/install_sdk.sh

# The C++ tick medians.
cmake -S . -B "$BUILD" -G Ninja -DQUODRA_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release -DQUODRA_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target bench_gate >/dev/null
json=$(mktemp)
floor_dir=$(mktemp -d)
wheel_dir=$(mktemp -d)
trap 'rm -rf "$json" "$floor_dir" "$wheel_dir"' EXIT
"$BUILD/bench/bench_gate" --benchmark_filter='BM_Gate(Passthrough|Substitute)' --benchmark_format=json \
  --benchmark_out="$json" --benchmark_out_format=json >/dev/null 2>&1
read -r cpp_pass cpp_sub < <("$PY" - "$json" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(kind):
    # The 7-value run drained by a consumer thread, as a session drains it.
    for r in runs:
        name = r["name"]
        if (name.startswith(kind) and r.get("aggregate_name") == "median"
                and ("values:7" in name or name.split("/")[1:2] == ["7"])
                and "same_thread_drain:1" not in name):
            return r["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[r.get("time_unit", "ns")]
    return float("nan")
print(median("BM_GatePassthrough"), median("BM_GateSubstitute"))
EOF
)

# The floor: the smallest native call that takes the same array.
inc=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
c++ -O2 -shared -fPIC -std=c++17 -I"$inc" bench/python/gate_floor.cpp -o "$floor_dir/_gate_floor.abi3.so"

"$PY" bench/python/bench_gate.py --floor-dir "$floor_dir" --cpp-pass "$cpp_pass" --cpp-substitute "$cpp_sub" "$@"
"$PY" bench/python/bench_local.py
"$PY" bench/python/bench_camera.py

# A Release wheel, built as `pip wheel .` builds it (kept in build-wheel/ for
# the next run).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
"$PY" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w "$wheel_dir" \
  -C build-dir=build-wheel .
echo "== The wheel"
"$PY" bench/python/bench_wheel.py "$wheel_dir"/*.whl
