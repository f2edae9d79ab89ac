"""Latency of Episode.gate called from Python, beside the figures it is
judged against, all taken in one run:

  - the C++ gate tick medians (pass-through and substitute, 7 values) from
    bench_gate, passed in by tools/bench_python.sh;
  - the floor: a bare limited-API FASTCALL function that takes the same
    float64 array through the buffer protocol and returns it;
  - Episode.gate pass-through, ticked back to back (p50, p99);
  - Episode.gate pass-through while ticking at 1 kHz with the recording on
    (p50, p99, max, and the records the recording dropped);
  - Episode.gate substitute, when the session can be made to substitute.

Each call is timed on its own with perf_counter_ns; the cost of the two
clock reads, measured the same way, is subtracted from every figure.
Targets are reported, never asserted.

usage: python bench/python/bench_gate.py --floor-dir DIR [--cpp-pass NS] [--cpp-substitute NS]
"""

import argparse
import gc
import importlib.util
import json
import os
import sys
import tempfile
import time
from pathlib import Path

# NumPy's BLAS threads spin beside the loop and take its cores; nothing here
# needs them.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

import quodra_sdk  # noqa: E402
from percentiles import percentile, timer_cost  # noqa: E402

ROBOT = (Path(__file__).resolve().parents[2] / "examples" / "robots" / "arm7_joint_position.json").read_text()
TWIST = json.dumps({"actionSpace": {"eeDelta": {"frameId": "tool", "rotationEncoding": "ROTATION_ENCODING_ROTVEC",
                                                "deltaFrame": "DELTA_FRAME_BASE"}, "rateHz": 1000}})


# Back-to-back ticks come in bursts the recording keeps up with: the reducer
# drains the episode's record ring (8192 records) at least every 20 ms, so a
# burst of BURST ticks is followed by a pause of PAUSE seconds. A figure
# taken while records were dropped would be void.
BURST = 2000
PAUSE = 0.03


def timed(call, arg, n, overhead):
    pc = time.perf_counter_ns
    out = [0] * n
    for i in range(n):
        if i % BURST == 0:
            time.sleep(PAUSE)
        t0 = pc()
        call(arg)
        t1 = pc()
        out[i] = t1 - t0 - overhead
    return out


