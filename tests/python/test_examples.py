"""The runnable examples, run as a user runs them: a subprocess of the
installed package, its exit status and its printed summary; the recording it
leaves is read again here with the PyPI readers."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
# A bound, never a speed requirement: a run that hangs fails instead.
RUN_TIMEOUT_S = 180


def _load(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


read_recording = _load("read_recording")


def run_example(script, out_dir):
    run = subprocess.run([sys.executable, str(EXAMPLES / script), str(out_dir)],
                         capture_output=True, text=True, timeout=RUN_TIMEOUT_S, cwd=REPO)
    assert run.returncode == 0, f"{script} failed:\n{run.stdout}\n{run.stderr}"
    return run.stdout


SUMMARY_LINE = re.compile(r"^\s+\d+\. (?P<task>.+): (?P<outcome>\w+), (?P<ticks>\d+) ticks, "
                          r"(?P<substituted>\d+) substituted, (?P<held>\d+) held; acted: (?P<acted>.+); "
                          r"chunk sources: (?P<sources>.+)$")


def summary_lines(stdout):
    return [m.groupdict() for m in map(SUMMARY_LINE.match, stdout.splitlines()) if m]


# script, the episodes' printed (outcome, who acted, chunk sources) in order
CASES = [
    ("simulated_takeover.py", [
        ("success", "policy > agent > policy", "agent"),
    ]),
    ("simulated_arm.py", [
        ("success", "policy", "-"),
        ("success", "policy > agent > policy", "agent"),
        ("success", "policy > custom:local-ui-jog > policy", "local-ui-jog"),
    ]),
]


@pytest.mark.parametrize("script,episodes", CASES, ids=[c[0] for c in CASES])
def test_example_runs_and_its_recording_reads_back(script, episodes, tmp_path):
    stdout = run_example(script, tmp_path)
    lines = summary_lines(stdout)
    assert [(l["outcome"], l["acted"], l["sources"]) for l in lines] == episodes, stdout
    for line, (_, acted, _) in zip(lines, episodes):
        assert int(line["ticks"]) > 0
        assert (int(line["substituted"]) > 0) == (acted != "policy"), line

    # The files themselves, again: what the script printed is what is there.
    found, problems = read_recording.check(tmp_path)
    assert problems == []
    again = read_recording.summarize(found)
    assert [(s["outcome"], s["substituted"]) for s in again] == [
        (l["outcome"], int(l["substituted"])) for l in lines]
