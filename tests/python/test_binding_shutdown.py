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
                            estop=lambda: None, home=lambda: None, resume=lambda: None,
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


# --- a callable that never returns -------------------------------------------------

# The script's session has a post-reset hook that never returns, entered by
# a terminate on a thread of its own; what ends the wait is the case's. The
# hook sends its signal itself once the shutdown has begun (the status says
# so), so the signal lands in the wait, not before it.
STUCK = """
    import logging, os, signal, sys, threading, time
    import quodra_sdk
    robot = open("examples/robots/arm7_joint_position.json").read()
    SIG = {sig}
    if SIG == signal.SIGTERM:
        def on_sigterm(signum, frame):
            raise SystemExit(0)
        signal.signal(signal.SIGTERM, on_sigterm)
    box = {{"signals": {signals}}}
    entered = threading.Event()
    def send_when(ready):
        while box["signals"] > 0:
            while not ready():
                time.sleep(0.01)
            box["signals"] -= 1
            time.sleep(0.05)
            os.kill(os.getpid(), SIG)
            if box["signals"] > 0:
                box["again"].wait()
                time.sleep(0.1)
    box["again"] = threading.Event()
    class Warned(logging.Handler):
        def emit(self, record):
            print("warned:", record.getMessage(), flush=True)
            if {after_warning}:
                os.kill(os.getpid(), SIG)
    logging.getLogger("quodra_sdk").addHandler(Warned())
    def stuck(task):
        entered.set()
        if not {after_warning}:
            send_when(lambda: s.status()["shutdown"])
        threading.Event().wait()
    s = quodra_sdk.create_session("p", robot, send=lambda c: None, hold=lambda: None, estop=lambda: None,
                                  home=lambda: None, resume=lambda: None, post_reset_kind="hook",
                                  post_reset_hook=stuck)
    ep = s.start_episode("t")
    ep.gate([0.0] * 7)
    threading.Thread(target=ep.terminate, args=("success",), daemon=True).start()
    assert entered.wait(10)
    if {explicit}:
        try:
            s.shutdown()
        except {caught} as e:
            print("explicit:", type(e).__name__, flush=True)
        import atexit
        atexit.register(box["again"].set)  # runs just before the exit's wait
    print("exiting", flush=True)
"""

# (case, signal, how many, explicit shutdown first, sent after the 5 s
# warning, what the output shows)
STUCK_EXITS = [
    ("ctrl-c at exit", "signal.SIGINT", 1, False, False, ["exiting", "KeyboardInterrupt"]),
    ("ctrl-c in shutdown, then at exit", "signal.SIGINT", 2, True, False,
     ["explicit: KeyboardInterrupt", "exiting", "KeyboardInterrupt"]),
    ("sigterm recipe at exit, after the warning", "signal.SIGTERM", 0, False, True,
     ["exiting", "warned: shutdown has waited 5 s for the post_reset_hook callable stuck to return", "SystemExit"]),
]


@pytest.mark.parametrize("sig,signals,explicit,after_warning,shown", [c[1:] for c in STUCK_EXITS],
                         ids=[c[0] for c in STUCK_EXITS])
def test_a_stuck_callable_never_holds_exit_for_ever(sig, signals, explicit, after_warning, shown):
    caught = "KeyboardInterrupt" if "SIGINT" in sig else "SystemExit"
    out = run_python(STUCK.format(sig=sig, signals=signals, explicit=explicit, after_warning=after_warning,
                                  caught=caught), timeout=60)
    text = out.stdout + out.stderr
    at = 0
    for line in shown:
        found = text.find(line, at)
        assert found >= 0, (line, text)
        at = found + len(line)
    assert "Segmentation" not in text and "Fatal Python error" not in text, text


# --- fork ----------------------------------------------------------------------------