def load_floor(directory):
    path = next(Path(directory).glob("_gate_floor*.so"))
    spec = importlib.util.spec_from_file_location("_gate_floor", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod.floor


def line(label, samples):
    print(f"  {label:<42} p50 {percentile(samples, 50):>7} ns   p99 {percentile(samples, 99):>7} ns   "
          f"max {max(samples):>8} ns   n {len(samples)}")


def back_to_back(floor, n, overhead):
    action = np.linspace(-1.0, 1.0, 7)
    s = quodra_sdk.create_session("bench", ROBOT)
    try:
        ep = s.start_episode("back to back")
        ep.gate(action)
        for _ in range(BURST):  # warm-up
            ep.gate(action)
            floor(action)
        gate = timed(ep.gate, action, n, overhead)
        fl = timed(floor, action, n, overhead)
        dropped = ep.records_dropped
        assert ep.last_gate.kind == "pass"
    finally:
        s.shutdown()
    return gate, fl, dropped


def at_1khz(call, seconds, overhead):
    """Times `call()` once every millisecond for `seconds`."""
    pc = time.perf_counter_ns
    period = 1_000_000
    samples = []
    next_tick = pc()
    end = next_tick + int(seconds * 1e9)
    while next_tick < end:
        while pc() < next_tick:
            pass
        t0 = pc()
        call()
        t1 = pc()
        samples.append(t1 - t0 - overhead)
        next_tick += period
    return samples


def paced_floor(floor, seconds, overhead):
    """The floor call at the same 1 kHz pace: what the machine allows a
    paced native call from Python."""
    action = np.linspace(-1.0, 1.0, 7)
    return at_1khz(lambda: floor(action), seconds, overhead)


def paced(seconds, overhead):
    """Ticks at 1 kHz with the recording on, as a control loop would."""
    action = np.linspace(-1.0, 1.0, 7)
    obs = action.copy()
    with tempfile.TemporaryDirectory(prefix="quodra-bench-") as tmp:
        s = quodra_sdk.create_session("bench", ROBOT, recording_dir=tmp)
        try:
            ep = s.start_episode("paced")
            samples = at_1khz(lambda: ep.gate(action, obs, 0.04), seconds, overhead)
            dropped = ep.records_dropped
            ep.terminate("success")
        finally:
            s.shutdown()
    return samples, dropped


def substitute(n, overhead):
    """Substitutes need a claim and due intervention steps, pushed through the
    runtime's own intake by the test hooks of a loopback session. Under the
    chunk-boundary replan each pushed step queues behind the last, so a batch
    is pushed already due and then ticked out, one substitute per tick; only
    the ticks are timed."""
    robot = json.loads(ROBOT)
    robot["actionSpace"]["chunking"]["replan"] = "REPLAN_POLICY_CHUNK_BOUNDARY"
    s = quodra_sdk.init("bench", json.dumps(robot), _testing=True, send=lambda c: None, hold=lambda: None,
                        handoff_kind="immediate")
    try:
        ep = s.start_episode("substitute")
        mine = np.zeros(7)
        ep.gate(mine)
        s._testing_engage("bench", "teleop")
        deadline = time.monotonic() + 2
        while s.status()["gate_mode"] != "Intervention" and time.monotonic() < deadline:
            time.sleep(0.005)
        step = list(np.linspace(-0.5, 0.5, 7))
        batch = 500  # well inside the intake ring (1024 steps)
        out = []
        pc = time.perf_counter_ns
        gate = ep.gate
        while len(out) < n:
            time.sleep(PAUSE)
            try:
                for _ in range(batch):
                    s._testing_push_chunk(step, offset_ns=-50_000_000)
            except (AttributeError, RuntimeError) as e:
                return None, str(e)
            for _ in range(batch):
                t0 = pc()
                gate(mine)
                t1 = pc()
                if ep.last_gate.kind == "substitute":
                    out.append(t1 - t0 - overhead)
            if not out:
                return None, "no tick substituted"
        return out, f"records dropped: {ep.records_dropped}"
    finally:
        s.shutdown()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--floor-dir", required=True)
    ap.add_argument("--cpp-pass", type=float, default=None, help="C++ pass-through tick median, ns")
    ap.add_argument("--cpp-substitute", type=float, default=None, help="C++ substitute tick median, ns")
    ap.add_argument("-n", type=int, default=200_000)
    ap.add_argument("--paced-seconds", type=float, default=5.0)
    args = ap.parse_args()
    import math
    for name in ("cpp_pass", "cpp_substitute"):
        if getattr(args, name) is not None and math.isnan(getattr(args, name)):
            setattr(args, name, None)  # the C++ figure was not found

    floor = load_floor(args.floor_dir)
    gc.disable()  # no collection pauses inside a timed call
    overhead = timer_cost()
    print(f"== Episode.gate from Python (7 float64 values; clock-read cost {overhead} ns subtracted)")
    gate, fl, dropped = back_to_back(floor, args.n, overhead)
    line("floor (FASTCALL, buffer protocol)", fl)
    line("Episode.gate pass-through, back to back", gate)
    p50, p99, floor50 = percentile(gate, 50), percentile(gate, 99), percentile(fl, 50)
    if args.cpp_pass is not None:
        target = args.cpp_pass + 2 * floor50
        print(f"  C++ pass-through tick median {args.cpp_pass:.0f} ns; target p50 <= C++ + 2 x floor = "
              f"{target:.0f} ns: {'met' if p50 <= target else 'MISSED'} ({p50} ns)")
    print(f"  records dropped: {dropped}{' (figure void)' if dropped else ''}")

    paced_fl = paced_floor(floor, args.paced_seconds, overhead)
    line("floor at 1 kHz", paced_fl)
    samples, dropped = paced(args.paced_seconds, overhead)
    line("Episode.gate at 1 kHz, recording on", samples)
    p99 = percentile(samples, 99)
    print(f"  p99.9 {percentile(samples, 99.9)} ns (floor {percentile(paced_fl, 99.9)} ns); "
          f"p99 {p99 / max(1, percentile(paced_fl, 99)):.2f} x floor")
    verdict = "void (records dropped)" if dropped else ("met" if p99 <= 10_000 else "MISSED")
    print(f"  target p99 <= 10000 ns: {verdict} ({p99} ns); records dropped: {dropped}")

    sub, why = substitute(20_000, overhead)
    if sub is None:
        print(f"  substitute: not measured ({why})")
    else:
        line("Episode.gate substitute (fresh array)", sub)
        print(f"  {why}")
        if args.cpp_substitute is not None:
            target = args.cpp_substitute + 300
            p50 = percentile(sub, 50)
            print(f"  C++ substitute tick median {args.cpp_substitute:.0f} ns; target p50 <= C++ + 300 = "
                  f"{target:.0f} ns: {'met' if p50 <= target else 'MISSED'} ({p50} ns)")
    gc.enable()
    return 0


if __name__ == "__main__":
    sys.exit(main())
