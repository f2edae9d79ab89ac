"""Session's local controls: the jog with its deadman, release and the
remote-to-local handoff, proprioceptive reports (read back from the
recording with the PyPI mcap reader), the hold and e-stop requests, camera
frames and depth previews with the last accepted frame."""

import json
import math
import threading
from pathlib import Path

import numpy as np
import pytest


from test_binding_support import (  # noqa: F401
    ARM7_TEXT,
    composite,
    joint_position,
    recorded_messages,
    robot,
    sessions,
    wait_until,
)

ACCEPTED = (True, "accepted", "accepted")
BAD_KIND = (False, "invalid_request", "kind must be joint, linear, or angular")
LATEST = [0.1, -0.2, 0.3, -0.4, 0.5, -0.6, 0.7]


def loopback(make, **kwargs):
    """A session on the 7-joint arm (camera "wrist", 640 x 480) with the
    loopback media plane and plain verbs unless given."""
    kwargs.setdefault("send", lambda c: None)
    kwargs.setdefault("hold", lambda: None)
    return make(testing_loopback=True, **kwargs)


def running(s):
    """An episode of `s` in Running (the first gate tick opens it)."""
    ep = s.start_episode("local")
    mine = np.zeros(7)
    ep.gate(mine)
    assert wait_until(lambda: s.status()["episode_state"] == "Running", timeout=5.0)
    return ep, mine


def state(s):
    st = s.status()
    return st["episode_state"], st["active_claim_id"]


# --- jog: refusals ------------------------------------------------------------------

# (case, set-up: "none" | "episode" | "proprio" | "proprio+episode" | a joint row,
#  jog arguments, expected triple)
JOG_REFUSALS = [
    ("kind capitalised", "proprio+episode", ("Joint", 0, 1, 0.1), BAD_KIND),
    ("kind plural", "proprio+episode", ("joints", 0, 1, 0.1), BAD_KIND),
    ("kind empty", "proprio+episode", ("", 0, 1, 0.1), BAD_KIND),
    ("kind padded", "proprio+episode", (" joint", 0, 1, 0.1), BAD_KIND),
    ("no running episode", "proprio", ("joint", 0, 1, 0.1),
     (False, "no_running_episode", "no episode is running")),
    ("direction 0", "proprio+episode", ("joint", 0, 0, 0.1),
     (False, "invalid_request", "invalid jog request: direction must be -1 or +1")),
    ("direction 2, bad step too", "proprio+episode", ("joint", 0, 2, -1.0),
     (False, "invalid_request", "invalid jog request: direction must be -1 or +1")),
    ("step 0", "proprio+episode", ("joint", 0, 1, 0.0),
     (False, "invalid_request", "invalid jog request: step must be finite and positive")),
    ("step negative", "proprio+episode", ("joint", 0, -1, -0.1),
     (False, "invalid_request", "invalid jog request: step must be finite and positive")),
    ("step nan", "proprio+episode", ("joint", 0, 1, math.nan),
     (False, "invalid_request", "invalid jog request: step must be finite and positive")),
    ("step inf", "proprio+episode", ("joint", 0, 1, math.inf),
     (False, "invalid_request", "invalid jog request: step must be finite and positive")),
    ("joint index out of range", "proprio+episode", ("joint", 7, 1, 0.1),
     (False, "invalid_request", "invalid jog request: joint index is out of range")),
    ("part on a single space", "proprio+episode", ("joint", 0, 1, 0.1, "left"),
     (False, "unknown_part", 'unknown action-space part "left"')),
    ("linear on joint positions", "proprio+episode", ("linear", 0, 1, 0.1),
     (False, "unsupported_space", "jog is unsupported for declared action space joint_position for this jog axis")),
    ("no proprio yet", "episode", ("joint", 0, 1, 0.1),
     (False, "missing_proprio", 'no local joint-position observation is available for part ""')),
    ("proprio of 6 values", [0.0] * 6, ("joint", 0, 1, 0.1),
     (False, "proprio_dimension", "latest joint-position observation has 6 values; declaration requires 7")),
    ("proprio with a nan", [0.0] * 6 + [math.nan], ("joint", 0, 1, 0.1),
     (False, "invalid_proprio", "latest joint-position observation contains a non-finite value")),
    ("heartbeat with nothing armed", "proprio+episode", None,
     (False, "deadman_inactive", "the local jog deadman is not active")),
]


@pytest.mark.parametrize("setup,jog_args,expected", [c[1:] for c in JOG_REFUSALS], ids=[c[0] for c in JOG_REFUSALS])
def test_jog_refusals_are_triples_and_take_no_claim(sessions, setup, jog_args, expected):  # noqa: F811
    s = loopback(sessions)
    if isinstance(setup, list):
        s.report_proprio(joint_pos=setup)
    elif "proprio" in setup:
        s.report_proprio(joint_pos=LATEST)
    if isinstance(setup, list) or "episode" in setup:
        running(s)
    got = s.jog_heartbeat() if jog_args is None else s.jog(*jog_args)
    assert got == expected
    assert type(got[0]) is bool
    st = s.status()
    assert not st["claim_active"] and st["active_claim_id"] is None


