"""The Session's test hooks: what a remote party would do to a session, driven
in-process. The loopback check and its order against argument conversion, the
teleoperation and intervention counters seen through the gate and the
recording, the frames a camera published, and ending the live episode."""

import json
from pathlib import Path

import numpy as np
import pytest

from quodra_sdk import _core

from test_binding_support import (  # noqa: F401
    ARM7_TEXT,
    PARALLEL_GRIPPER,
    ee_delta,
    joint_position,
    recorded_messages,
    robot,
    sessions,
    wait_until,
)

VERBS = dict(send=lambda c: None, hold=lambda: None)
NO_LOOPBACK = "test hooks require quodra_sdk.init(_testing=True) (loopback media plane)"
# Due at once: the jitter buffer's playout delay is under 50 ms.
DUE_NOW = -50_000_000

# --- the loopback check -------------------------------------------------------------------

# (hook, accepted arguments, arguments of a wrong type, the TypeError's text)
HOOKS = [
    ("_testing_engage", ("c1", "teleop"), ("c1", 7),
     "_testing_engage() argument 'source' must be str, not int"),
    ("_testing_release", ("c1",), (None,), "_testing_release() argument 'claim_id' must be str, not NoneType"),
    ("_testing_frames", ("wrist",), (b"wrist",), "_testing_frames() argument 'camera' must be str, not bytes"),
    ("_testing_push_teleop", ([0.1],), ([0.1], "open"),
     "_testing_push_teleop() argument 'gripper' must be float or None, not str"),
    ("_testing_push_chunk", ([0.0] * 7,), ([0.0] * 7, None, None, 1.5),
     "_testing_push_chunk() argument 'offset_ns' must be int, not float"),
    ("_testing_mark_done", ("success",), ("success", 3),
     "_testing_mark_done() argument 'reason' must be str, not int"),
    ("_testing_reset_window_engage", ("w1", "teleop"), (1, "teleop"),
     "_testing_reset_window_engage() argument 'claim_id' must be str, not int"),
    ("_testing_reset_window_complete", ("w1", True), ("w1", True, "yes"),
     "_testing_reset_window_complete() argument 'verified' must be bool, not str"),
]


@pytest.mark.parametrize("name,good,bad,type_error", [c for c in HOOKS], ids=[c[0] for c in HOOKS])
def test_hooks_need_the_loopback_plane(sessions, name, good, bad, type_error):
    plain = sessions(**VERBS)
    plain.start_episode("live")  # mark_done would have an episode to end
    hook = getattr(plain, name)
    with pytest.raises(RuntimeError) as e:
        hook(*good)
    assert str(e.value) == NO_LOOPBACK
    # Conversion comes first.
    with pytest.raises(TypeError) as e:
        hook(*bad)
    assert str(e.value) == type_error
    assert hook.__doc__.startswith("PRIVATE/UNSTABLE:")
    assert plain.status()["episode_state"] == "Ready"


@pytest.mark.parametrize("loopback,exc,message", [
    (False, RuntimeError, NO_LOOPBACK),
    (True, ValueError, 'outcome="won": expected "success", "failure" or "abort"'),
], ids=["loopback before the outcome", "outcome before the live episode"])
def test_mark_done_check_order(sessions, loopback, exc, message):
    s = sessions(testing_loopback=loopback, **VERBS)
    with pytest.raises(exc) as e:
        s._testing_mark_done("won")
    assert str(e.value) == message


# --- teleoperation packets ------------------------------------------------------------------

TWIST_ARM = robot({**ee_delta(), "gripper": PARALLEL_GRIPPER})


def substituted(ep, mine, expected):
    """Ticks until the gate substitutes `expected`."""
    def ticked():
        r = ep.gate(mine)
        return r is not None and r is not mine and list(r) == pytest.approx(expected)

    return wait_until(ticked, timeout=3.0)


