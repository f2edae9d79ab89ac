"""What the Python latency harnesses (bench_gate.py, bench_local.py) share:
the percentile of a sample list and the cost of the clock read pair that
brackets every timed call."""

import time


def percentile(samples, p):
    """The `p`-th percentile (0..100) of `samples`, nearest rank below."""
    s = sorted(samples)
    return s[min(len(s) - 1, int(p / 100.0 * len(s)))]


def timer_cost(n=200_000):
    """The median cost of two back-to-back perf_counter_ns reads, in ns."""
    pc = time.perf_counter_ns
    out = []
    for _ in range(n):
        t0 = pc()
        t1 = pc()
        out.append(t1 - t0)
    return percentile(out, 50)