# (case, jog arguments, exception, message)
JOG_ARGUMENT_ERRORS = [
    ("kind type", (1, 0, 1, 0.1), TypeError, "jog() argument 'kind' must be str, not int"),
    ("index type", ("joint", 0.0, 1, 0.1), TypeError, "jog() argument 'index' must be int, not float"),
    ("index negative", ("joint", -1, 1, 0.1), OverflowError, "jog() argument 'index' must be non-negative"),
    ("index beyond 64 bits", ("joint", 2**64, 1, 0.1), OverflowError,
     "jog() argument 'index' does not fit an unsigned 64-bit integer"),
    ("direction beyond 8 bits", ("joint", 0, 128, 0.1), OverflowError,
     "jog() argument 'direction' does not fit a signed 8-bit integer"),
    ("direction below 8 bits", ("joint", 0, -129, 0.1), OverflowError,
     "jog() argument 'direction' does not fit a signed 8-bit integer"),
    ("direction type", ("joint", 0, "+", 0.1), TypeError, "jog() argument 'direction' must be int, not str"),
    ("step None", ("joint", 0, 1, None), TypeError, "jog() argument 'step' must be float, not NoneType"),
    ("step type", ("joint", 0, 1, "0.1"), TypeError, "jog() argument 'step' must be float, not str"),
    ("part type", ("joint", 0, 1, 0.1, 3), TypeError, "jog() argument 'part' must be str or None, not int"),
    ("missing step", ("joint", 0, 1), TypeError, "jog() missing required argument 'step' (pos 4)"),
]


@pytest.mark.parametrize("jog_args,exc,message", [c[1:] for c in JOG_ARGUMENT_ERRORS],
                         ids=[c[0] for c in JOG_ARGUMENT_ERRORS])
def test_jog_argument_errors_name_the_argument(sessions, jog_args, exc, message):  # noqa: F811
    s = loopback(sessions)
    with pytest.raises(exc) as e:
        s.jog(*jog_args)
    assert str(e.value) == message


def test_jog_arguments_by_keyword_and_numpy_integers(sessions):  # noqa: F811
    s = loopback(sessions)
    s.report_proprio(joint_pos=LATEST)
    assert s.jog(kind="joint", index=np.uint64(0), direction=np.int8(1), step=np.float32(0.5), part=None) == (
        False, "no_running_episode", "no episode is running")
    assert s.jog("joint", 0, 1, 1, "") == (False, "no_running_episode", "no episode is running")


# --- jog: accepted, substituted, kept, expired, released ----------------------------

def gate_until_substitute(ep, mine, timeout=3.0):
    got = {}

    def ticked():
        got["r"] = ep.gate(mine)
        return got["r"] is not None and got["r"] is not mine

    assert wait_until(ticked, timeout=timeout)
    return got["r"]


def test_accepted_jog_substitutes_the_latest_positions_plus_the_step(sessions):  # noqa: F811
    # hold_first: the engage runs the Python hold callable on the verb thread
    # while jog() waits, which only works with the interpreter lock let go.
    held = threading.Event()
    s = loopback(sessions, hold=held.set)
    ep, mine = running(s)
    s.report_proprio(joint_pos=LATEST)
    assert s.jog("joint", 2, -1, 0.05) == ACCEPTED
    assert held.is_set()
    claim = s.status()["active_claim_id"]
    assert claim.startswith("ui-jog-") and len(claim) == len("ui-jog-") + 32
    r = gate_until_substitute(ep, mine)
    want = list(LATEST)
    want[2] -= 0.05
    assert list(r) == pytest.approx(want)
    info = ep.last_gate
    assert (info.kind, info.provenance, info.part) == ("substitute", "custom:local-ui-jog", None)
    # A second step while the claim holds goes straight in, from the same
    # latest positions.
    assert s.jog("joint", 0, 1, 0.25) == ACCEPTED
    r = gate_until_substitute(ep, mine)
    want = list(LATEST)
    want[0] += 0.25
    assert list(r) == pytest.approx(want)
    assert s.status()["active_claim_id"] == claim
    assert s.jog_heartbeat() == ACCEPTED

    s.jog_release()
    assert state(s) == ("Running", None)
    assert s.jog_heartbeat() == (False, "deadman_inactive", "the local jog deadman is not active")
    # Released twice: nothing to do, nothing raised.
    assert s.jog_release() is None
    assert ep.gate(mine) is mine


def test_without_heartbeats_the_deadman_releases_the_claim(sessions):  # noqa: F811
    s = loopback(sessions)
    ep, mine = running(s)
    s.report_proprio(joint_pos=LATEST)
    assert s.jog("joint", 6, 1, 0.01) == ACCEPTED
    gate_until_substitute(ep, mine)

    # The caller keeps ticking (so no stall ends the claim): the deadman does,
    # about a second after the last step.
    def released():
        ep.gate(mine)
        return not s.status()["claim_active"]

    assert wait_until(released, timeout=10.0)
    assert state(s) == ("Running", None)
    assert s.jog_heartbeat() == (False, "deadman_inactive", "the local jog deadman is not active")
    assert ep.gate(mine) is mine


