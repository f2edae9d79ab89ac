"""The README's code that shows a control loop, run as written, each in a
subprocess with small stand-ins for the robot (and `robot_json`, `policy`,
`session` where the code takes them from its context). While the loop runs a
claim takes the robot over: the loop must send the robot the takeover's step
(what `gate` returns, not its own action), and a loop commanding velocity
must command zero motion on a hold answer."""

import json
import re
import subprocess
import sys

import pytest

from conftest import REPO

README = REPO / "README.md"
# A bound, never a speed requirement: a loop that never ends fails instead.
RUN_TIMEOUT_S = 60

ARM_TAKEOVER = [0.125, -0.25, 0.375, -0.5, 0.625, -0.75, 0.875]
BASE_TAKEOVER = [0.5, 0.0, 0.0, 0.0, 0.0, -0.25]

# Runs before the README's code. The takeover is played from `policy()`,
# which every scripted loop calls once per tick, through the session's test
# hooks; the plane's guide plays its own through the test plane.
PRELUDE = r'''
import atexit, json, os, signal, sys, time
import numpy as np
import quodra_sdk

KIND, SCRIPTED, FINISH, REC = sys.argv[1], sys.argv[2] == "1", sys.argv[3], sys.argv[4]
GIVE_UP = time.monotonic() + 40  # a bound, well inside the test's own
ROBOTS = {
    "arm": {"actionSpace": {"jointPosition": {"joints": [{"name": f"j{i}"} for i in range(7)]}, "rateHz": 100},
            "grants": [{"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]}, {"verb": "VERB_HOLD"}]},
    "base": {"actionSpace": {"baseTwist": {"frameId": "base"}, "rateHz": 100,
                             "gripper": {"parallel": {"openValue": 0.08, "closedValue": 0.0}}},
             "grants": [{"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_BASE_TWIST"]}, {"verb": "VERB_HOLD"}]},
}
robot_json = json.dumps(ROBOTS[KIND])
TAKEOVER = json.loads(sys.argv[5])
WIDTH = len(TAKEOVER)
OWN = [0.0625] * WIDTH  # the loop's own action
OWN_GRIP = 0.04


class Robot:
    """Remembers what it was told, in order; its driver paces the loop."""

    def __init__(self):
        self.log = []  # ("cmd", values) / ("grip", value)
        self.holds = 0

    def send(self, chunk):
        pass

    def hold(self):
        self.holds += 1

    def move(self, values):
        self.log.append(("cmd", [float(v) for v in values]))

    drive = move

    def grip(self, value):
        self.log.append(("grip", float(value)))

    def joint_positions(self):
        time.sleep(0.002)
        return np.zeros(7)

    wheel_positions = joint_positions


arm = base = Robot()
state = {"session": None, "tick": 0, "stage": "own", "mark": 0, "done": False}

_create = quodra_sdk.create_session


def create_session(project, robot, **kwargs):
    if SCRIPTED:
        kwargs["testing_loopback"] = True
    if "recording_dir" in kwargs:
        kwargs["recording_dir"] = REC
    state["session"] = _create(project, robot, **kwargs)
    return state["session"]


quodra_sdk.create_session = create_session


def took_over():
    return ("cmd", TAKEOVER) in arm.log


def policy():
    """The loop's own action; it also plays the takeover, one stage a tick."""
    s, state["tick"] = state["session"], state["tick"] + 1
    if time.monotonic() > GIVE_UP:
        raise RuntimeError(f"the takeover did not play out (stage {state['stage']})")
    stage = state["stage"]
    if stage == "own" and state["tick"] >= 5:
        s._testing_engage("claim-1", "teleop")
        state["stage"] = "engaging"
    elif stage == "engaging" and s.status()["gate_mode"] == "Intervention":
        s._testing_push_chunk(TAKEOVER, gripper=0.02)
        state["stage"] = "pushed"
    elif stage == "pushed" and took_over():
        state["stage"], state["mark"] = "holding", state["tick"]
    elif stage == "holding" and state["tick"] >= state["mark"] + 10:
        s._testing_release("claim-1")
        state["stage"] = "releasing"
    elif stage == "releasing" and s.status()["gate_mode"] == "Passthrough":
        state["stage"], state["mark"] = "own again", state["tick"]
    elif stage == "own again" and state["tick"] >= state["mark"] + 10:
        state["stage"] = "done"
        state["done"] = True
        if FINISH == "sigterm":
            os.kill(os.getpid(), signal.SIGTERM)
        else:
            s._testing_mark_done("success")
    own = np.array(OWN)
    return (own, OWN_GRIP) if KIND == "base" else own


@atexit.register
def report():
    print("RESULT " + json.dumps({"log": arm.log, "holds": arm.holds, "done": state["done"] or not SCRIPTED}))
'''