def test_teleop_packets_after_a_refused_one(sessions):
    """Numbers 1 and 3 (the refused call used 2): each packet must be newer
    than the one the gate played, or the teleoperation lane drops it."""
    s = sessions(robot_json=TWIST_ARM, testing_loopback=True, handoff_kind="immediate", **VERBS)
    ep = s.start_episode("teleop")
    mine = np.zeros(6)
    assert ep.gate(mine) is mine
    s._testing_engage("claim-1", "teleop")
    assert wait_until(lambda: s.status()["gate_mode"] == "Intervention")

    s._testing_push_teleop([0.1, 0.2, 0.3])
    assert substituted(ep, mine, [0.1, 0.2, 0.3, 0.0, 0.0, 0.0])
    assert ep.last_gate.gripper is None
    with pytest.raises(ValueError) as e:
        s._testing_push_teleop([0.0] * 7)
    assert str(e.value) == "push_teleop takes at most 6 values (linear xyz + angular xyz)"
    s._testing_push_teleop(np.array([1.0, 2.0, 3.0, 0.4, 0.5, 0.6]))
    assert substituted(ep, mine, [1.0, 2.0, 3.0, 0.4, 0.5, 0.6])
    assert ep.last_gate.provenance == "teleop"


def test_teleop_without_a_claim_changes_nothing(sessions):
    # The media intake drops pose packets while no claim is active.
    s = sessions(robot_json=TWIST_ARM, testing_loopback=True, **VERBS)
    ep = s.start_episode("no claim")
    mine = np.zeros(6)
    s._testing_push_teleop([0.1, 0.2, 0.3])
    for _ in range(20):
        assert ep.gate(mine) is mine


# --- intervention chunks ---------------------------------------------------------------------

def recorded_targets(directory):
    """(target kind, values, gripper) of every recorded action, in order."""
    out = []
    for chunk in recorded_messages(directory, "/quodra/actions"):
        for a in chunk.actions:
            kind = a.WhichOneof("target")
            values = list(a.joint_position.values) if kind == "joint_position" else []
            out.append((kind, values, a.gripper.position if a.HasField("gripper") else None))
    return out


def test_chunks_after_a_refused_one_and_a_gripper_only_step(sessions, tmp_path):
    """A refused chunk uses no number, and every accepted one is newer than
    the last (an older or repeated chunk number is dropped as superseded)."""
    s = sessions(testing_loopback=True, handoff_kind="immediate", recording_dir=str(tmp_path), **VERBS)
    ep = s.start_episode("chunks")
    mine = np.zeros(7)
    assert ep.gate(mine) is mine
    s._testing_engage("claim-1", "teleop")
    assert wait_until(lambda: s.status()["gate_mode"] == "Intervention")

    s._testing_push_chunk([1.0] * 7, offset_ns=DUE_NOW)
    assert substituted(ep, mine, [1.0] * 7)
    for bad in [dict(values=[0.0] * 6), dict(values=[0.0] * 7, part="left")]:
        with pytest.raises(ValueError):
            s._testing_push_chunk(offset_ns=DUE_NOW, **bad)
    s._testing_push_chunk([2.0] * 7, offset_ns=DUE_NOW)
    assert substituted(ep, mine, [2.0] * 7)
    s._testing_push_chunk([], gripper=0.04, offset_ns=DUE_NOW)
    assert substituted(ep, mine, [])
    assert (ep.last_gate.kind, ep.last_gate.gripper) == ("substitute", 0.04)
    ep.terminate("success")
    # The reducer closes the file after it published the terminal state;
    # the shutdown joins it.
    s.shutdown()

    # Leave out the caller's own passed-through zeros and the holds.
    got = [t for t in recorded_targets(tmp_path) if t[1] != [0.0] * 7 and t != ("noop", [], None)]
    # The gripper-only step is a no-op marker carrying the gripper.
    assert got[-1] == ("noop", [], 0.04)
    firsts = [t for i, t in enumerate(got) if i == 0 or got[i - 1] != t]
    assert firsts == [("joint_position", [1.0] * 7, None), ("joint_position", [2.0] * 7, None), ("noop", [], 0.04)]