def test_a_refused_jog_releases_its_claim_once_it_settles(sessions):  # noqa: F811
    """hold_first with a hold slower than the jog's 2 s wait: the jog is
    refused while its claim still engages, when the claim cannot be released
    yet; once the hold returns and the claim settles, the deadman releases
    it."""
    # The hold returns only once the engaging claim was seen: a hold of a
    # fixed length could end before a slow test thread looks.
    release_hold = threading.Event()
    s = loopback(sessions, hold=lambda: release_hold.wait(10.0))
    try:
        ep, mine = running(s)
        s.report_proprio(joint_pos=LATEST)
        assert s.jog("joint", 0, 1, 0.1) == (
            False, "engage_refused", "the local jog claim was refused or did not engage")
        assert wait_until(lambda: state(s)[0] == "Intervention(Engage)", timeout=5.0)
        phase, claim = state(s)
        assert phase == "Intervention(Engage)" and claim.startswith("ui-jog-")
    finally:
        release_hold.set()

    # The caller keeps ticking (so no stall ends the claim): only the
    # deadman can.
    def released():
        ep.gate(mine)
        return not s.status()["claim_active"]

    assert wait_until(released, timeout=10.0)
    assert state(s) == ("Running", None)
    assert ep.gate(mine) is mine


# --- jog: the declared limits ---------------------------------------------------------

# The 7-joint arm as shipped: joint1 within [-2.8973, 2.8973], at most 2.175
# rad/s; 100 Hz, so one step moves it at most 0.02175.
# (case, joint1 where the robot is, step, direction, triple, joint1 commanded or None)
JOG_LIMITS = [
    ("within the limits", 2.85, 0.02, 1, ACCEPTED, 2.87),
    ("across maxPosition: stops at it", 2.89, 0.02, 1,
     (True, "clamped", "joint joint1 stopped at its declared maxPosition 2.8973 (the whole step would have reached "
                       "2.91)"), 2.8973),
    ("at maxPosition: refused", 2.8973, 0.01, 1,
     (False, "position_limit", "joint joint1 is at 2.8973, at or past its declared maxPosition 2.8973: a jog up "
                               "would take it further"), None),
    ("at maxPosition, back down", 2.8973, 0.02, -1, ACCEPTED, 2.8773),
    ("across minPosition: stops at it", -2.88, 0.02, -1,
     (True, "clamped", "joint joint1 stopped at its declared minPosition -2.8973 (the whole step would have reached "
                       "-2.9)"), -2.8973),
    ("larger than one control period allows", 0.0, 0.05, 1,
     (False, "speed_limit", "joint joint1 would move 0.05 in one control period (10 ms), faster than its declared "
                            "maxVelocity 2.175: jog it in steps of at most 0.02175"), None),
]


@pytest.mark.parametrize("start,step,direction,triple,commanded", [c[1:] for c in JOG_LIMITS],
                         ids=[c[0] for c in JOG_LIMITS])
def test_a_jog_keeps_the_declared_limits(sessions, start, step, direction, triple, commanded):  # noqa: F811
    s = loopback(sessions, robot_json=ARM7_TEXT)
    ep = s.start_episode("limits")
    at = np.array([start, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0])
    ep.gate(at)  # the loop commands where the robot is
    assert wait_until(lambda: s.status()["episode_state"] == "Running", timeout=5.0)
    ep.gate(at)
    s.report_proprio(joint_pos=at)
    assert s.jog("joint", 0, direction, step) == triple
    if commanded is None:
        assert not s.status()["claim_active"]  # a refused step takes no claim
        return
    got = gate_until_substitute(ep, at)
    assert list(got) == pytest.approx([commanded] + list(at[1:]))


def test_repeated_jogs_stop_at_the_limit(sessions):  # noqa: F811
    """The robot follows each step and reports it; jogging on up never
    commands joint1 past its maxPosition."""
    s = loopback(sessions, robot_json=ARM7_TEXT)
    ep = s.start_episode("limits")
    at = np.array([2.85, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0])
    ep.gate(at)
    assert wait_until(lambda: s.status()["episode_state"] == "Running", timeout=5.0)
    ep.gate(at)
    answers = []
    for _ in range(5):
        s.report_proprio(joint_pos=at)
        answers.append(s.jog("joint", 0, 1, 0.02)[1])
        if answers[-1] == "position_limit":
            break
        at = np.array(gate_until_substitute(ep, at))
        assert at[0] <= 2.8973
    assert answers == ["accepted", "accepted", "clamped", "position_limit"]
    assert at[0] == pytest.approx(2.8973)


# --- remote-to-local handoff ----------------------------------------------------------

