"""Episode.gate: how the caller's action, observation and gripper are read
(checked against the recording, read back with the PyPI mcap reader), what
each decision returns, GateInfo, and what a killed recorder leaves."""

import array
import json
import select
import subprocess
import sys
import textwrap
import threading
import time
import types

import numpy as np
import pytest

from quodra_sdk import _core

from conftest import REPO
from mcap_partial import read_until_cut

from test_binding_support import (  # noqa: F401
    ARM7_FREE_TEXT,
    ARM7_TEXT,
    PARALLEL_GRIPPER,
    Logged,
    composite,
    ee_delta,
    joint_position,
    recorded_actions,
    recorded_messages,
    robot,
    sessions,
    wait_until,
)

SEVEN = [0.5, -1.25, 2.0, 0.0, -0.0, 1e-300, 3.75]


def base():
    return np.array(SEVEN, dtype=np.float64)


# (case, the action as the caller gives it, the values it stands for)
INPUTS = [
    ("list", lambda: list(SEVEN), SEVEN),
    ("tuple", lambda: tuple(SEVEN), SEVEN),
    ("ints", lambda: [1, 2, 3, 4, 5, 6, 7], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]),
    ("float64 array", base, SEVEN),
    ("float32 array", lambda: base().astype(np.float32), [float(np.float32(v)) for v in SEVEN]),
    ("int64 array", lambda: np.arange(7), [float(i) for i in range(7)]),
    ("big-endian float64", lambda: base().astype(">f8"), SEVEN),
    ("strided view", lambda: np.repeat(base(), 2)[::2], SEVEN),
    ("reversed view", lambda: base()[::-1], SEVEN[::-1]),
    ("unaligned float64", lambda: np.frombuffer(b"\0" + base().tobytes(), dtype=np.float64, offset=1), SEVEN),
    ("read-only array", lambda: (lambda a: (a.setflags(write=False), a)[1])(base()), SEVEN),
    ("array.array", lambda: array.array("d", SEVEN), SEVEN),
    ("memoryview", lambda: memoryview(array.array("d", SEVEN)), SEVEN),
    ("numpy scalars in a list", lambda: [np.float64(v) for v in SEVEN], SEVEN),
    ("empty list", lambda: [], []),
    ("empty array", lambda: np.empty(0), []),
    ("empty strided array", lambda: np.empty(4)[::2][:0], []),
]


@pytest.mark.parametrize("make,values", [c[1:] for c in INPUTS], ids=[c[0] for c in INPUTS])
def test_pass_returns_the_callers_object_and_records_its_values(sessions, tmp_path, make, values):
    s = sessions(recording_dir=str(tmp_path))
    ep = s.start_episode("inputs")
    action = make()
    assert ep.gate(action, obs=make(), gripper=0.25) is action
    info = ep.last_gate
    assert (info.kind, info.provenance, info.progress, info.gripper, info.velocity_feedforward, info.part) == (
        "pass", "policy", None, None, None, None)
    ep.terminate("success")
    s.shutdown()
    recorded = recorded_actions(tmp_path)
    assert len(recorded) == 1
    got, gripper = recorded[0]
    assert np.array_equal(np.array(got), np.array(values)) and gripper == 0.25
    # Bit for bit: -0.0 keeps its sign whether read in place or copied.
    assert list(np.signbit(got)) == list(np.signbit(values))


def test_record_keeps_the_values_of_the_tick(sessions, tmp_path):
    s = sessions(recording_dir=str(tmp_path))
    ep = s.start_episode("mutation")
    a = base()
    for i in range(3):
        a[:] = i
        assert ep.gate(a, a) is a  # the same array as action and observation
    a[:] = 99.0  # after the last tick: not recorded
    ep.terminate("success")
    s.shutdown()
    assert [r[0] for r in recorded_actions(tmp_path)] == [[float(i)] * 7 for i in range(3)]


