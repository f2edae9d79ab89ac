"""The wheel as a user gets it: its size, the size of the module inside it,
and the time of `import quodra_sdk` from the unpacked wheel, each import in
a fresh interpreter (the median and the spread of the runs). Prints
figures; asserts nothing.

usage: python bench/python/bench_wheel.py WHEEL [--runs N]
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# Times the import alone, not the interpreter's start.
PROBE = "import time; t = time.perf_counter(); import quodra_sdk; print(time.perf_counter() - t)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wheel", type=Path)
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(args.wheel) as wheel:
        wheel.extractall(tmp)
        module = next(Path(tmp).glob("quodra_sdk/_core*.so"))
        # The first run warms the page cache and writes the bytecode.
        times = []
        for i in range(args.runs + 1):
            out = subprocess.run([sys.executable, "-I", "-c", f"import sys; sys.path.insert(0, {tmp!r}); {PROBE}"],
                                 capture_output=True, text=True, check=True, cwd=tmp)
            if i:
                times.append(float(out.stdout) * 1e3)
        print(f"wheel {args.wheel.name}: {args.wheel.stat().st_size / 1e6:.2f} MB "
              f"(module {module.stat().st_size / 1e6:.2f} MB unpacked)")
        print(f"import quodra_sdk: median {statistics.median(times):.1f} ms, "
              f"min {min(times):.1f} ms, max {max(times):.1f} ms over {len(times)} fresh interpreters")


if __name__ == "__main__":
    main()