def test_handoff_takes_over_a_settled_remote_claim(sessions):  # noqa: F811
    s = loopback(sessions)
    ep, mine = running(s)
    s.report_proprio(joint_pos=LATEST)
    assert s.handoff_remote_to_local() == ACCEPTED  # no claim: nothing to hand back

    s._testing_engage("remote-1", "teleop")
    assert wait_until(lambda: state(s) == ("Intervention(Settle)", "remote-1"), timeout=5.0)
    assert s.jog("joint", 0, 1, 0.1) == (False, "conflicting_claim", "another intervention claim is active")
    assert s.status()["active_claim_id"] == "remote-1"

    assert s.handoff_remote_to_local() == ACCEPTED
    assert state(s) == ("Running", None)
    assert s.jog("joint", 0, 1, 0.1) == ACCEPTED
    claim = s.status()["active_claim_id"]
    # While the local claim holds, a handoff changes nothing.
    assert s.handoff_remote_to_local() == ACCEPTED
    assert s.status()["active_claim_id"] == claim
    s.jog_release()
    assert state(s) == ("Running", None)


def test_handoff_is_unavailable_before_the_remote_claim_settles(sessions):  # noqa: F811
    # The hold-first engage waits for the hold verb; a hold that does not
    # return keeps the remote claim in its engage phase.
    release_hold = threading.Event()
    entered = threading.Event()

    def hold():
        entered.set()
        release_hold.wait(10.0)

    s = loopback(sessions, hold=hold)
    try:
        running(s)
        s._testing_engage("remote-1", "teleop")
        assert entered.wait(5.0)
        # The hold is handed out before the step's status is published.
        assert wait_until(lambda: state(s) == ("Intervention(Engage)", "remote-1"), timeout=5.0)
        assert s.handoff_remote_to_local() == (
            False, "takeover_unavailable", "remote-to-local takeover is legal only from an engaged SETTLE claim")
        assert s.status()["active_claim_id"] == "remote-1"
    finally:
        release_hold.set()
    assert wait_until(lambda: state(s) == ("Intervention(Settle)", "remote-1"), timeout=5.0)
    assert s.handoff_remote_to_local() == ACCEPTED


# --- after shutdown -----------------------------------------------------------------

SHUT_DOWN = "the session is shutting down"

# (case, call, outcome: a value, or (exception, message))
AFTER_SHUTDOWN = [
    ("jog", lambda s: s.jog("joint", 0, 1, 0.1), (False, "shutting_down", SHUT_DOWN)),
    ("jog with a bad kind", lambda s: s.jog("Joint", 0, 1, 0.1), BAD_KIND),
    ("jog_heartbeat", lambda s: s.jog_heartbeat(), (False, "shutting_down", SHUT_DOWN)),
    ("handoff_remote_to_local", lambda s: s.handoff_remote_to_local(), (False, "shutting_down", SHUT_DOWN)),
    ("jog_release", lambda s: s.jog_release(), None),
    ("request_hold", lambda s: s.request_hold("stop"), (RuntimeError, SHUT_DOWN)),
    ("request_hold, blank reason first", lambda s: s.request_hold(" "),
     (ValueError, "invalid hold request: reason must be non-empty and at most 1024 UTF-8 bytes")),
    ("request_estop", lambda s: s.request_estop(), (RuntimeError, SHUT_DOWN)),
    # Reports and frames are refused as the hold request is: their
    # arguments are checked first.
    ("report_proprio", lambda s: s.report_proprio(joint_pos=LATEST), (RuntimeError, SHUT_DOWN)),
    ("report_proprio, unknown part", lambda s: s.report_proprio(part="left"),
     (ValueError, 'invalid declaration: action references unknown part "left"')),
    ("publish_frame", lambda s: s.publish_frame("wrist", rgb()), (RuntimeError, SHUT_DOWN)),
    ("publish_frame, unknown camera", lambda s: s.publish_frame("nope", rgb()),
     (RuntimeError, "unknown camera \"nope\" (not declared in the robot's cameras)")),
    ("publish_depth_preview", lambda s: s.publish_depth_preview("wrist", rgb()), (RuntimeError, SHUT_DOWN)),
]


@pytest.mark.parametrize("call,outcome", [c[1:] for c in AFTER_SHUTDOWN], ids=[c[0] for c in AFTER_SHUTDOWN])
def test_local_controls_after_shutdown(sessions, call, outcome):  # noqa: F811
    s = loopback(sessions)
    s.report_proprio(joint_pos=LATEST)
    s.shutdown()
    if isinstance(outcome, tuple) and isinstance(outcome[0], type):
        with pytest.raises(outcome[0]) as e:
            call(s)
        assert type(e.value) is outcome[0] and str(e.value) == outcome[1]
    else:
        assert call(s) == outcome


# --- hold and e-stop requests ----------------------------------------------------------