FORKED = """
    import atexit, gc, json, os, sys, threading
    import quodra_sdk
    robot = open("examples/robots/arm7_joint_position.json").read()
    release, entered = threading.Event(), threading.Event()
    release.set()
    def slow_post(task):
        entered.set()
        release.wait(30)
        return True
    s = quodra_sdk.init("p", robot, _testing=True, send=lambda c: None, hold=lambda: None,
                        post_reset_kind="hook", post_reset_hook=slow_post, recording_dir={directory!r})
    first = s.start_episode("before the fork")
    for _ in range({ticks}):
        first.gate([0.0] * 7)

    CALLS = [
        ("status", lambda: s.status()),
        ("stamp", lambda: s.stamp()),
        ("start_episode", lambda: s.start_episode("in the child")),
        ("request_estop", lambda: s.request_estop()),
        ("report_proprio", lambda: s.report_proprio(joint_pos=[0.0] * 7)),
        ("gate", lambda: ep.gate([0.0] * 7)),
        ("terminate", lambda: ep.terminate("success")),
        ("done", lambda: ep.done),
    ]

    def in_child(ep, exit_hooks):
        seen = {{}}
        for name, call in CALLS:
            try:
                call()
                seen[name] = "returned"
            except RuntimeError as e:
                seen[name] = str(e)
        seen["shutdown"] = repr(s.shutdown())
        if exit_hooks:
            atexit._run_exitfuncs()  # what an exit runs: nothing of the parent is waited for
        return seen

    def fork(ep, exit_hooks):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, json.dumps(in_child(ep, exit_hooks)).encode())
            os.close(w)
            return True
        os.close(w)
        with os.fdopen(r) as f:
            seen = json.loads(f.read())
        _, status = os.waitpid(pid, 0)
        print(json.dumps({{"seen": seen, "status": status}}), flush=True)
        return False

    # A child that drops the session, then leaves as any program does (its
    # episodes go at the interpreter's end), forked while the episode is live.
    ep = first
    if fork(ep, exit_hooks=False):
        del s
        gc.collect()
        sys.exit(0)
    for _ in range({ticks}):
        first.gate([0.0] * 7)
    first.terminate("success")
    # Forked by a thread while the main one waits in a terminate on a call
    # thread (the post-reset hook holds it): the child has neither.
    ep = s.start_episode("while a call runs")
    ep.gate([0.0] * 7)
    release.clear()
    entered.clear()
    def forker():
        entered.wait(30)  # the terminate waits for the post-reset hook
        if fork(ep, exit_hooks=True):
            os._exit(0)  # the child of a thread has no main thread to return to
        release.set()
    t = threading.Thread(target=forker)
    t.start()
    ep.terminate("success")
    t.join(30)
    s.shutdown()
    print("parent", first.id, first.outcome, ep.outcome, flush=True)
"""


def test_a_session_in_a_forked_child_is_inert(tmp_path):
    directory = tmp_path / "rec"
    out = run_python(FORKED.format(directory=str(directory), ticks=TICKS), timeout=60)
    assert out.returncode == 0, out.stderr
    *children, parent = out.stdout.strip().splitlines()
    assert len(children) == 2, out.stdout
    for line in children:
        child = json.loads(line)
        assert child["status"] == 0  # exited normally: no crash, no hang
        seen = child["seen"]
        assert seen.pop("shutdown") == "None"
        for name, text in seen.items():
            assert re.fullmatch(r"this session belongs to the parent process \(pid \d+\): it cannot be used in a "
                                r"forked child", text), (name, text)
    # The parent goes on: its first episode recorded whole, ticks of both sides of the fork.
    _, first_id, first_outcome, second_outcome = parent.split()
    assert (first_outcome, second_outcome) == ("success", "success")
    counts, _ = read_mcap(directory / f"{first_id}.mcap")
    assert counts["/quodra/actions"] == 2 * TICKS
    lines = [json.loads(x) for x in (directory / "manifest.jsonl").read_text().splitlines()]
    assert [x["outcome"] for x in lines] == ["TERMINAL_OUTCOME_SUCCESS"] * 2


# --- after shutdown -------------------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda s: s.start_episode("after"),
    lambda s: s.agent("after", 10**9),
], ids=["start_episode", "agent"])
def test_openings_after_shutdown_with_a_live_episode_say_shutting_down(call):
    s = quodra_sdk.create_session("p", ARM7_TEXT, **VERBS)
    ep = s.start_episode("left open")
    ep.gate([0.0] * 7)
    s.shutdown()
    with pytest.raises(RuntimeError, match="^the session is shutting down$"):
        call(s)
    del s, ep
    assert wait_for_no_quodra_threads()


# --- the verb in progress -------------------------------------------------------------

STEPS = 10

SLOW_HOLD = """
    import atexit, threading, time
    at_exit = []
    atexit.register(lambda: [f() for f in at_exit])  # runs after the package's own exit hook
    import quodra_sdk
    robot = open("examples/robots/arm7_joint_position.json").read()
    steps, entered = [], threading.Event()
    def hold():
        entered.set()
        for i in range({steps}):
            time.sleep(0.02)
            steps.append(i)
    s = quodra_sdk.init("p", robot, _testing=True, send=lambda c: None, hold=hold)
    s.start_episode("t").gate([0.0] * 7)
    s._testing_engage("c1", "teleop")  # the hold-first handoff holds the robot
    assert entered.wait(10)
    {end}
    print(len(steps), flush=True)
"""

# (case, how the session ends while its hold runs)
VERB_ENDINGS = [
    ("shutdown", "s.shutdown()"),
    ("dropped", "del s"),
    ("interpreter exit", "at_exit.append(lambda: print(len(steps), flush=True))"),
]


@pytest.mark.parametrize("end", [c[1] for c in VERB_ENDINGS], ids=[c[0] for c in VERB_ENDINGS])
def test_the_verb_in_progress_finishes_before_the_session_ends(end):
    out = run_python(SLOW_HOLD.format(steps=STEPS, end=end), timeout=60)
    assert out.returncode == 0, out.stderr
    # Printed once the ending returned; at exit, also by a hook that runs
    # after the session's.
    assert out.stdout.split()[-1] == str(STEPS), out.stdout


# --- a manifest another process holds ------------------------------------------------

