"""Latency of Session.publish_frame and Session.report_proprio called from
Python, beside their yardsticks, all taken in one run:

  - one memcpy of a 640x480 RGB8 frame (921,600 bytes): numpy.copyto into a
    preallocated array, timed the same way;
  - publish_frame of that frame, on a session with the loopback media plane
    (its uplink admits and encodes in the core) and on one with no uplink
    (the frame is checked, copied, kept for the UI and released);
    target: at most 1.5x the memcpy;
  - report_proprio with 7 joint positions, as a list and as a float64 array;
    target: at most 2 us.

Each call is timed on its own with perf_counter_ns; the cost of the two
clock reads, measured the same way, is subtracted from every figure.
Targets are reported, never asserted.

usage: python bench/python/bench_local.py [--frames N] [--reports N]
"""

import argparse
import gc
import os
import sys
import time
from pathlib import Path

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

import quodra_sdk  # noqa: E402
from percentiles import percentile, timer_cost  # noqa: E402

ROBOT = (Path(__file__).resolve().parents[2] / "examples" / "robots" / "arm7_joint_position.json").read_text()
H, W = 480, 640


def timed(fn, n, warmup, overhead):
    """Per-call times (ns) of `fn()`, clock cost subtracted."""
    pc = time.perf_counter_ns
    for _ in range(warmup):
        fn()
    out = [0] * n
    gc.disable()
    try:
        for i in range(n):
            t0 = pc()
            fn()
            t1 = pc()
            out[i] = max(0, t1 - t0 - overhead)
    finally:
        gc.enable()
    return out


def row(name, samples, unit="us", target=None):
    scale = 1e3 if unit == "us" else 1e6
    p50 = percentile(samples, 50) / scale
    p99 = percentile(samples, 99) / scale
    line = f"  {name:<46} p50 {p50:9.3f} {unit}   p99 {p99:9.3f} {unit}"
    if target is not None:
        line += f"   {target}"
    print(line)
    return p50


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--reports", type=int, default=200_000)
    args = ap.parse_args()

    overhead = timer_cost()
    print(f"bench_local: Python {sys.version.split()[0]}, NumPy {np.__version__}, "
          f"clock read pair {overhead} ns (subtracted)")

    frame = (np.arange(H * W * 3, dtype=np.uint32) % 251).astype(np.uint8).reshape(H, W, 3)
    dst = np.empty_like(frame)
    print(f"frames: 640x480 RGB8, {frame.nbytes:,} bytes, {args.frames} calls each")
    memcpy = row("memcpy (numpy.copyto, preallocated)", timed(lambda: np.copyto(dst, frame), args.frames,
                                                                   200, overhead))

    verbs = dict(send=lambda c: None, hold=lambda: None)
    for label, kwargs in [("loopback media plane", dict(testing_loopback=True)), ("no uplink", {})]:
        s = quodra_sdk.create_session("bench", ROBOT, **verbs, **kwargs)
        try:
            samples = timed(lambda: s.publish_frame("wrist", frame), args.frames, 200, overhead)
            p50 = percentile(samples, 50) / 1e3
            row(f"publish_frame ({label})", samples,
                target=f"{p50 / memcpy:5.2f}x memcpy (target <= 1.5x)")
        finally:
            s.shutdown()

    print(f"report_proprio: 7 joint positions, {args.reports:,} calls each")
    s = quodra_sdk.create_session("bench", ROBOT, **verbs)
    try:
        positions = [0.1, -0.2, 0.3, -0.4, 0.5, -0.6, 0.7]
        array = np.array(positions)
        for label, value in [("list", positions), ("float64 array", array)]:
            samples = timed(lambda: s.report_proprio(joint_pos=value), args.reports, 10_000, overhead)
            p50 = percentile(samples, 50) / 1e3
            row(f"report_proprio ({label})", samples,
                target=f"{'meets' if p50 <= 2.0 else 'misses'} target <= 2 us")
    finally:
        s.shutdown()


if __name__ == "__main__":
    main()