# (case, reason, exception or None)
HOLD_REASONS = [
    ("short", "operator pressed pause", None),
    ("padded", "  pause\t", None),
    ("1024 bytes", "x" * 1024, None),
    ("1024 bytes of 2-byte letters", "\u00e9" * 512, None),
    ("1025 bytes", "x" * 1025, ValueError),
    ("1025 bytes, one of them in a 2-byte letter", "x" * 1023 + "\u00e9", ValueError),
    ("empty", "", ValueError),
    ("white space only", " \t\n\u00a0\u3000", ValueError),
]


@pytest.mark.parametrize("reason,exc", [c[1:] for c in HOLD_REASONS], ids=[c[0] for c in HOLD_REASONS])
def test_request_hold_reasons(sessions, reason, exc):  # noqa: F811
    held = threading.Event()
    s = sessions(send=lambda c: None, hold=held.set)
    if exc is None:
        assert s.request_hold(reason) == "requested"
        # The registered callable runs on the core's dispatch thread.
        assert held.wait(5.0)
    else:
        with pytest.raises(exc) as e:
            s.request_hold(reason)
        assert str(e.value) == "invalid hold request: reason must be non-empty and at most 1024 UTF-8 bytes"
        assert not held.is_set()


def test_request_estop_runs_the_estop_callable(sessions):  # noqa: F811
    stopped = threading.Event()
    s = sessions(send=lambda c: None, hold=lambda: None, estop=stopped.set)
    got = s.request_estop()
    assert got == "requested" and type(got) is str
    assert stopped.wait(5.0)
    # Raised again: still only "requested".
    assert s.request_estop() == "requested"


# --- report_proprio -------------------------------------------------------------------

UNTAGGED = "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"
POSE = [1.0, 2.0, 3.0, 0.5, 0.5, 0.5, 0.5]
BIMANUAL = robot(composite(("left", joint_position(7, "l")), ("right", joint_position(7, "r"))))

# (case, robot, keyword arguments, exception, message)
REPORTS = [
    ("positions as a list", ARM7_TEXT, dict(joint_pos=LATEST), None, None),
    ("positions as a float64 array", ARM7_TEXT, dict(joint_pos=np.array(LATEST)), None, None),
    ("positions as a float32 array", ARM7_TEXT, dict(joint_pos=np.array(LATEST, dtype=np.float32)), None, None),
    ("everything", ARM7_TEXT, dict(joint_vel=[0.0] * 7, ee_pose=POSE, ee_pose_frame="tool", gripper=0.04,
                                   joint_pos=LATEST), None, None),
    ("nothing", ARM7_TEXT, dict(), None, None),
    ("no pose, empty frame", ARM7_TEXT, dict(ee_pose=None, ee_pose_frame=""), None, None),
    ("declared part", BIMANUAL, dict(part="left", joint_pos=LATEST), None, None),
    ("pose of 6", ARM7_TEXT, dict(ee_pose=POSE[:6]), ValueError,
     "ee_pose must have exactly 7 values (xyz position + wxyz orientation); got 6"),
    ("pose of 8", ARM7_TEXT, dict(ee_pose=np.zeros(8)), ValueError,
     "ee_pose must have exactly 7 values (xyz position + wxyz orientation); got 8"),
    ("pose of 0 before the empty frame", ARM7_TEXT, dict(ee_pose=[], ee_pose_frame=""), ValueError,
     "ee_pose must have exactly 7 values (xyz position + wxyz orientation); got 0"),
    ("pose without a frame", ARM7_TEXT, dict(ee_pose=POSE, ee_pose_frame=""), ValueError, UNTAGGED),
    ("velocities converted before positions", ARM7_TEXT, dict(joint_vel="abc", joint_pos=5), TypeError,
     "Can't extract `str` to `Vec`"),
    ("positions before the pose", ARM7_TEXT, dict(ee_pose="abc", joint_pos=5), TypeError,
     "'int' object is not an instance of 'Sequence'"),
    ("an element that is no float", ARM7_TEXT, dict(joint_pos=[0.0, "x"]), TypeError, None),
    ("unknown part", ARM7_TEXT, dict(part="left", joint_pos=LATEST), ValueError,
     'invalid declaration: action references unknown part "left"'),
    ("unknown part of a composite", BIMANUAL, dict(part="torso"), ValueError,
     'invalid declaration: action references unknown part "torso"'),
    ("gripper type", ARM7_TEXT, dict(gripper="open"), TypeError,
     "report_proprio() argument 'gripper' must be float or None, not str"),
    ("frame type", ARM7_TEXT, dict(ee_pose_frame=None), TypeError,
     "report_proprio() argument 'ee_pose_frame' must be str, not NoneType"),
    ("part None", ARM7_TEXT, dict(part=None), TypeError, "report_proprio() argument 'part' must be str, not NoneType"),
]


@pytest.mark.parametrize("robot_json,kwargs,exc,message", [c[1:] for c in REPORTS], ids=[c[0] for c in REPORTS])
def test_report_proprio(sessions, robot_json, kwargs, exc, message):  # noqa: F811
    s = sessions(robot_json=robot_json)
    if exc is None:
        assert s.report_proprio(**kwargs) is None
        return
    with pytest.raises(exc) as e:
        s.report_proprio(**kwargs)
    if message is not None:
        assert str(e.value) == message