# --- frames ------------------------------------------------------------------------------------

def cameras_robot(*names):
    return robot(joint_position(1), cameras=[
        {"name": n, "width": 4, "height": 2, "encoding": "CAMERA_ENCODING_RGB8"} for n in names])


def test_frames_of_a_camera_that_never_published(sessions):
    s = sessions(robot_json=cameras_robot("cam"), testing_loopback=True, **VERBS)
    for name in ["cam", "unknown", ""]:
        assert s._testing_frames(name) == []


def test_frames_in_publish_order(sessions):
    s = sessions(robot_json=cameras_robot("cam", "other"), testing_loopback=True, **VERBS)
    first = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
    second = first[::-1].copy()
    elsewhere = np.full((2, 4, 3), 9, dtype=np.uint8)
    # No uplink rate is declared: every frame goes out, raw.
    s.publish_frame("cam", first)
    s.publish_frame("other", elsewhere)
    s.publish_frame("cam", second)
    assert wait_until(lambda: len(s._testing_frames("cam")) == 2 and s._testing_frames("other"))
    frames = s._testing_frames("cam")
    assert all(type(f) is bytes for f in frames)
    assert frames == [first.tobytes(), second.tobytes()]
    assert s._testing_frames("other") == [elsewhere.tobytes()]
    assert s._testing_frames("ca") == []


# --- mark_done -----------------------------------------------------------------------------------

def test_mark_done_without_a_live_episode(sessions):
    s = sessions(testing_loopback=True, **VERBS)
    with pytest.raises(RuntimeError) as e:
        s._testing_mark_done()
    assert str(e.value) == "no live episode for a MARK_DONE to address"
    assert s.status()["episode_id"] is None


# (arguments, Episode.outcome, the recording's outcome)
MARK_DONE = [
    (("FAILURE",), "failure", "TERMINAL_OUTCOME_FAILURE"),
    ((), "success", "TERMINAL_OUTCOME_SUCCESS"),
    (("Abort", "operator gave up"), "abort", "TERMINAL_OUTCOME_ABORT"),
]


@pytest.mark.parametrize("args,outcome,recorded", MARK_DONE, ids=["FAILURE", "default", "abort with reason"])
def test_mark_done_ends_the_live_episode(sessions, tmp_path, message_class, args, outcome, recorded):
    from google.protobuf import json_format

    hooked = []

    def post_reset(task):
        hooked.append(task)
        return True

    s = sessions(testing_loopback=True, recording_dir=str(tmp_path), post_reset_kind="hook",
                 post_reset_hook=post_reset, **VERBS)
    ep = s.start_episode("marked")
    ep.gate([0.0] * 7)
    assert s._testing_mark_done(*args) is None
    # It returns after the terminal state and the post-reset phase.
    assert hooked == ["marked"]
    assert ep.done is True and ep.outcome == outcome
    assert s.status()["episode_state"].startswith("Terminal")

    manifest = tmp_path / "manifest.jsonl"
    # The record closes on the reducer right after it published the
    # terminal state.
    assert wait_until(lambda: manifest.read_text().count("\n") == 1)
    entry = json.loads(manifest.read_text())
    assert (entry["episodeId"], entry["outcome"]) == (ep.id, recorded)
    sidecar = json_format.Parse(Path(entry["path"]).read_text(), message_class("quodra.v0.Sidecar")())
    assert sidecar.episode_id == ep.id
    outcomes = message_class("quodra.v0.Sidecar").DESCRIPTOR.fields_by_name["outcome"].enum_type
    assert outcomes.values_by_number[sidecar.outcome].name == recorded
    # The ended episode is still the status's: marking it again changes
    # nothing, neither its outcome nor its recording.
    s._testing_mark_done("success" if outcome != "success" else "failure")
    assert ep.outcome == outcome
    s.shutdown()
    assert [json.loads(x) for x in manifest.read_text().splitlines()] == [entry]
