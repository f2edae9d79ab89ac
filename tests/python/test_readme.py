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
if len(sys.argv) > 6:  # the README's own description
    ROBOTS[KIND] = json.loads(sys.argv[6])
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
        return np.zeros(6 if KIND == "mm" else 7)

    wheel_positions = joint_positions

    # A composite robot's parts, each the same log.
    base = arm = gripper = property(lambda self: self)


arm = base = robot = Robot()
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
    # A composite's parts reach the robot one by one: the base's row first.
    return ("cmd", TAKEOVER[:6] if KIND == "mm" else TAKEOVER) in arm.log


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
    if KIND == "mm":
        return own[:6], own[6:], OWN_GRIP
    return (own, OWN_GRIP) if KIND == "base" else own


@atexit.register
def report():
    print("RESULT " + json.dumps({"log": arm.log, "holds": arm.holds, "done": state["done"] or not SCRIPTED}))
'''

# Code the README's block continues from, when it does not make a session.
SESSION = 'session = quodra_sdk.create_session("cell-3", robot_json, send=base.send, hold=base.hold)\n'

STOP = [0.0] * 6
# A composite's takeover, the base's row then the arm's; each part's row
# reaches the robot on its own.
MM_PARTS = (6, 6)
MM_TAKEOVER = BASE_TAKEOVER + ARM_TAKEOVER[:6]

# heading, index of the python block under it, robot, takeover played by the
# stand-ins (else by the test plane), how the run ends, manifest outcomes
CASES = [
    ("A session and its control loop", 0, "arm", True, "mark_done", ["TERMINAL_OUTCOME_SUCCESS"]),
    ("A session and its control loop", 1, "base", True, "mark_done", None),
    ("Stopping cleanly", 0, "arm", True, "sigterm", ["TERMINAL_OUTCOME_UNSPECIFIED"]),
    ("The test control plane", 0, "base", False, "", None),
    ("A composite robot", 0, "mm", True, "mark_done", None),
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


def json_blocks(heading):
    """The JSON blocks under a second-level heading, parsed, in order."""
    section = README.read_text().split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return [json.loads(m) for m in re.findall(r"^```json\n(.*?)^```$", section, re.M | re.S)]


def split_parts(values, widths):
    out, at = [], 0
    for w in widths:
        out.append(values[at:at + w])
        at += w
    return out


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
    takeover = {"arm": ARM_TAKEOVER, "base": BASE_TAKEOVER, "mm": MM_TAKEOVER}[kind]
    if not scripted:  # the plane guide's own chunk
        takeover = [0.2, 0.0, 0.0, 0.0, 0.0, 0.5]
    rec = tmp_path / "rec"
    args = [sys.executable, str(script), kind, "1" if scripted else "0", finish, str(rec), json.dumps(takeover)]
    if kind == "mm":
        args.append(json.dumps(json_blocks(heading)[0]))
    run = subprocess.run(args, capture_output=True, text=True, timeout=RUN_TIMEOUT_S, cwd=REPO)
    assert run.returncode == 0, f"{run.stdout}\n{run.stderr}"
    [line] = [l for l in run.stdout.splitlines() if l.startswith("RESULT ")]
    result = json.loads(line[len("RESULT "):])
    assert result["done"], result
    log = result["log"]
    cmds = [v for k, v in log if k == "cmd"]
    # The takeover's step reached the robot (each part's row, on a composite),
    # between the loop's own actions.
    widths = MM_PARTS if kind == "mm" else (len(takeover),)
    part_rows = split_parts(takeover, widths)
    assert all(p in cmds for p in part_rows), log
    took = cmds.index(part_rows[0])
    if scripted:
        for own in split_parts([0.0625] * len(takeover), widths):
            assert own in cmds[:took] and own in cmds[took:], log
    # One hold, at the handoff.
    assert result["holds"] == 1
    if kind in ("base", "mm"):
        # A velocity loop: zero motion on the hold answers after the step.
        assert STOP in cmds[took:], log
    if kind in ("base", "mm") and scripted:
        # The gripper: the loop's own on a pass, the takeover's on its step.
        grips = [v for k, v in log if k == "grip"]
        assert 0.04 in grips and 0.02 in grips, log
    if outcomes is not None:
        manifest = [json.loads(l) for l in (rec / "manifest.jsonl").read_text().splitlines()]
        assert [m["outcome"] for m in manifest] == outcomes
        assert all((rec / f"{m['episodeId']}.mcap").is_file() for m in manifest)


def test_the_roundtrip_the_readme_shows_prints_what_it_says(tmp_path):
    code = python_blocks()[("Robot descriptions", 0)]
    said = [line[2:] for line in code.splitlines() if line.startswith("# ")]
    script = tmp_path / "snippet.py"
    script.write_text(code)
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == said


# --- a composite robot's steps from a control plane -------------------------------

CLAIM = {"claim_id": "claim-1", "source_name": "console", "actor": {"kind": "ACTOR_KIND_TELEOPERATOR", "id": "op-1"}}


def _steps():
    """The README's composite step; the same without its base; its arm's
    part alone, addressed by name."""
    [step] = json_blocks("A composite robot")[1:]
    no_base = json.loads(json.dumps(step))
    no_base["composite"]["parts"] = [p for p in no_base["composite"]["parts"] if p["name"] != "base"]
    [arm] = [p["action"] for p in step["composite"]["parts"] if p["name"] == "arm"]
    return {"whole": step, "no base": no_base, "arm": dict(arm, part="arm")}


def _rows(step):
    """What `gate` gives back for a step: one list per part it commands."""
    if "part" in step:
        return {step["part"]: step["joint_position"]["values"]}
    rows = {}
    for p in step["composite"]["parts"]:
        a = p["action"]
        if "base_twist" in a:
            lin, ang = a["base_twist"].get("linear", {}), a["base_twist"].get("angular", {})
            rows[p["name"]] = [lin.get(k, 0.0) for k in "xyz"] + [ang.get(k, 0.0) for k in "xyz"]
        else:
            rows[p["name"]] = a["joint_position"]["values"]
    return rows


# features the plane accepts, the grant's sendInterfaces (None: as in the README), the step,
# what comes of it (the rows the gate gives back, or the text of the refusal)
STEP_CASES = [
    ("every part", [], None, "whole", None),
    ("a part left out", [], None, "no base", 'chunk refused: part "base" missing from composite action'),
    ("one part, the feature not accepted", [], None, "arm",
     "chunk refused: invalid Action.target: target arm does not match the declared action space"),
    ("one part, the feature accepted", ["quodra.v0.parts"], None, "arm", None),
    ("one part, only the composite granted", ["quodra.v0.parts"], ["SPACE_KIND_COMPOSITE"], "arm",
     "chunk refused: no send granted for the JointPosition command space"),
    ("every part, one part's kind granted", [], ["SPACE_KIND_JOINT_POSITION"], "whole",
     "chunk refused: no send granted for the Composite command space"),
]


@pytest.fixture(scope="module")
def plane(tmp_path_factory):
    sys.path.insert(0, str(REPO / "tools" / "testplane"))
    from driver import TestPlane

    with TestPlane.start(listen=f"unix:{tmp_path_factory.mktemp('plane')}/plane.sock") as p:
        yield p


def _wait_for(pred, what, timeout_s=30.0):
    import time

    end = time.monotonic() + timeout_s
    while not pred():
        if time.monotonic() > end:
            raise TimeoutError(f"waited too long for {what}")
        time.sleep(0.01)


def _play(plane, tmp_path, robot, step, features, width):
    """Plays one step from the plane into a session whose loop ticks zeros of
    `width`: (what the gate gave back for it, as lists (by part on a
    composite), with the gripper, or None; the refusals the plane heard; the
    refusals the episode's sidecar kept)."""
    import threading
    import time

    import numpy as np
    import quodra_sdk

    plane.command("reset")
    plane.command("scenario", features=["quodra.v0.plane.acks"] + features)
    session = quodra_sdk.create_session("lab", json.dumps(robot), send=lambda c: None, hold=lambda: None,
                                        transport_url=plane.url, recording_dir=str(tmp_path))
    taken = []
    try:
        _wait_for(lambda: session.status()["plane_registered"], "the registration")
        plane.command("wait_live", stream="gate", count=1, timeout_s=30)
        ep = session.start_episode("t")
        ticks = []

        def loop():
            while not ep.done:
                cmd = ep.gate(np.zeros(width))
                ticks.append(1)
                if ep.last_gate.kind == "substitute":
                    rows = {k: v.tolist() for k, v in cmd.items()} if isinstance(cmd, dict) else cmd.tolist()
                    taken.append((rows, ep.last_gate.gripper))
                time.sleep(0.01)

        thread = threading.Thread(target=loop, daemon=True)
        thread.start()
        _wait_for(lambda: ticks, "the first tick")
        plane.command("push", stream="gate", messages=[
            {"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "directive_id": "grant-1", "claim": CLAIM}},
            {"intervention_chunk": {"seq": "1", "source_id": "console", "actions": [step]}}])

        def faults():
            messages = plane.command("received", stream="gate")["messages"]
            return [m["event"]["fault"]["detail"] for m in messages if "fault" in m.get("event", {})]

        _wait_for(lambda: taken or faults(), "the step or its refusal")
        heard = faults()
        if heard:
            assert session.status()["active_claim_id"] == "claim-1"  # the claim stays
        ep.terminate("success")
        thread.join(timeout=RUN_TIMEOUT_S)
    finally:
        session.shutdown()
    # The episode's own record keeps the refusal too.
    [sidecar] = tmp_path.glob("*.sidecar.json")
    events = json.loads(sidecar.read_text())["events"]
    kept = [e["fault"]["detail"] for e in events if "fault" in e]
    return (taken[0] if taken else None), heard, kept


@pytest.mark.parametrize("case,features,interfaces,which,refusal", STEP_CASES, ids=[c[0] for c in STEP_CASES])
def test_a_composite_step_from_a_plane_is_taken_or_refused_as_the_readme_says(plane, tmp_path, case, features,
                                                                                interfaces, which, refusal):
    robot = json_blocks("A composite robot")[0]
    if interfaces is not None:
        robot["grants"][0]["sendInterfaces"] = interfaces
    step = _steps()[which]
    taken, heard, kept = _play(plane, tmp_path, robot, step, features, 12)
    if refusal is None:
        assert taken[0] == _rows(step) and heard == []
    else:
        assert heard == [refusal] and taken is None
        assert f"`{refusal}`" in README.read_text()
    assert kept == ([] if refusal is None else [refusal])


EE_DELTA_ARM = {"actionSpace": {"eeDelta": {"frameId": "tool", "rotationEncoding": "ROTATION_ENCODING_ROTVEC",
                                            "deltaFrame": "DELTA_FRAME_BASE"}, "rateHz": 100,
                                "gripper": {"parallel": {"openValue": 0.08, "closedValue": 0.0}}},
                "grants": [{"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_EE_POSE_DELTA"]}, {"verb": "VERB_HOLD"}]}


def _camel(value):
    """The same JSON with protobuf's camelCase field names, as a recording
    printed with MessageToJson has them."""
    if isinstance(value, dict):
        return {re.sub(r"_([a-z])", lambda m: m[1].upper(), k): _camel(v) for k, v in value.items()}
    return value


def _without_angular(step):
    step = json.loads(json.dumps(step))
    del step["ee_delta"]["angular"]
    return step


# the step as the README shows it changed so, and the text of its refusal (None: taken)
EE_DELTA_CASES = [
    ("as shown", lambda step: step, None),
    ("in camelCase, as a recording prints it", _camel, None),
    ("without its angular part", _without_angular, "chunk refused: missing required field: Twist.angular"),
]


@pytest.mark.parametrize("change,refusal", [c[1:] for c in EE_DELTA_CASES], ids=[c[0] for c in EE_DELTA_CASES])
def test_an_ee_delta_step_from_a_plane_is_taken_as_the_readme_shows(plane, tmp_path, change, refusal):
    [step] = json_blocks("Action layout")
    taken, heard, kept = _play(plane, tmp_path, EE_DELTA_ARM, change(step), [], 6)
    if refusal is None:
        lin, ang = step["ee_delta"]["linear"], step["ee_delta"]["angular"]
        row = [lin.get(k, 0.0) for k in "xyz"] + [ang.get(k, 0.0) for k in "xyz"]
        assert taken == (row, step["gripper"]["position"]) and heard == [] and kept == []
    else:
        assert heard == [refusal] and kept == [refusal] and taken is None
        assert f"`{refusal}`" in README.read_text()


def test_every_status_key_the_readme_explains_is_there():
    import quodra_sdk

    section = README.read_text().split("\n## What `status()` says\n", 1)[1].split("\n## ", 1)[0]
    keys = re.findall(r"^\| `(\w+)` \|", section, re.M)
    assert "plane_connected" in keys
    session = quodra_sdk.create_session("p", '{"actionSpace": {"jointPosition": {}, "rateHz": 100}}')
    try:
        assert set(keys) <= set(session.status())
    finally:
        session.shutdown()


# --- claims in words --------------------------------------------------------------

def _prose():
    """The README's text with its line breaks and runs of blanks as one space."""
    return re.sub(r"\s+", " ", README.read_text())


def _quoted(start):
    """The README's code span (single or double backticks) that begins with `start`."""
    m = re.search(r"(``?)(" + re.escape(start) + r".*?)\1(?!`)", _prose())
    assert m, start
    return m.group(2)


ARM7 = (REPO / "examples" / "robots" / "arm7_joint_position.json").read_text()


def _logged(call):
    """What `call` logs on "quodra_sdk", as (level name, message)."""
    import logging

    got = []

    class Keep(logging.Handler):
        def emit(self, record):
            got.append((record.levelname, record.getMessage()))

    keep = Keep()
    logging.getLogger("quodra_sdk").addHandler(keep)
    try:
        call()
    finally:
        logging.getLogger("quodra_sdk").removeHandler(keep)
    return got


def test_the_texts_the_readme_quotes_are_the_sdks():
    import quodra_sdk

    arm = {"name": "arm", "space": {"jointPosition": {"joints": [{"name": "elbow"}, {"name": "elbow"}]}}}
    twin = json.dumps({"actionSpace": {"composite": {"parts": [arm]}, "rateHz": 100}})
    with pytest.raises(ValueError) as e:
        quodra_sdk.validate_robot_json(twin)
    assert str(e.value) == _quoted("invalid name of joint 1")

    session = quodra_sdk.create_session("p", ARM7, send=lambda c: None, hold=lambda: None)
    try:
        ep = session.start_episode("t")
        with pytest.raises(TypeError) as e:
            ep.gate([0.0] * 7, obs="a string")
        assert str(e.value) == _quoted("gate() argument 'obs'")
    finally:
        session.shutdown()

    # The example arm grants VERB_HOME; no `home` is given.
    warned = _logged(lambda: quodra_sdk.create_session("p", ARM7, estop=lambda: None).shutdown())
    assert ("WARNING", _quoted("the robot description grants VERB_HOME")) in warned


def test_init_is_create_session_and_only_testing_differs():
    import quodra_sdk

    session = quodra_sdk.init("p", ARM7)
    try:
        assert type(session) is quodra_sdk.Session
        with pytest.raises(RuntimeError, match="test hooks require"):
            session._testing_engage("c", "teleop")
    finally:
        session.shutdown()


def test_a_hold_sees_the_verb_thread_as_a_dummy_thread():
    import threading

    import quodra_sdk

    seen = {}
    done = threading.Event()

    def hold():
        me = threading.current_thread()
        with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
            seen.update(python=me.name, system=f.read().strip())
        done.set()

    session = quodra_sdk.create_session("p", ARM7, send=lambda c: None, hold=hold)
    try:
        session.start_episode("t").gate([0.0] * 7)
        assert session.request_hold("check") == "requested"
        assert done.wait(10)
    finally:
        session.shutdown()
    assert seen["system"] == "quodra-verbs"
    assert re.fullmatch(r"Dummy-\d+", seen["python"])


def test_the_jog_panel_the_readme_shows_answers_as_it_says():
    import numpy as np

    import quodra_sdk

    doc = json.loads(ARM7)
    joint1 = doc["actionSpace"]["jointPosition"]["joints"][0]
    largest = joint1["maxVelocity"] / doc["actionSpace"]["rateHz"]
    assert f"{largest:g} rad" in _prose()
    code = python_blocks()[("The local jog", 0)]
    shown = []
    session = quodra_sdk.create_session("p", ARM7, send=lambda c: None, hold=lambda: None)
    try:
        panel = {"session": session, "show": shown.append}
        exec(code, panel)
        assert 0 < panel["STEP"] <= largest
        at = np.array([joint1["maxPosition"] - panel["STEP"] / 2, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0])
        ep = session.start_episode("jog")
        ep.gate(at, obs=at)  # the loop commands where the robot is; the jog starts from there
        assert _wait_for_state(session, "Running")
        ep.gate(at, obs=at)
        panel["on_jog_button"](0, +1)  # stops at maxPosition
        assert shown == [_quoted("joint joint1 stopped at").replace("2.8973", f"{joint1['maxPosition']:g}")
                         .replace("2.91", f"{at[0] + panel['STEP']:g}")]
        assert session.status()["active_claim_id"].startswith("ui-jog-")
        panel["every_half_second"]()
        ep.gate(at)
        at[0] = joint1["maxPosition"]
        session.report_proprio(joint_pos=at)
        panel["on_jog_button"](0, +1)
        assert shown[-1].startswith("position_limit: joint joint1 is at")
        panel["on_done"]()
        assert session.status()["active_claim_id"] is None
    finally:
        session.shutdown()


def _wait_for_state(session, state, timeout_s=10.0):
    import time

    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if session.status()["episode_state"] == state:
            return True
        time.sleep(0.01)
    return False