def test_a_refused_report_leaves_the_jog_positions(sessions):  # noqa: F811
    s = loopback(sessions)
    ep, mine = running(s)
    s.report_proprio(joint_pos=LATEST)
    with pytest.raises(ValueError):
        s.report_proprio(joint_pos=[9.0] * 7, ee_pose=POSE[:6])
    # A report without positions keeps them too.
    s.report_proprio(gripper=0.01)
    assert s.jog("joint", 1, 1, 0.5) == ACCEPTED
    want = list(LATEST)
    want[1] += 0.5
    assert list(gate_until_substitute(ep, mine)) == pytest.approx(want)
    s.jog_release()


def recorded_proprio(directory):
    """Every proprioceptive sample of the recording's observation channel."""
    return [u.proprio for u in recorded_messages(directory, "/quodra/observations")
            if u.WhichOneof("payload") == "proprio"]


def test_reported_sample_is_recorded_as_given(sessions, tmp_path):  # noqa: F811
    s = sessions(recording_dir=str(tmp_path))
    ep, mine = running(s)
    pose = [1.0, 2.0, 3.0, 0.9, 0.1, 0.2, 0.3]  # w first, deliberately not normalised
    s.report_proprio(joint_vel=np.arange(7.0), ee_pose=np.array(pose), ee_pose_frame="tool", gripper=0.0)
    ep.gate(mine)
    ep.terminate("success")
    s.shutdown()  # the recording is closed once the reducer has stopped
    samples = [p for p in recorded_proprio(tmp_path) if p.HasField("ee_pose")]
    assert samples, "no recorded sample carries the pose"
    p = samples[-1]
    assert list(p.joint_vel) == [float(i) for i in range(7)]
    assert p.HasField("gripper") and p.gripper == 0.0
    assert p.ee_pose.frame_id == "tool"
    assert (p.ee_pose.position.x, p.ee_pose.position.y, p.ee_pose.position.z) == (1.0, 2.0, 3.0)
    r = p.ee_pose.rotation
    assert (r.w, r.x, r.y, r.z) == (0.9, 0.1, 0.2, 0.3)


# --- frames -------------------------------------------------------------------------------

H, W = 480, 640


def rgb(seed=0, shape=(H, W, 3)):
    return ((np.arange(math.prod(shape), dtype=np.uint32) + seed) % 251).astype(np.uint8).reshape(shape)


def fortran(shape=(H, W, 3)):
    return np.asfortranarray(rgb(shape=shape))


FRAME_TEXTS = {
    "publish_frame": (
        "frame must be a numpy uint8 ndarray shaped (height, width, 3)",
        "frame must be shaped (height, width, 3); got ",
        "frame must be a C-contiguous (row-major) numpy array \u2014 a Fortran-ordered array passes numpy's own "
        "(layout-agnostic) contiguity check but would transpose the pixel bytes this method assumes; call "
        "numpy.ascontiguousarray(frame) first",
    ),
    "publish_depth_preview": (
        "depth preview must be a numpy uint8 ndarray shaped (height, width, 3)",
        "depth preview must be shaped (height, width, 3); got ",
        "depth preview must be a C-contiguous (row-major) numpy array; call numpy.ascontiguousarray(frame) first",
    ),
}

# (case, the frame, which check refuses it: 0, 1 or 2, shape suffix for check 1)
BAD_FRAMES = [
    ("float32", lambda: rgb().astype(np.float32), 0, None),
    ("int8", lambda: rgb().astype(np.int8), 0, None),
    ("bool", lambda: rgb() > 3, 0, None),
    ("two dimensions", lambda: np.zeros((H, W * 3), np.uint8), 0, None),
    ("four dimensions", lambda: np.zeros((1, H, W, 3), np.uint8), 0, None),
    ("a list", lambda: rgb(shape=(2, 2, 3)).tolist(), 0, None),
    ("bytes", lambda: rgb().tobytes(), 0, None),
    ("a memoryview of an array", lambda: memoryview(rgb()), 0, None),
    ("None", lambda: None, 0, None),
    ("four channels", lambda: np.zeros((H, W, 4), np.uint8), 1, "[480, 640, 4]"),
    ("one channel", lambda: np.zeros((H, W, 1), np.uint8), 1, "[480, 640, 1]"),
    ("four channels, Fortran order: shape first", lambda: fortran((H, W, 4)), 1, "[480, 640, 4]"),
    ("Fortran order", fortran, 2, None),
    ("every second column", lambda: rgb(shape=(H, 2 * W, 3))[:, ::2], 2, None),
    ("channels reversed", lambda: rgb()[:, :, ::-1], 2, None),
]