# Code the README's block continues from, when it does not make a session.
SESSION = 'session = quodra_sdk.create_session("cell-3", robot_json, send=base.send, hold=base.hold)\n'

STOP = [0.0] * 6

# heading, index of the python block under it, robot, takeover played by the
# stand-ins (else by the test plane), how the run ends, manifest outcomes
CASES = [
    ("A session and its control loop", 0, "arm", True, "mark_done", ["TERMINAL_OUTCOME_SUCCESS"]),
    ("A session and its control loop", 1, "base", True, "mark_done", None),
    ("Stopping cleanly", 0, "arm", True, "sigterm", ["TERMINAL_OUTCOME_UNSPECIFIED"]),
    ("The test control plane", 0, "base", False, "", None),
]


def python_blocks():
    """{(heading, index): code} of every python block, under its nearest
    second-level heading."""
    blocks, heading, counts = {}, "", {}
    for m in re.finditer(r"^## (?P<h>[^\n]+)$|^```python\n(?P<code>.*?)^```$", README.read_text(), re.M | re.S):
        if m["h"] is not None:
            heading = m["h"].strip()
        else:
            n = counts.get(heading, 0)
            counts[heading] = n + 1
            blocks[(heading, n)] = m["code"]
    return blocks


def test_every_loop_the_readme_shows_is_run_here():
    loops = {k for k, code in python_blocks().items() if ".gate(" in code}
    assert loops == {(c[0], c[1]) for c in CASES}


@pytest.mark.parametrize("heading,index,kind,scripted,finish,outcomes", CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_a_readme_loop_sends_what_the_gate_returns(heading, index, kind, scripted, finish, outcomes, tmp_path):
    code = python_blocks()[(heading, index)]
    if "create_session(" not in code:
        code = SESSION + code
    script = tmp_path / "snippet.py"
    script.write_text(PRELUDE + code)
    takeover = ARM_TAKEOVER if kind == "arm" else BASE_TAKEOVER
    if not scripted:  # the plane guide's own chunk
        takeover = [0.2, 0.0, 0.0, 0.0, 0.0, 0.5]
    rec = tmp_path / "rec"
    run = subprocess.run([sys.executable, str(script), kind, "1" if scripted else "0", finish, str(rec),
                          json.dumps(takeover)], capture_output=True, text=True, timeout=RUN_TIMEOUT_S, cwd=REPO)
    assert run.returncode == 0, f"{run.stdout}\n{run.stderr}"
    [line] = [l for l in run.stdout.splitlines() if l.startswith("RESULT ")]
    result = json.loads(line[len("RESULT "):])
    assert result["done"], result
    log = result["log"]
    cmds = [v for k, v in log if k == "cmd"]
    # The takeover's step reached the robot, between the loop's own actions.
    assert takeover in cmds, log
    took = cmds.index(takeover)
    if scripted:
        own = [0.0625] * len(takeover)
        assert own in cmds[:took] and own in cmds[took:], log
    # One hold, at the handoff.
    assert result["holds"] == 1
    if kind == "base":
        # A velocity loop: zero motion on the hold answers after the step.
        assert STOP in cmds[took:], log
    if kind == "base" and scripted:
        # The gripper: the loop's own on a pass, the takeover's on its step.
        grips = [v for k, v in log if k == "grip"]
        assert 0.04 in grips and 0.02 in grips, log
    if outcomes is not None:
        manifest = [json.loads(l) for l in (rec / "manifest.jsonl").read_text().splitlines()]
        assert [m["outcome"] for m in manifest] == outcomes
        assert all((rec / f"{m['episodeId']}.mcap").is_file() for m in manifest)