def test_a_killed_recorder_loses_at_most_its_last_second(tmp_path, message_class):
    """A recorder ticking Episode.gate at 100 Hz is killed (SIGKILL) after
    about 2.5 s, far less than a full 1 MiB chunk: its file, read with the
    PyPI stream reader up to where it stops, holds every tick but the last
    second or so."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import time
        import numpy as np
        import quodra_sdk
        s = quodra_sdk.create_session("crash", {ARM7_TEXT!r}, recording_dir={str(tmp_path)!r})
        ep = s.start_episode("crash")
        a = np.zeros(7)
        start = time.monotonic()
        k = 0
        while True:
            k += 1
            a[0] = k
            ep.gate(a, obs=a)
            print(k, flush=True)
            time.sleep(max(0.0, start + k * 0.01 - time.monotonic()))
    """)], stdout=subprocess.PIPE, text=True, cwd=str(REPO))
    try:
        offered = 0
        deadline = time.monotonic() + 60
        while offered < 250 and time.monotonic() < deadline:
            if select.select([child.stdout], [], [], 1.0)[0]:
                line = child.stdout.readline()
                assert line, "the recorder ended before it was killed"
                offered = int(line)
    finally:
        child.kill()
        rest = child.communicate(timeout=30)[0].split()
    offered = int(rest[-1]) if rest else offered
    assert offered >= 250

    [path] = tmp_path.glob("*.mcap")
    messages, complete = read_until_cut(path)
    assert not complete
    ActionChunk = message_class("quodra.v0.ActionChunk")
    chunks = [ActionChunk.FromString(data) for topic, _, _, data in messages if topic == "/quodra/actions"]
    recorded = len(chunks)
    assert [(c.seq, c.actions[0].joint_position.values[0]) for c in chunks] == [
        (k, float(k)) for k in range(1, recorded + 1)]
    # The chunk age is one second (100 ticks); the rest is the reducer's
    # pass and the kill's own timing.
    assert offered - recorded <= 150, (offered, recorded)


# (case, gate arguments, exception, message or None for "any")
ERRORS = [
    ("str action", dict(action="1234567"), TypeError, "Can't extract `str` to `Vec`"),
    ("int action", dict(action=7), TypeError, "'int' object is not an instance of 'Sequence'"),
    ("None action", dict(action=None), TypeError, "'NoneType' object is not an instance of 'Sequence'"),
    ("per-part mapping", dict(action={"left": [0.0] * 7}), TypeError,
     "gate takes one flat row of 7 float values, not a dict"),
    ("read-only mapping", dict(action=types.MappingProxyType({"left": [0.0] * 7})), TypeError,
     "gate takes one flat row of 7 float values, not a mapping (mappingproxy)"),
    ("set", dict(action={1.0, 2.0}), TypeError, "'set' object is not an instance of 'Sequence'"),
    ("bad element", dict(action=[0.0, "x"]), TypeError, "must be real number, not str"),
    ("2-D array", dict(action=np.zeros((2, 7))), TypeError,
     "gate takes one flat row of 7 float values, got an array of shape (2, 7)"),
    ("one-row 2-D int array", dict(action=np.zeros((1, 7), dtype=np.int64)), TypeError,
     "gate takes one flat row of 7 float values, got an array of shape (1, 7)"),
    ("list of rows", dict(action=[[0.0] * 7, [1.0] * 7]), TypeError,
     "gate takes one flat row of 7 float values, got a nested list of shape (2, 7)"),
    ("tuple of arrays", dict(action=(np.zeros(7),)), TypeError,
     "gate takes one flat row of 7 float values, got a nested tuple of shape (1, 7)"),
    ("a row inside the row", dict(action=[0.0, [1.0, 2.0]]), TypeError,
     "gate takes one flat row of 7 float values, got a list whose item 1 is a list"),
    ("2-D observation", dict(action=[0.0] * 7, obs=np.zeros((2, 7))), TypeError,
     "gate() argument 'obs' takes one flat row of float values, got an array of shape (2, 7)"),
    ("str observation", dict(action=[0.0] * 7, obs="a string"), TypeError,
     "gate() argument 'obs' takes one flat row of float values, not a str"),
    ("dict observation", dict(action=[0.0] * 7, obs={"j": 1.0}), TypeError,
     "gate() argument 'obs' takes one flat row of float values, not a dict"),
    ("gripper checked first", dict(action="abc", gripper="open"), TypeError,
     "gate() argument 'gripper' must be float or None, not str"),
    ("gripper list", dict(action=[0.0] * 7, gripper=[1.0]), TypeError,
     "gate() argument 'gripper' must be float or None, not list"),
    ("no action", dict(), TypeError, "gate() missing required argument 'action' (pos 1)"),
    ("unknown keyword", dict(action=[0.0] * 7, observation=[0.0]), TypeError,
     "gate() got an unexpected keyword argument 'observation'"),
]