@pytest.mark.parametrize("method", list(FRAME_TEXTS))
@pytest.mark.parametrize("make,check,suffix", [c[1:] for c in BAD_FRAMES], ids=[c[0] for c in BAD_FRAMES])
def test_frame_checks_in_order(sessions, method, make, check, suffix):  # noqa: F811
    s = loopback(sessions)
    frame = make()
    before = np.copy(frame) if isinstance(frame, np.ndarray) else None
    with pytest.raises(TypeError) as e:
        getattr(s, method)("wrist", frame)
    text = FRAME_TEXTS[method][check]
    assert str(e.value) == (text + suffix if suffix else text)
    if before is not None:
        assert np.array_equal(frame, before) and frame.flags.writeable
    assert s._ui_frame("wrist") is None


UNKNOWN_CAMERA = "unknown camera \"nope\" (not declared in the robot's cameras)"
WRONG_SIZE = ("camera \"wrist\": frame is {} bytes ({}x{} RGB8); expected 921600 bytes: 640x480 RGB8 at "
              "its declared resolution")

# (case, camera, frame, message)
REFUSED_BY_THE_SESSION = [
    ("undeclared camera", "nope", rgb, UNKNOWN_CAMERA),
    ("transposed size", "wrist", lambda: rgb(shape=(W, H, 3)),
     "camera \"wrist\": {} is 480x640 (array shape [640, 480, 3]); expected 640x480 (array shape [480, 640, 3]) "
     "at its declared resolution"),
    ("half size", "wrist", lambda: rgb(shape=(H // 2, W, 3)), WRONG_SIZE.format(460800, 640, 240)),
    ("another resolution", "wrist", lambda: rgb(shape=(240, 320, 3)), WRONG_SIZE.format(230400, 320, 240)),
    ("empty", "wrist", lambda: np.zeros((0, 0, 3), np.uint8), WRONG_SIZE.format(0, 0, 0)),
]


@pytest.mark.parametrize("method", list(FRAME_TEXTS))
@pytest.mark.parametrize("camera,make,message", [c[1:] for c in REFUSED_BY_THE_SESSION],
                         ids=[c[0] for c in REFUSED_BY_THE_SESSION])
def test_refused_frames_raise_and_are_not_kept(sessions, method, camera, make, message):  # noqa: F811
    s = loopback(sessions)
    first = rgb(seed=1)
    s.publish_frame("wrist", first)
    with pytest.raises(RuntimeError) as e:
        getattr(s, method)(camera, make())
    what = "frame" if method == "publish_frame" else "depth preview"
    assert type(e.value) is RuntimeError and str(e.value) == message.format(what)
    assert s._ui_frame("wrist") == (W, H, first.tobytes())
    assert s._ui_frame(camera) == (None if camera == "nope" else (W, H, first.tobytes()))


SURROGATE = "'utf-8' codec can't encode character '\\u{}' in position {}: surrogates not allowed in {}"
TOO_LARGE = "{}() argument '{}' must be {}, not int (too large to convert to float)"


def _calibration(**changed):
    given = dict(calibration_id="c", sample_id="s", camera="wrist", frame_sequence=1, frame_id="base", t_ns=0,
                 point_xyz=(0.0, 0.0, 0.0), depth_m=None)
    return lambda s: s.calibration_measurement_submit(**{**given, **changed})


# (case, call, exception, message): every refusal names its argument.
NAMED_ARGUMENT_ERRORS = [
    ("lone surrogate in a str", lambda s: s.start_episode("a\ud800"), UnicodeEncodeError,
     SURROGATE.format("d800", 1, "start_episode() argument 'task'")),
    ("lone surrogate in a mapping", lambda s: s.start_episode("t", task_metadata={"k": "\udc00"}),
     UnicodeEncodeError, SURROGATE.format("dc00", 0, "start_episode() argument 'task_metadata'")),
    ("lone surrogate in an optional str", lambda s: s.jog("joint", 0, 1, 0.1, part="\udfff"), UnicodeEncodeError,
     SURROGATE.format("dfff", 0, "jog() argument 'part'")),
    ("gripper beyond float", lambda s: s.start_episode("t").gate([0.0] * 7, gripper=10**400), TypeError,
     TOO_LARGE.format("gate", "gripper", "float or None")),
    ("step beyond float", lambda s: s.jog("joint", 0, 1, 10**400), TypeError,
     TOO_LARGE.format("jog", "step", "float")),
    ("depth beyond float", _calibration(depth_m=-(10**400)), TypeError,
     TOO_LARGE.format("calibration_measurement_submit", "depth_m", "float or None")),
    ("point beyond float", _calibration(point_xyz=(0.0, 10**400, 0.0)), TypeError,
     "calibration_measurement_submit() argument 'point_xyz' must hold floats, found an int too large to convert "
     "to float"),
]


@pytest.mark.parametrize("call,exc,message", [c[1:] for c in NAMED_ARGUMENT_ERRORS],
                         ids=[c[0] for c in NAMED_ARGUMENT_ERRORS])
def test_argument_errors_name_the_argument(sessions, call, exc, message):  # noqa: F811
    s = loopback(sessions)
    with pytest.raises(exc) as e:
        call(s)
    assert type(e.value) is exc and str(e.value) == message
    assert s.status()["claim_active"] is False


@pytest.mark.parametrize("loopback_plane", [True, False], ids=["media plane", "no uplink"])
def test_ui_frame_round_trip(sessions, loopback_plane):  # noqa: F811
    s = sessions(testing_loopback=loopback_plane, send=lambda c: None, hold=lambda: None)
    assert s._ui_frame("wrist") is None
    assert s._ui_frame("nope") is None
    frame = rgb(seed=7)
    assert s.publish_frame("wrist", frame) is None
    expected = frame.tobytes()
    # The caller's array is its own again: changing it changes nothing kept.
    frame[:] = 0
    got = s._ui_frame("wrist")
    assert got == (W, H, expected)
    assert type(got[0]) is int and type(got[2]) is bytes
    assert s._ui_frame("wrist") is not s._ui_frame("wrist")
    # A read-only array, and arguments by keyword.
    later = rgb(seed=9)
    later.setflags(write=False)
    s.publish_frame(camera="wrist", frame=later)
    assert s._ui_frame(camera="wrist") == (W, H, later.tobytes())


def test_depth_preview_leaves_the_ui_frame(sessions):  # noqa: F811
    s = loopback(sessions)
    s.publish_depth_preview("wrist", rgb(seed=3))
    assert s._ui_frame("wrist") is None
    frame = rgb(seed=4)
    s.publish_frame("wrist", frame)
    s.publish_depth_preview("wrist", rgb(seed=5))
    assert s._ui_frame("wrist") == (W, H, frame.tobytes())


def test_frames_from_several_threads_keep_one_whole_frame(sessions):  # noqa: F811
    s = loopback(sessions)
    frames = [rgb(seed=i) for i in range(4)]
    allowed = {f.tobytes() for f in frames}
    errors = []

    def publish(f):
        try:
            for _ in range(25):
                s.publish_frame("wrist", f)
                got = s._ui_frame("wrist")
                assert got is not None and got[2] in allowed
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=publish, args=(f,)) for f in frames]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30.0)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert s._ui_frame("wrist")[2] in allowed