# Runs in a child while the test's process holds the manifest's lock: two
# episodes, each engaged, released and terminated; prints "held" once both
# closed (the child then waits for a line on stdin) and, at its end, a JSON
# report. "terminate during shutdown" instead terminates its live episode once
# another thread's shutdown has begun.
HELD_MANIFEST_CHILD = """
import json, os, sys, threading, time
import quodra_sdk
rec, mode = sys.argv[1:3]
robot = open("examples/robots/arm7_joint_position.json").read()
manifest = os.path.join(rec, "manifest.jsonl")
s = quodra_sdk.init("p", robot, _testing=True, send=lambda c: None, hold=lambda: None, handoff_kind="immediate",
                    recording_dir=rec)
report = {}
def lines():
    with open(manifest) as f:
        return [json.loads(x)["episodeId"] for x in f.read().splitlines()]
def until(pred):
    end = time.monotonic() + 10
    while not pred() and time.monotonic() < end:
        time.sleep(0.01)
    return pred()
if mode == "terminate during shutdown":
    ep = s.start_episode("t")
    ep.gate([0.0] * 7)
    ending = threading.Thread(target=s.shutdown)
    ending.start()
    until(lambda: s.status()["shutdown"])
    ep.terminate("success")
    report["at_terminate"] = [ep.outcome, ep.recording_error]
    ending.join()
    eps = [ep]
else:
    eps, report["at_terminate"] = [], []
    for k in range(2):
        ep = s.start_episode(f"t{k}")
        ep.gate([0.0] * 7)
        s._testing_engage("c1", "teleop")
        engaged = until(lambda: s.status()["gate_mode"] == "Intervention")
        s._testing_release("c1")
        released = until(lambda: s.status()["gate_mode"] == "Passthrough")
        ep.terminate("success")
        st = s.status()
        report["at_terminate"].append([engaged, released, st["episode_state"], ep.outcome,
                                       ep.recording_error, lines()])
        eps.append(ep)
    print("held", flush=True)
    if mode == "freed":
        sys.stdin.readline()
        until(lambda: len(lines()) == 2)
    s.shutdown()
report["errors"] = [ep.recording_error for ep in eps]
report["ids"] = [ep.id for ep in eps]
report["lines"] = lines()
with open(manifest) as f:
    report["full_lines"] = [json.loads(x) for x in f.read().splitlines()]
report["sidecars"] = [os.path.exists(os.path.join(rec, ep.id + ".sidecar.json")) for ep in eps]
print(json.dumps(report), flush=True)
"""

HELD_MODES = ["freed", "held past the end", "terminate during shutdown"]


@pytest.mark.parametrize("mode", HELD_MODES)
def test_a_manifest_another_process_holds(tmp_path, mode):
    """Nothing waits on the holder: the episodes go on, each terminate returns
    with its outcome and no error, and the lines go in, in order, once the
    holder lets go. A session that ends first gives the lines a last wait;
    then each episode's recording error names the manifest and its holder,
    by the time `terminate` returns even when a shutdown overtook it."""
    import fcntl
    import os
    import select
    import subprocess
    import sys

    from test_binding_support import REPO

    manifest = tmp_path / "manifest.jsonl"
    manifest.touch()
    with open(manifest, "r+") as held:
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        child = subprocess.Popen([sys.executable, "-c", HELD_MANIFEST_CHILD, str(tmp_path), mode], cwd=str(REPO),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if mode != "terminate during shutdown":
                assert select.select([child.stdout], [], [], 60)[0], "the episodes never closed"
                assert child.stdout.readline() == "held\n"
            if mode == "freed":
                fcntl.lockf(held, fcntl.LOCK_UN)
                child.stdin.write("\n")
                child.stdin.flush()
            out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert child.returncode == 0, err
    report = json.loads(out)
    ids = report["ids"]
    kept_out = (f"appending to {manifest}: another writer kept the manifest locked past the wait for it "
                f"(process {os.getpid()}): io: Resource temporarily unavailable (os error 11)")
    assert all(report["sidecars"])
    if mode == "terminate during shutdown":
        # Closed by the shutdown, without an outcome; settled when terminate returned.
        assert report["at_terminate"] == [None, kept_out]
        assert report["errors"] == [kept_out]
        assert report["lines"] == []
        return
    # While held: the claim came and went, the status followed, no line yet.
    assert report["at_terminate"] == [[True, True, "Terminal(Success)", "success", None, []]] * 2
    if mode == "freed":
        assert report["lines"] == ids
        assert report["errors"] == [None, None]
        for k, line in enumerate(report["full_lines"]):
            sidecar = json.loads((tmp_path / f"{ids[k]}.sidecar.json").read_text())
            assert list(line) == MANIFEST_KEYS
            assert line == dict(cellId=sidecar.get("cellId", ""), episodeId=ids[k],
                                outcome="TERMINAL_OUTCOME_SUCCESS", path=str(tmp_path / f"{ids[k]}.sidecar.json"),
                                robotId=sidecar.get("robotId", ""), tStartUnixNs=sidecar["tStartUnixNs"], task=f"t{k}")
    else:
        assert report["lines"] == []
        assert report["errors"] == [kept_out, kept_out]