@pytest.mark.parametrize("kwargs,exc,message", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_refused_inputs_leave_the_last_gate(sessions, kwargs, exc, message):
    ep = sessions().start_episode("errors")
    first = [0.0] * 7
    ep.gate(first)
    before = repr(ep.last_gate)
    with pytest.raises(exc) as e:
        ep.gate(**kwargs)
    if message is not None:
        assert message in str(e.value)
    assert repr(ep.last_gate) == before


def test_arguments_by_keyword_and_numeric_gripper(sessions):
    ep = sessions().start_episode("keywords")
    a = base()
    assert ep.gate(gripper=1, obs=None, action=a) is a
    assert ep.gate(a, None, np.float32(0.5)) is a
    assert ep.gate(a, [], None) is a


def test_last_gate_before_and_after(sessions):
    ep = sessions().start_episode("last")
    assert ep.last_gate is None
    ep.gate([1.0] * 7)
    assert ep.last_gate is not ep.last_gate  # a fresh object on every read
    assert repr(ep.last_gate) == ('GateInfo(kind="pass", provenance=Some("policy"), progress=None, gripper=None, '
                                  'velocity_feedforward=None, part=None)')
    assert ep.records_dropped == 0 and type(ep.records_dropped) is int


def test_hold_under_an_engaged_claim(sessions):
    s = sessions(testing_loopback=True, send=lambda c: None, hold=lambda: None)
    ep = s.start_episode("hold")
    a = [0.0] * 7
    assert ep.gate(a) is a
    s._testing_engage("claim-1", "teleop")
    assert wait_until(lambda: s.status()["gate_mode"] == "Intervention")
    # No step is due: the gate holds.
    assert ep.gate(a) is None
    info = ep.last_gate
    assert (info.kind, info.provenance, info.progress, info.gripper, info.velocity_feedforward, info.part) == (
        "hold", None, None, None, None, None)
    assert repr(info) == ('GateInfo(kind="hold", provenance=None, progress=None, gripper=None, '
                          'velocity_feedforward=None, part=None)')
    s._testing_release("claim-1")
    assert wait_until(lambda: s.status()["gate_mode"] == "Passthrough")
    assert ep.gate(a) is a and ep.last_gate.kind == "pass"


def test_noop_while_the_session_drives_the_robot(sessions):
    s = sessions(testing_loopback=True, send=lambda c: None, hold=lambda: None, handoff_kind="immediate")
    ep = s.start_episode("bypass")
    a = [0.0] * 7
    ep.gate(a)
    s._testing_engage("claim-1", "teleop")
    # The caller stops ticking: the bypass pump takes over the dispatch.
    assert wait_until(lambda: s.status()["gate_mode"] == "Bypass")
    assert ep.gate(a) is None
    info = ep.last_gate
    assert (info.kind, info.provenance, info.progress, info.gripper, info.velocity_feedforward, info.part) == (
        "noop", "teleop", None, None, None, None)


TWIST_ARM = robot({**ee_delta(), "gripper": PARALLEL_GRIPPER})


def test_teleoperation_packet_substitutes(sessions):
    """A teleoperator's pose packet, through the loopback media plane and the
    session's media intake, comes out of the gate as a fresh array."""
    s = sessions(robot_json=TWIST_ARM, testing_loopback=True, send=lambda c: None, hold=lambda: None,
                 handoff_kind="immediate")
    ep = s.start_episode("teleop")
    mine = np.zeros(6)
    assert ep.gate(mine) is mine
    s._testing_engage("claim-1", "teleop")
    assert wait_until(lambda: s.status()["gate_mode"] == "Intervention")
    try:
        s._testing_push_teleop([0.1, 0.2, 0.3], gripper=0.5)
    except RuntimeError as e:
        pytest.skip(f"the runtime does not run its media intake: {e}")
    got = {}

    def substituted():
        got["r"] = ep.gate(mine)
        return got["r"] is not None and got["r"] is not mine

    assert wait_until(substituted, timeout=3.0)
    r = got["r"]
    assert type(r) is np.ndarray and r.dtype == np.float64 and r.shape == (6,)
    assert list(r) == pytest.approx([0.1, 0.2, 0.3, 0.0, 0.0, 0.0])
    info = ep.last_gate
    assert (info.kind, info.provenance, info.part) == ("substitute", "teleop", None)
    assert info.gripper == pytest.approx(0.5)


def test_push_teleop_refusals(sessions):
    s = sessions(robot_json=TWIST_ARM, testing_loopback=True, send=lambda c: None, hold=lambda: None)
    with pytest.raises(ValueError) as e:
        s._testing_push_teleop([0.0] * 7)
    assert str(e.value) == "push_teleop takes at most 6 values (linear xyz + angular xyz)"
    with pytest.raises(TypeError, match="'gripper' must be float or None, not str"):
        s._testing_push_teleop([0.0], gripper="open")


# --- substitutes and blends, from intervention steps under an engaged claim ---------

# Due at once: the jitter buffer's playout delay is under 50 ms.
DUE_NOW = -50_000_000


def engaged(make, robot_json, width, **kwargs):
    s = make(robot_json=robot_json, testing_loopback=True, send=lambda c: None, hold=lambda: None,
             handoff_kind="immediate", **kwargs)
    ep = s.start_episode("intervention")
    mine = np.zeros(width)
    assert ep.gate(mine) is mine
    s._testing_engage("claim-1", "teleop")
    assert wait_until(lambda: s.status()["gate_mode"] == "Intervention")
    return s, ep, mine


def step_out(s, ep, mine, *args, **kwargs):
    """Pushes one step and ticks until the gate hands something else out."""
    s._testing_push_chunk(*args, offset_ns=DUE_NOW, **kwargs)
    got = {}

    def ticked():
        got["r"] = ep.gate(mine)
        return got["r"] is not None and got["r"] is not mine

    assert wait_until(ticked, timeout=3.0)
    return got["r"]


def test_substitute_is_a_fresh_array_with_its_gate_info(sessions):
    s, ep, mine = engaged(sessions, ARM7_FREE_TEXT, 7)
    r = step_out(s, ep, mine, SEVEN, gripper=0.04, velocity_feedforward=[0.5] * 7)
    assert type(r) is np.ndarray and r is not mine and r.dtype == np.float64 and r.shape == (7,)
    assert list(r) == SEVEN
    info = ep.last_gate
    assert (info.kind, info.provenance, info.progress, info.gripper, info.velocity_feedforward, info.part) == (
        "substitute", "teleop", None, 0.04, [0.5] * 7, None)
    assert repr(info) == ('GateInfo(kind="substitute", provenance=Some("teleop"), progress=None, '
                          'gripper=Some(0.04), velocity_feedforward=Some([0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5]), '
                          'part=None)')
    # A gripper-only step: an empty array, the gripper in the last gate.
    r = step_out(s, ep, mine, [], gripper=0.08)
    assert type(r) is np.ndarray and r.shape == (0,) and ep.last_gate.gripper == 0.08


def test_blend_reports_its_progress(sessions):
    s, ep, mine = engaged(sessions, ARM7_FREE_TEXT, 7, handoff_ns=10_000_000_000)
    r = step_out(s, ep, mine, [1.0] * 7)
    info = ep.last_gate
    assert info.kind == "blend" and 0.0 <= info.progress < 1.0 and info.provenance == "teleop"
    assert type(r) is np.ndarray and r.shape == (7,)
    # Blending from the caller's zeros towards the step.
    assert all(0.0 <= v <= 1.0 for v in r)


BIMANUAL = robot(composite(("left", joint_position(7, "l")), ("right", joint_position(7, "r"))))


@pytest.mark.parametrize("values,part,gripper,expected,info_part", [
    ([1.0] * 7, "left", None, {"left": [1.0] * 7}, "left"),
    ([2.0] * 7, "right", None, {"right": [2.0] * 7}, "right"),
    (list(range(14)), None, None, {"left": list(range(7)), "right": list(range(7, 14))}, None),
    ([], None, 0.5, {"left": [], "right": []}, None),
], ids=["one arm", "other arm", "whole robot", "gripper only"])
def test_composite_substitutes_are_dicts_by_part(sessions, values, part, gripper, expected, info_part):
    s, ep, mine = engaged(sessions, BIMANUAL, 14)
    r = step_out(s, ep, mine, values, part=part, gripper=gripper)
    assert type(r) is dict and list(r) == list(expected)  # declaration order
    for name, arr in r.items():
        assert type(arr) is np.ndarray and arr.dtype == np.float64 and list(arr) == [float(v) for v in expected[name]]
    assert ep.last_gate.part == info_part and ep.last_gate.gripper == gripper


MOBILE = robot(composite(("base", {"baseTwist": {"frameId": "base"}, "rateHz": 100}),
                         ("arm", joint_position(6))))
MOBILE_ROW = "gate takes one flat row of 12 float values in the declared part order (base: 6, arm: 6)"

# (case, action, message): what a composite's gate says it takes.
COMPOSITE_REFUSALS = [
    ("a takeover's dict given back", lambda: {"base": np.zeros(6), "arm": np.zeros(6)},
     MOBILE_ROW + ", not a dict; a takeover's answer comes back as a dict"),
    ("parts stacked", lambda: np.zeros((2, 6)), MOBILE_ROW + ", got an array of shape (2, 6)"),
    ("parts as nested lists", lambda: [[0.0] * 6, [0.0] * 6], MOBILE_ROW + ", got a nested list of shape (2, 6)"),
]


@pytest.mark.parametrize("make,message", [c[1:] for c in COMPOSITE_REFUSALS],
                         ids=[c[0] for c in COMPOSITE_REFUSALS])
def test_a_composite_gate_names_the_row_it_takes(sessions, make, message):
    ep = sessions(robot_json=MOBILE).start_episode("row")
    row = np.arange(12.0)
    assert ep.gate(row) is row
    before = repr(ep.last_gate)
    with pytest.raises(TypeError) as e:
        ep.gate(make())
    assert str(e.value) == message
    assert repr(ep.last_gate) == before


@pytest.mark.parametrize("kwargs,exc,message", [
    (dict(values=[0.0] * 6), ValueError, None),
    (dict(values=[0.0] * 7, part="left"), ValueError, None),
    (dict(values="abc"), TypeError, "Can't extract `str` to `Vec`"),
    (dict(values=[0.0] * 7, offset_ns=0.5), TypeError, "_testing_push_chunk() argument 'offset_ns' must be int, not float"),
], ids=["width", "unknown part", "str", "offset type"])
def test_push_chunk_refusals(sessions, kwargs, exc, message):
    s = sessions(testing_loopback=True, send=lambda c: None, hold=lambda: None)
    with pytest.raises(exc) as e:
        s._testing_push_chunk(**kwargs)
    if message is not None:
        assert str(e.value) == message
    plain = sessions()
    with pytest.raises(TypeError):  # argument types come before the loopback check
        plain._testing_push_chunk("abc")
    with pytest.raises(RuntimeError, match="^test hooks require"):
        plain._testing_push_chunk([0.0] * 7)


# --- while the SDK has the robot hold or stop ------------------------------------------


class Blocking:
    """A hold or e-stop callable that runs until released (and then raises
    when told to)."""

    def __init__(self, raises=False):
        self.entered, self.release, self.raises = threading.Event(), threading.Event(), raises

    def __call__(self):
        self.entered.set()
        self.release.wait(10.0)
        if self.raises:
            raise RuntimeError("the brakes did not engage")


class Loop:
    """The integrator's loop: offers its own action on every tick and keeps
    what each tick answered, in order."""

    def __init__(self, ep, width):
        self.ep, self.mine, self.kinds = ep, np.zeros(width), []

    def tick(self):
        r = self.ep.gate(self.mine)
        kind = self.ep.last_gate.kind
        assert (r is self.mine) == (kind == "pass") and (r is None) == (kind in ("hold", "noop"))
        self.kinds.append(kind)
        return kind

    def holds_until(self, done, timeout=5.0):
        """Every tick holds until `done()`; False when it never came."""
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                return False
            assert self.tick() == "hold", self.kinds
            time.sleep(0.002)
        return True

    def until(self, kind, timeout=5.0):
        return wait_until(lambda: self.tick() == kind, timeout, 0.002)


def phase(s):
    return s.status()["episode_state"]


def after_hold_passes(s, loop, directory):
    assert loop.until("pass")
    assert phase(s) == "Running"


def after_engage_settles(s, loop, directory):
    # The takeover gets the robot from rest: nothing passes until it settled.
    assert loop.holds_until(lambda: phase(s) == "Intervention(Settle)")
    s._testing_push_chunk([0.25] * len(loop.mine), offset_ns=DUE_NOW)
    assert loop.until("substitute")
    assert "pass" not in loop.kinds[loop.kinds.index("hold"):]


def after_failed_hold_stays_held(s, loop, directory):
    # The writers stay stopped: the engage waits on, and only its end (the
    # episode's, here) gives the loop its actions back.
    deadline = time.monotonic() + 0.3
    assert loop.holds_until(lambda: time.monotonic() > deadline)
    assert phase(s) == "Intervention(Engage)"
    loop.ep.terminate("abort")
    assert loop.until("pass")
    faults = [e.fault for e in recorded_messages(directory, "/quodra/events") if e.HasField("fault")]
    assert [f.detail for f in faults] == ["hold failed during HOLD_FIRST engage; writers remain stopped"]


def after_estop_holds_for_good(s, loop, directory):
    assert loop.holds_until(lambda: phase(s) == "Terminal(Abort)")
    assert [loop.tick() for _ in range(20)] == ["hold"] * 20


def _engage(s):
    s._testing_engage("c1", "teleop")


# (case, robot, width, create_session keywords, the verb that blocks, whether it
# raises, what makes the SDK call it, what follows once it returned)
HOLDS = [
    ("request_hold", ARM7_FREE_TEXT, 7, {}, "hold", False, lambda s: s.request_hold("operator"), after_hold_passes),
    ("hold-first engage", ARM7_FREE_TEXT, 7, {}, "hold", False, _engage, after_engage_settles),
    ("hold-first engage, the hold fails", ARM7_TEXT, 7, {}, "hold", True, _engage, after_failed_hold_stays_held),
    ("immediate engage over a delta space", TWIST_ARM, 6, dict(handoff_kind="immediate"), "hold", False, _engage,
     after_engage_settles),
    ("request_estop", ARM7_TEXT, 7, {}, "estop", False, lambda s: s.request_estop(), after_estop_holds_for_good),
]


def recorded_gate_kinds(directory):
    """By tick number: how the recording keeps each gated tick ("hold" for
    a hold no-op, "action" for an action)."""
    kinds = {}
    for chunk in recorded_messages(directory, "/quodra/actions"):
        if chunk.source_id != "quodra_sdk.gate":
            continue
        [a] = chunk.actions
        kinds[chunk.seq] = ({2: "hold"}.get(a.noop.reason, "noop") if a.HasField("noop") else "action")
    return kinds


@pytest.mark.parametrize("robot_json,width,kwargs,verb,raises,trigger,after", [c[1:] for c in HOLDS],
                         ids=[c[0] for c in HOLDS])
def test_the_loop_is_held_while_the_sdk_holds_or_stops_the_robot(sessions, tmp_path, robot_json, width, kwargs,
                                                                 verb, raises, trigger, after):
    blocking = Blocking(raises)
    verbs = dict(send=lambda c: None, hold=lambda: None, estop=lambda: None)
    verbs[verb] = blocking
    s = sessions(robot_json=robot_json, testing_loopback=True, recording_dir=str(tmp_path), **verbs, **kwargs)
    ep = s.start_episode("held")
    loop = Loop(ep, width)
    assert loop.tick() == "pass"
    assert wait_until(lambda: phase(s) == "Running")
    try:
        trigger(s)
        assert loop.until("hold")
        assert blocking.entered.wait(5.0)
        # From the call on until it returns, every tick holds.
        assert [loop.tick() for _ in range(20)] == ["hold"] * 20
        # An e-stop ends the episode from its request, while `estop` runs; a
        # hold does not.
        assert s.status()["episode_state"] in (
            ("Terminal(Abort)",) if verb == "estop" else ("Running", "Intervention(Engage)"))
    finally:
        blocking.release.set()
    after(s, loop, tmp_path)
    ep.terminate("success")
    # Complete once its manifest line is written (an e-stopped episode's
    # once the reducer heard that `estop` returned).
    manifest = tmp_path / "manifest.jsonl"
    assert wait_until(lambda: manifest.exists() and manifest.read_text())

    # Recorded as the ticks went: a hold no-op for each hold, an action for
    # each pass (what the e-stop's end of the recording left out is not there).
    recorded = recorded_gate_kinds(tmp_path)
    assert recorded, "nothing recorded"
    want = {"hold": "hold", "pass": "action", "substitute": "action"}
    for tick, kind in enumerate(loop.kinds, start=1):
        if tick in recorded:
            assert recorded[tick] == want[kind], (tick, kind)


def test_an_estop_without_its_callable_still_holds_the_episode_and_is_logged(sessions):
    s = sessions(send=lambda c: None, hold=lambda: None)  # the arm grants VERB_ESTOP
    assert s.status()["estop_unregistered"] is True
    ep = s.start_episode("stopped")
    loop = Loop(ep, 7)
    assert loop.tick() == "pass"
    with Logged() as logged:
        assert s.request_estop() == "requested"
        # Held from the request on: no callable will say when the stop is done.
        assert [loop.tick() for _ in range(5)] == ["hold"] * 5
        assert loop.holds_until(lambda: phase(s) == "Terminal(Abort)")
        assert [loop.tick() for _ in range(5)] == ["hold"] * 5
        ep.terminate("success")  # nothing to end; hands the core's log over
    assert ("ERROR", "e-stop requested, but no `estop` callable was given: nothing stopped the robot") in \
        logged.messages


def _unwired(verb, callable_name):
    if verb == "VERB_ESTOP":
        return ("WARNING", f"the robot description grants {verb}, but no `{callable_name}` callable was given: "
                           "a request for it will not reach the robot")
    # Neither home nor resume is called at present, callable or not.
    return ("WARNING", f"the robot description grants {verb}, but no `{callable_name}` callable was given; "
                       f"at present the SDK calls `{callable_name}` on no request, and a control plane's {verb} "
                       "request is ignored with or without it")


# (case, robot, callables given, warnings at create_session)
UNWIRED = [
    ("none of the three", ARM7_TEXT, {},
     [_unwired("VERB_ESTOP", "estop"), _unwired("VERB_HOME", "home"), _unwired("VERB_RESUME", "resume")]),
    ("estop given", ARM7_TEXT, dict(estop=lambda: None),
     [_unwired("VERB_HOME", "home"), _unwired("VERB_RESUME", "resume")]),
    ("all given", ARM7_TEXT, dict(estop=lambda: None, home=lambda: None, resume=lambda: None), []),
    ("granted twice, said once", robot(joint_position(2), grants=[{"verb": "VERB_HOME"}, {"verb": "VERB_HOME"}]),
     {}, [_unwired("VERB_HOME", "home")]),
    ("nothing granted", robot(joint_position(2)), {}, []),
]


@pytest.mark.parametrize("robot_json,given,warned", [c[1:] for c in UNWIRED], ids=[c[0] for c in UNWIRED])
def test_a_granted_verb_without_its_callable_is_said_at_create_session(sessions, robot_json, given, warned):
    with Logged() as logged:
        sessions(robot_json=robot_json, **given)
    assert [m for m in logged.messages if "callable was given" in m[1]] == warned
