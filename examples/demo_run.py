"""What the simulated demos (simulated_arm.py, simulated_takeover.py) share:
their failure, the read-back of their recording, their verdict and how they
run as scripts. Not a demo itself."""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path
from typing import Any, Callable

import read_recording


class DemoError(RuntimeError):
    pass


def read_back(out_dir: Path, problems: list[str]) -> list[dict[str, Any]]:
    """The episode summaries of the recording in `out_dir`, printed; what the
    reader finds wrong is added to `problems`."""
    episodes, found = read_recording.check(out_dir)
    problems += list(found)
    summary = read_recording.summarize(episodes)
    print("\n".join(read_recording.format_summary(summary)))
    return summary


def verdict(problems: list[str], done: str) -> int:
    """Prints every problem, or `done` when there is none; the exit status."""
    for p in problems:
        print(f"PROBLEM {p}", file=sys.stderr)
    if problems:
        return 1
    print(done)
    return 0


def run(main: Callable[[Path], int], prefix: str) -> None:
    """Exits with the status of `main(directory)`: the directory given as the
    first argument, else a temporary one (prefix `prefix`) removed after."""
    try:
        if len(sys.argv) > 1:
            sys.exit(main(Path(sys.argv[1])))
        with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
            sys.exit(main(Path(tmp)))
    except DemoError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)
