"""What publishing camera frames costs the caller and the control loop:

  - Session.publish_frame p50/p99 per frame size (640x480 to 4096x4096), on a
    session whose cameras have no uplink (checked, copied, kept for the UI);
  - the lateness of a 1 kHz control loop (a Python thread that sleeps to each
    tick's time and calls Episode.gate) while 4 other threads publish
    1920x1080 frames at 30 fps each: ticks more than 1 ms late, p99 and
    worst lateness; beside it the same threads making NumPy copies of the
    same frames instead (the yardsticks: copies that let go of the lock,
    into kept arrays and into new ones, which like publish_frame allocate
    each frame).

A frame's copy runs with the interpreter lock let go of, so the loop should
see no more lateness beside publish_frame than beside NumPy's copy.
Figures are reported, never asserted.

usage: python bench/python/bench_camera.py [--seconds S] [--calls N]
"""

import argparse
import gc
import json
import os
import sys
import tempfile
import threading
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

import quodra_sdk  # noqa: E402
from percentiles import percentile, timer_cost  # noqa: E402

SIZES = [(640, 480), (1280, 720), (1920, 1080), (4096, 4096)]
LOOP_HZ = 1000
CAMERAS = 4
CAMERA_FPS = 30


def robot(cameras):
    return json.dumps({
        "actionSpace": {"jointPosition": {"joints": [{"name": f"j{i}"} for i in range(7)]}, "rateHz": LOOP_HZ},
        "cameras": [{"name": n, "width": w, "height": h, "fps": CAMERA_FPS, "encoding": "CAMERA_ENCODING_RGB8"}
                    for n, w, h in cameras],
    })


def frame_of(w, h, seed=0):
    return ((np.arange(h * w * 3, dtype=np.uint32) + seed) % 251).astype(np.uint8).reshape(h, w, 3)


def publish_costs(calls, overhead):
    print(f"publish_frame, no uplink, {calls} calls per size")
    s = quodra_sdk.create_session("bench", robot([(f"c{w}", w, h) for w, h in SIZES]))
    try:
        for w, h in SIZES:
            frame = frame_of(w, h)
            n = max(20, calls if w * h <= 1920 * 1080 else calls // 10)
            pc = time.perf_counter_ns
            for _ in range(5):
                s.publish_frame(f"c{w}", frame)
            out = []
            gc.disable()
            try:
                for _ in range(n):
                    t0 = pc()
                    s.publish_frame(f"c{w}", frame)
                    out.append(max(0, pc() - t0 - overhead))
            finally:
                gc.enable()
            print(f"  {w}x{h:<5} {frame.nbytes / 1e6:7.1f} MB   p50 {percentile(out, 50) / 1e6:8.3f} ms   "
                  f"p99 {percentile(out, 99) / 1e6:8.3f} ms")
    finally:
        s.shutdown()


def loop_lateness(seconds, publish, w=1920, h=1080, cameras=CAMERAS, fps=CAMERA_FPS):
    """Lateness (ns) of every tick of a 1 kHz loop while `cameras` threads
    each hand a w x h frame to `publish(session, i, frame, sink)` at `fps`."""
    frames = [frame_of(w, h, i) for i in range(cameras)]
    s = quodra_sdk.create_session("bench", robot([(f"cam{i}", w, h) for i in range(cameras)]),
                                  send=lambda c: None, hold=lambda: None, recording_dir=tempfile.mkdtemp())
    stop = threading.Event()
    sinks = [np.empty_like(f) for f in frames]

    def camera(i):
        period = 1.0 / fps
        nxt = time.monotonic()
        while not stop.is_set():
            publish(s, i, frames[i], sinks[i])
            nxt += period
            delay = nxt - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    try:
        ep = s.start_episode("bench")
        obs = [0.0] * 7
        threads = [threading.Thread(target=camera, args=(i,)) for i in range(cameras)]
        for t in threads:
            t.start()
        late = []
        period_ns = 1_000_000_000 // LOOP_HZ
        start = time.monotonic_ns() + 50_000_000
        ticks = int(seconds * LOOP_HZ)
        for k in range(ticks):
            due = start + k * period_ns
            delay = due - time.monotonic_ns()
            if delay > 0:
                time.sleep(delay / 1e9)
            late.append(max(0, time.monotonic_ns() - due))
            ep.gate(obs)
        stop.set()
        for t in threads:
            t.join()
        ep.terminate("success")
    finally:
        stop.set()
        s.shutdown()
    return late


def report(label, late):
    over = sum(1 for v in late if v > 1_000_000)
    print(f"  {label:<38} ticks {len(late):6d}   >1 ms late {over:5d}   p50 {percentile(late, 50) / 1e3:7.1f} us   "
          f"p99 {percentile(late, 99) / 1e6:6.2f} ms   worst {max(late) / 1e6:6.2f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--calls", type=int, default=300)
    args = ap.parse_args()
    overhead = timer_cost()
    print(f"bench_camera: Python {sys.version.split()[0]}, NumPy {np.__version__}, module {quodra_sdk.__file__}")
    publish_costs(args.calls, overhead)
    print(f"1 kHz loop beside {CAMERAS} x 1920x1080 cameras at {CAMERA_FPS} fps, {args.seconds:.0f} s each")
    report("NumPy copies into kept arrays", loop_lateness(args.seconds, lambda s, i, f, sink: np.copyto(sink, f)))
    report("NumPy copies into new arrays", loop_lateness(args.seconds, lambda s, i, f, sink: f.copy()))
    report("publish_frame", loop_lateness(args.seconds, lambda s, i, f, sink: s.publish_frame(f"cam{i}", f)))
    print(f"1 kHz loop beside 1 x 4096x4096 camera at 5 fps, {args.seconds:.0f} s each")
    big = dict(w=4096, h=4096, cameras=1, fps=5)
    report("NumPy copies into new arrays", loop_lateness(args.seconds, lambda s, i, f, sink: f.copy(), **big))
    report("publish_frame", loop_lateness(args.seconds, lambda s, i, f, sink: s.publish_frame(f"cam{i}", f), **big))


if __name__ == "__main__":
    main()