def test_frames_and_depth_previews_leave_on_their_own_tracks(sessions):  # noqa: F811
    """What the loopback media plane receives: each accepted frame once, the
    depth previews on the camera's "/depth" track, nothing of a refused one."""
    cam = robot(joint_position(1), cameras=[{"name": "cam", "width": 4, "height": 2,
                                             "encoding": "CAMERA_ENCODING_RGB8"}])
    s = sessions(robot_json=cam, testing_loopback=True, send=lambda c: None, hold=lambda: None)
    frame = rgb(shape=(2, 4, 3))
    depth = rgb(seed=100, shape=(2, 4, 3))
    with pytest.raises(RuntimeError):
        s.publish_frame("cam", rgb(shape=(4, 2, 3)))
    with pytest.raises(TypeError):
        s.publish_frame("cam", np.asfortranarray(frame))
    s.publish_depth_preview("cam", depth)
    s.publish_frame("cam", frame)
    frame[:] = 0  # the caller's array is free again; what went out is a copy
    assert wait_until(lambda: s._testing_frames("cam") and s._testing_frames("cam/depth"), timeout=5.0)
    assert s._testing_frames("cam") == [rgb(shape=(2, 4, 3)).tobytes()]
    assert s._testing_frames("cam/depth") == [depth.tobytes()]
    assert s._ui_frame("cam") == (4, 2, rgb(shape=(2, 4, 3)).tobytes())


# (case, call, the TypeError's text): conversion errors of the requests and
# the frame methods.
ARGUMENT_ERRORS = [
    ("hold reason type", lambda s: s.request_hold(None), "request_hold() argument 'reason' must be str, not NoneType"),
    ("hold reason missing", lambda s: s.request_hold(), "request_hold() missing required argument 'reason' (pos 1)"),
    ("estop argument", lambda s: s.request_estop(1), "request_estop() takes at most 0 arguments (1 given)"),
    ("heartbeat keyword", lambda s: s.jog_heartbeat(now=1), "jog_heartbeat() got an unexpected keyword argument 'now'"),
    ("frame camera", lambda s: s.publish_frame(1, rgb()), "publish_frame() argument 'camera' must be str, not int"),
    ("frame missing", lambda s: s.publish_frame("wrist"), "publish_frame() missing required argument 'frame' (pos 2)"),
    ("depth camera", lambda s: s.publish_depth_preview(None, rgb()),
     "publish_depth_preview() argument 'camera' must be str, not NoneType"),
    ("ui camera", lambda s: s._ui_frame(b"wrist"), "_ui_frame() argument 'camera' must be str, not bytes"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in ARGUMENT_ERRORS], ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors_of_requests_and_frames(sessions, call, message):  # noqa: F811
    s = sessions()
    with pytest.raises(TypeError) as e:
        call(s)
    assert str(e.value) == message
