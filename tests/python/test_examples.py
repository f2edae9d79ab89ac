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


@pytest.fixture(scope="module")
def two_episodes(tmp_path_factory):
    """A recording of two episodes, the second's MCAP file removed while it
    ran (so its sidecar says RECORDING_MODE_SIDECAR_ONLY); and one of a
    session that recorded nothing."""
    import json

    import quodra_sdk

    robot = json.dumps({"actionSpace": {"jointPosition": {"joints": [{"name": "j0"}]}, "rateHz": 100}})
    rec, empty = tmp_path_factory.mktemp("rec"), tmp_path_factory.mktemp("empty")
    s = quodra_sdk.create_session("p", robot, recording_dir=str(rec))
    try:
        for task in ("whole", "moved"):
            ep = s.start_episode(task)
            for _ in range(3):
                ep.gate([0.0])
            if task == "moved":
                (rec / f"{ep.id}.mcap").unlink()
            ep.terminate("success")
    finally:
        s.shutdown()
    quodra_sdk.create_session("p", robot, recording_dir=str(empty)).shutdown()
    assert (empty / "manifest.jsonl").read_bytes() == b""
    lines = (rec / "manifest.jsonl").read_text().splitlines()
    return rec, empty, [json.loads(line)["episodeId"] for line in lines]


def _drop_whole(rec, ids):
    """Leaves the sidecar-only episode alone: no MCAP file in the recording."""
    for f in rec.glob(f"{ids[0]}.*"):
        f.unlink()
    lines = (rec / "manifest.jsonl").read_text().splitlines(keepends=True)
    (rec / "manifest.jsonl").write_text("".join(lines[1:]))


def _retask_moved(rec, ids):
    text = (rec / "manifest.jsonl").read_text()
    (rec / "manifest.jsonl").write_text(text.replace('"task":"moved"', '"task":"other"'))


def _unknown_key_in_lone_sidecar(rec, ids):
    _drop_whole(rec, ids)
    path = rec / f"{ids[1]}.sidecar.json"
    path.write_text(path.read_text().replace("{", '{"notAField":1,', 1))


def _whole_mcap_removed(rec, ids):
    (rec / f"{ids[0]}.mcap").unlink()


SIDECAR_ONLY_LINE = "sidecar only: the MCAP file was moved or removed"

# recording, change made to a copy, exit status, texts on stdout, texts on stderr
READ_BACK_CASES = [
    ("an empty manifest", "empty", None, 0, ["0 episodes"], []),
    ("a sidecar-only episode beside a whole one", "rec", None, 0,
     [SIDECAR_ONLY_LINE, "2 episode(s) read back without a problem"], []),
    ("a sidecar-only episode alone", "rec", _drop_whole, 0,
     [SIDECAR_ONLY_LINE, "task 'moved'", "1 episode(s) read back without a problem"], []),
    ("a sidecar-only episode the manifest contradicts", "rec", _retask_moved, 1,
     [SIDECAR_ONLY_LINE], ["task is 'other', the sidecar says 'moved'"]),
    ("a sidecar-only episode's sidecar with an unknown key", "rec", _unknown_key_in_lone_sidecar, 1,
     [SIDECAR_ONLY_LINE], ["notAField"]),
    ("a whole episode's MCAP file missing", "rec", _whole_mcap_removed, 1, [SIDECAR_ONLY_LINE],
     [".mcap: FileNotFoundError"]),
]


@pytest.mark.parametrize("case,which,change,status,out,err", READ_BACK_CASES, ids=[c[0] for c in READ_BACK_CASES])
def test_read_recording_reports_what_the_recording_holds(two_episodes, tmp_path, case, which, change, status, out,
                                                         err):
    import shutil

    rec, empty, ids = two_episodes
    copy = tmp_path / "rec"
    shutil.copytree(rec if which == "rec" else empty, copy)
    if change is not None:
        change(copy, ids)
    run = subprocess.run([sys.executable, str(EXAMPLES / "read_recording.py"), str(copy)],
                         capture_output=True, text=True, timeout=RUN_TIMEOUT_S, cwd=tmp_path)
    assert run.returncode == status, f"{run.stdout}\n{run.stderr}"
    for text in out:
        assert text in run.stdout, run.stdout
    # Only the episode whose MCAP file is gone is said to be so.
    assert run.stdout.count(SIDECAR_ONLY_LINE) == out.count(SIDECAR_ONLY_LINE), run.stdout
    for text in err:
        assert text in run.stderr, run.stderr
    if status == 0:
        assert "PROBLEM" not in run.stderr, run.stderr


def _pypi_reachable():
    import socket

    try:
        socket.create_connection(("pypi.org", 443), timeout=5).close()
        return True
    except OSError:
        return False


def test_quickstart_from_the_wheel_in_an_empty_venv(tmp_path):
    """What `pip install` gives a new user: the wheel (made from the build
    tree tools/run_pytest.sh keeps, not built again) in a venv holding
    nothing else, its declared dependencies resolved by pip."""
    build = REPO / "build-py"
    if not (build / "CMakeCache.txt").is_file():
        pytest.skip("no build-py tree; tools/run_pytest.sh makes it")
    pip = [sys.executable, "-m", "pip", "--disable-pip-version-check"]
    wheel = subprocess.run(pip + ["wheel", "-q", "--no-build-isolation", "--no-deps", "-C", f"build-dir={build}",
                                  "-C", "cmake.build-type=RelWithDebInfo", "-w", str(tmp_path / "dist"), str(REPO)],
                           capture_output=True, text=True, timeout=RUN_TIMEOUT_S, cwd=REPO)
    assert wheel.returncode == 0, wheel.stderr
    [wheel_file] = (tmp_path / "dist").glob("quodra_sdk-*.whl")

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=RUN_TIMEOUT_S)
    python = venv / "bin" / "python"
    install = subprocess.run(pip + ["--python", str(python), "install", "-q", str(wheel_file)],
                             capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    if install.returncode != 0 and not _pypi_reachable():
        pytest.skip("PyPI is unreachable, so the wheel's dependencies cannot be resolved")
    assert install.returncode == 0, install.stderr

    # Run from elsewhere, so nothing of the checkout is importable.
    run = subprocess.run([str(python), str(EXAMPLES / "quickstart.py"), str(tmp_path / "rec")],
                         capture_output=True, text=True, timeout=RUN_TIMEOUT_S, cwd=tmp_path)
    assert run.returncode == 0, f"{run.stdout}\n{run.stderr}"
    assert re.search(r"200/200 ticks passed, outcome success", run.stdout), run.stdout


def test_examples_pass_strict_type_checking():
    """The stubs say what the module accepts: the examples, written as a
    user writes them, pass `mypy --strict` against the installed package."""
    pytest.importorskip("mypy", reason="mypy is not installed (tools/requirements-dev.txt lists it)")
    # Kept with the build trees, so that a later run checks only what changed.
    cache = REPO / "build-py" / "mypy-cache"
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), "examples/"],
                         capture_output=True, text=True, timeout=RUN_TIMEOUT_S, cwd=REPO)
    assert run.returncode == 0, run.stdout + run.stderr
