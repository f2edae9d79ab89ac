"""An episode still live when the Python program lets its session go: however
the session ends (shutdown, the last reference dropped, the interpreter
exiting), the episode's recording is complete: the MCAP file with its ticks,
the sidecar without an outcome, and its manifest line. Everything is read back
with the PyPI mcap reader and protobuf's json_format."""

import json
import re
from pathlib import Path

import pytest

import quodra_sdk

from test_binding_support import (
    ARM7_TEXT,
    os_name,
    quodra_threads,
    run_python,
    wait_for_no_quodra_threads,
    wait_until,
)

VERBS = dict(send=lambda c: None, hold=lambda: None)
TICKS = 5
MANIFEST_KEYS = ["cellId", "episodeId", "outcome", "path", "robotId", "tStartUnixNs", "task"]


def run_live(directory, drop):
    s = quodra_sdk.init("p", ARM7_TEXT, _testing=True, recording_dir=str(directory), **VERBS)
    ep = s.start_episode("left live", task_metadata={"k": "v"})
    for _ in range(TICKS):
        ep.gate([0.0] * 7)
    if drop:
        # The episode keeps the core alive, not its threads: the drop ends it.
        del s
    else:
        s.shutdown()
    assert ep.done is True
    return ep.id


def run_exiting(directory):
    out = run_python(f"""
        import quodra_sdk
        robot = open("examples/robots/arm7_joint_position.json").read()
        s = quodra_sdk.init("p", robot, _testing=True, send=lambda c: None, hold=lambda: None,
                            recording_dir={str(directory)!r})
        ep = s.start_episode("left live", task_metadata={{"k": "v"}})
        for _ in range({TICKS}):
            ep.gate([0.0] * 7)
        print(ep.id)
    """, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    return out.stdout.strip()


ENDINGS = [
    ("shutdown", lambda d: run_live(d, drop=False)),
    ("dropped", lambda d: run_live(d, drop=True)),
    ("interpreter exit", run_exiting),
]


def read_mcap(path):
    """(topic -> message count, metadata names) of a complete file: the reader
    goes through the summary, which a file cut short does not have."""
    from mcap.reader import make_reader

    with open(path, "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        assert summary is not None and summary.statistics is not None
        counts = {c.topic: summary.statistics.channel_message_counts.get(i, 0) for i, c in summary.channels.items()}
        metadata = [m.name for m in reader.iter_metadata()]
    return counts, metadata


@pytest.mark.parametrize("end", [c[1] for c in ENDINGS], ids=[c[0] for c in ENDINGS])
def test_a_live_episode_is_recorded_whole(tmp_path, message_class, end):
    from google.protobuf import json_format

    directory = tmp_path / "rec"
    episode_id = end(directory)
    assert re.fullmatch(r"ep-[0-9a-f]{32}", episode_id)
    assert wait_for_no_quodra_threads()

    # No temporary file is left behind.
    assert sorted(p.name for p in directory.iterdir()) == sorted(
        [f"{episode_id}.mcap", f"{episode_id}.sidecar.json", "manifest.jsonl"])

    counts, metadata = read_mcap(directory / f"{episode_id}.mcap")
    assert metadata == ["quodra/clock_anchor"]
    assert counts["/quodra/actions"] == TICKS
    assert counts["/quodra/events"] >= 1

    sidecar_path = directory / f"{episode_id}.sidecar.json"
    text = sidecar_path.read_text()
    assert text.endswith("\n")
    sidecar = json_format.Parse(text, message_class("quodra.v0.Sidecar")())
    assert (sidecar.episode_id, sidecar.project, sidecar.task) == (episode_id, "p", "left live")
    assert dict(sidecar.task_metadata) == {"k": "v"}
    assert sidecar.outcome == 0  # TERMINAL_OUTCOME_UNSPECIFIED: nobody ended it
    assert sidecar.t_end_unix_ns >= sidecar.t_start_unix_ns > 0

    [line] = (directory / "manifest.jsonl").read_text().splitlines()
    entry = json.loads(line)
    assert list(entry) == MANIFEST_KEYS
    assert (entry["episodeId"], entry["outcome"], entry["task"]) == (
        episode_id, "TERMINAL_OUTCOME_UNSPECIFIED", "left live")
    assert Path(entry["path"]).resolve() == sidecar_path.resolve()
    assert entry["tStartUnixNs"] == str(sidecar.t_start_unix_ns)
    assert (entry["robotId"], entry["cellId"]) == (sidecar.robot_id, sidecar.cell_id)


@pytest.mark.parametrize("ticker", ["same thread", "another thread"])
def test_terminate_returns_with_the_recording_complete(tmp_path, ticker):
    """Every tick gated before `terminate` is in the episode's file when
    `terminate` returns, also when the next episode opens at once (its
    opening used to discard the last ticks still queued for the recorder)."""
    import threading

    directory = tmp_path / "rec"
    s = quodra_sdk.init("p", ARM7_TEXT, recording_dir=str(directory), **VERBS)
    try:
        for k in range(4):
            ep = s.start_episode(f"episode {k}")
            ticks = 20 + k
            if ticker == "same thread":
                for i in range(ticks):
                    ep.gate([0.001 * i] * 7)
            else:
                t = threading.Thread(target=lambda: [ep.gate([0.001 * i] * 7) for i in range(ticks)])
                t.start()
                t.join(30)
                assert not t.is_alive()
            ep.terminate("success")
            # Read before anything else happens: no shutdown, no wait.
            counts, _ = read_mcap(directory / f"{ep.id}.mcap")
            assert counts["/quodra/actions"] == ticks
            lines = (directory / "manifest.jsonl").read_text().splitlines()
            assert json.loads(lines[-1])["episodeId"] == ep.id
            assert json.loads(lines[-1])["outcome"] == "TERMINAL_OUTCOME_SUCCESS"
    finally:
        s.shutdown()


def test_concurrent_shutdowns_each_return_once_the_threads_ended():
    """Three threads call shutdown at once while a slow post-reset hook runs:
    each returns only once the session's threads (the reset-hook thread among
    them) have ended. The verb thread ends with its round and goes with the
    last reference."""
    import threading
    import time

    entered = threading.Event()

    def slow_post(task):
        entered.set()
        time.sleep(0.3)
        return True

    # The listing below is of the whole process: no thread of an earlier
    # test, nor the opening's call thread (it wakes its caller before it
    # ends), may still be on its way out.
    assert wait_for_no_quodra_threads()
    s = quodra_sdk.create_session("p", ARM7_TEXT, post_reset_kind="hook", post_reset_hook=slow_post, **VERBS)
    ep = s.start_episode("t")
    assert wait_until(lambda: os_name("quodra-py-open") not in quodra_threads())
    ep.gate([0.0] * 7)
    terminating = threading.Thread(target=ep.terminate, args=("success",))
    terminating.start()
    assert entered.wait(10)
    left = []

    def call():
        s.shutdown()
        left.append([n for n in quodra_threads() if n not in ("quodra-verbs", "quodra-reaper")])

    callers = [threading.Thread(target=call) for _ in range(3)]
    for t in callers:
        t.start()
    for t in callers + [terminating]:
        t.join(30)
        assert not t.is_alive()
    assert left == [[], [], []]
    del s, ep
    assert wait_for_no_quodra_threads()
