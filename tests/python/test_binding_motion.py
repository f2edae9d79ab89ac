"""What reaches the robot, end to end: a 2-joint arm whose joints declare
maxVelocity 1 rad/s, a loop ticking at 100 Hz that sends what `gate`
returns, callables that record when they are called, and the project's test
control plane (a real gRPC server on a Unix socket) streaming the claims and
chunks. A takeover plays on its chunk's timeline: a smooth chunk with no hold
between its steps at the loop's rate, the eighth takeover of a session as
soon as the first, late steps at their planned spacing rather than fast, at
the gate and through `send`; a takeover step that would move a joint faster
than declared from the robot's last command (over its planned spacing, or one
control period) is not played, and is said once per claim; a blend goes on
from a moving loop; a slow `send` skips steps, says so once, and hands back
to the gate; the e-stop is called at once beside a running callable and no
send begins after it; `status()["gate_hold"]` says why the gate holds; a
callable running 5 s is said."""

import json
import re
import sys
import threading
import time

import numpy as np
import pytest

from conftest import REPO
from test_binding_support import Logged, recorded_actions, recorded_messages, robot, sessions, wait_until  # noqa: F401

sys.path.insert(0, str(REPO / "tools" / "testplane"))
from driver import TestPlane  # noqa: E402

MAX_V = 1.0  # rad/s, each joint's declared maximum velocity
ARM2 = robot({"jointPosition": {"joints": [{"name": "j1", "maxVelocity": MAX_V}, {"name": "j2", "maxVelocity": MAX_V}]},
              "rateHz": 100},
             grants=[{"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]}, {"verb": "VERB_HOLD"},
                     {"verb": "VERB_ESTOP"}])
CLAIM = {"claim_id": "claim-1", "source_name": "console", "actor": {"kind": "ACTOR_KIND_TELEOPERATOR", "id": "op-1"}}
TICK_S = 0.01
# How much sooner than planned a recorded step may come: the recording
# callables' own timing, not the SDK's. Bursts came 2-3 ms apart.
EARLY_S = 0.005
# What the recorded times may add to a move between two commands.
SLACK_RAD = 0.05
LIMIT_WARNING = "(further limit refusals under this claim are not logged)"


class Arm:
    """The robot: every command it got, as (time, values, how), and the
    calls of its callables. `hold` and `send` block while told to."""

    def __init__(self):
        self.commands = []
        self.sends = []  # [entered, returned or None] per call
        self.send_s = 0.0  # how long each `send` takes
        self.holds, self.estops = [], []  # hold: [entered, returned or None]
        self.hold_blocks, self.send_blocks = threading.Event(), threading.Event()
        self.unblock = threading.Event()
        self.hold_raises = False

    def send(self, chunk):
        [(values, _, _)] = chunk.steps
        call = [time.monotonic(), None]
        self.sends.append(call)
        self.commands.append((call[0], tuple(values), "send"))
        if self.send_s:
            time.sleep(self.send_s)
        if self.send_blocks.is_set():
            self.unblock.wait(10)
        call[1] = time.monotonic()

    def hold(self):
        call = [time.monotonic(), None]
        self.holds.append(call)
        if self.hold_blocks.is_set():
            self.unblock.wait(10)
        call[1] = time.monotonic()
        if self.hold_raises:
            raise RuntimeError("the brakes did not engage")

    def estop(self):
        self.estops.append(time.monotonic())

    def got(self, how):
        return [c for c in self.commands if c[2] == how]

    def assert_never_too_fast(self):
        """No two consecutive commands moved a joint faster than declared."""
        cmds = sorted(self.commands)
        for (t0, v0, h0), (t1, v1, h1) in zip(cmds, cmds[1:]):
            moved = max(abs(a - b) for a, b in zip(v0, v1))
            assert moved <= MAX_V * (t1 - t0) + SLACK_RAD, ((t0, v0, h0), (t1, v1, h1))


class Loop:
    """The integrator's loop on its own thread: offers `policy(t)` (zeros by
    default) every `period` s, on a fixed schedule, and gives the arm what
    `gate` returns; keeps (time, kind) of every tick."""

    def __init__(self, ep, arm, period=TICK_S, policy=None, width=2):
        self.ep, self.arm, self.period = ep, arm, period
        self.policy = policy or (lambda t, zeros=np.zeros(width): zeros)
        self.ticks = []
        self.ticking = threading.Lock()  # held across a tick; a stall holds it
        self.end = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        due = time.monotonic()
        while True:
            with self.ticking:
                if self.end.is_set() or self.ep.done:
                    return
                cmd = self.ep.gate(self.policy(time.monotonic()))
                t, kind = time.monotonic(), self.ep.last_gate.kind
                self.ticks.append((t, kind))
                if cmd is not None:
                    self.arm.commands.append((t, tuple(cmd), "loop" if kind == "pass" else "gate"))
            # A fixed schedule; after a stall it starts afresh.
            due = max(due + self.period, time.monotonic())
            time.sleep(max(0.0, due - time.monotonic()))

    def stall(self):
        self.ticking.acquire()

    def resume(self):
        self.ticking.release()

    def stop(self):
        self.end.set()
        if self.ticking.locked():
            self.ticking.release()
        self.thread.join(10)


def step(values, offset_s):
    return {"joint_position": {"values": list(values)}, "t_offset_ns": str(round(offset_s * 1e9))}


def ramp(start, n, per_step, interval_s, first_offset_s=0.0):
    """n steps of joint 1 from `start`, `per_step` apart, `interval_s` apart."""
    return [step((start + i * per_step, 0.0), first_offset_s + i * interval_s) for i in range(n)]


class Cell:
    """A session on the test plane with an arm and a ticking loop (`period`
    s, offering `policy(t)`); `desc` describes the robot."""

    def __init__(self, plane, make, desc=ARM2, period=TICK_S, policy=None, width=2, **kwargs):
        self.plane, self.arm, self.seq = plane, Arm(), 0
        self.period, self.policy, self.width = period, policy, width
        verbs = dict(send=self.arm.send, hold=self.arm.hold, estop=self.arm.estop)
        verbs.update(kwargs)
        self.s = make(desc, transport_url=plane.url, **verbs)
        assert wait_until(lambda: self.s.status()["plane_registered"], 30)
        plane.command("wait_live", stream="gate", count=1, timeout_s=30)
        self.loop = None
        self.open_episode()

    def open_episode(self):
        if self.loop:
            self.loop.stop()
        self.ep = self.s.start_episode("pick")
        self.loop = Loop(self.ep, self.arm, self.period, self.policy, self.width)
        assert wait_until(lambda: self.loop.ticks and self.s.status()["episode_state"] == "Running", 10)

    def status(self, key):
        return self.s.status()[key]

    def push(self, *messages):
        self.plane.command("push", stream="gate", messages=list(messages))

    def grant(self, claim=CLAIM, settle=True):
        self.push({"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "directive_id": "grant-" + claim["claim_id"],
                             "claim": claim}})
        if settle:
            assert wait_until(lambda: self.status("episode_state") == "Intervention(Settle)", 10)

    def chunk(self, steps):
        self.seq += 1
        self.push({"intervention_chunk": {"seq": str(self.seq), "source_id": "console", "actions": steps}})

    def bypass(self):
        """The loop stops ticking; half a second later the SDK drives."""
        self.loop.stall()
        assert wait_until(lambda: self.status("gate_mode") == "Bypass", 10)

    def release(self, claim=CLAIM):
        self.push({"claim": {"kind": "CLAIM_DIRECTIVE_KIND_RELEASE", "directive_id": "release-" + claim["claim_id"],
                             "claim": claim}})
        assert wait_until(lambda: self.status("episode_state") == "Running", 10), self.status("episode_state")

    def faults(self):
        return [m["event"]["fault"] for m in self.plane.command("received", stream="gate")["messages"]
                if "fault" in m.get("event", {})]


@pytest.fixture
def plane(tmp_path):
    with TestPlane.start(listen=f"unix:{tmp_path / 'plane.sock'}") as p:
        p.command("scenario", features=["quodra.v0.plane.acks"])
        yield p


@pytest.fixture
def cell(plane, sessions):  # noqa: F811
    """make(**callables) -> a Cell; its loop ends before its session."""
    made = []

    def make(**kwargs):
        made.append(Cell(plane, sessions, **kwargs))
        return made[-1]

    yield make
    for c in made:
        c.arm.unblock.set()
        c.loop.stop()


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


# --- due steps play at their planned spacing ------------------------------------------------

# (case, through send: the loop stalls first, the steps)
PACING = [
    # Ramps at exactly the limit from where the loop left the robot. Half a
    # second of the first is due when the SDK starts driving; all of the
    # others are due when they arrive.
    ("backlog through send", True, ramp(0.0, 30, 0.02, 0.02)),
    ("steps in the past, at the gate", False, ramp(0.0, 11, 0.05, 0.05, first_offset_s=-1.0)),
    ("steps in the past, through send", True, ramp(0.0, 11, 0.05, 0.05, first_offset_s=-1.0)),
]


@pytest.mark.parametrize("through_send,steps", [c[1:] for c in PACING], ids=[c[0] for c in PACING])
def test_due_steps_play_at_their_planned_spacing(cell, through_send, steps):
    c = cell()
    c.grant()
    if through_send:
        c.bypass()
    with Logged() as logged:
        c.chunk(steps)
        how = "send" if through_send else "gate"
        assert wait_until(lambda: len(c.arm.got(how)) >= len(steps), 10), c.arm.got(how)
    played = c.arm.got(how)
    assert np.allclose([v for _, v, _ in played], values_of(steps)), played
    interval = (int(steps[1]["t_offset_ns"]) - int(steps[0]["t_offset_ns"])) * 1e-9
    # A step may play up to half a control period before its time.
    assert min(gaps([t for t, _, _ in played])) >= interval - TICK_S / 2 - EARLY_S, gaps([t for t, _, _ in played])
    c.arm.assert_never_too_fast()
    assert [m for m in logged.messages if "refused" in m[1]] == []
    assert c.faults() == []


# --- a chunk's own timeline ----------------------------------------------------------------

GRANTS = [{"verb": "VERB_HOLD"}, {"verb": "VERB_ESTOP"}]


def described(space, kind):
    return robot(space, grants=[{"verb": "VERB_SEND", "sendInterfaces": [kind]}] + GRANTS)


def arm2(rate=100, **chunking):
    space = {"jointPosition": {"joints": [{"name": "j1", "maxVelocity": MAX_V}, {"name": "j2", "maxVelocity": MAX_V}]},
             "rateHz": rate}
    if chunking:
        space["chunking"] = chunking
    return described(space, "SPACE_KIND_JOINT_POSITION")


VEL2 = described({"jointVelocity": {"joints": [{"name": "w1"}, {"name": "w2"}]}, "rateHz": 100},
                 "SPACE_KIND_JOINT_VELOCITY")
EE = described({"eeDelta": {"frameId": "tool", "rotationEncoding": "ROTATION_ENCODING_ROTVEC",
                            "deltaFrame": "DELTA_FRAME_BASE"}, "rateHz": 100}, "SPACE_KIND_EE_POSE_DELTA")


def velocity_steps(n, interval_s):
    """n steps of joint velocities, each its own (0.001 i rad/s on w1)."""
    return [{"joint_velocity": {"values": [0.001 * (i + 1), 0.0]}, "t_offset_ns": str(round(i * interval_s * 1e9))}
            for i in range(n)]


def ee_steps(n, interval_s):
    """n end-effector deltas, each its own (i um along x)."""
    return [{"ee_delta": {"linear": {"x": 1e-6 * (i + 1), "y": 0.0, "z": 0.0}, "angular": {"x": 0.0, "y": 0.0, "z": 0.0}},
             "t_offset_ns": str(round(i * interval_s * 1e9))} for i in range(n)]


def first_values(steps):
    """What identifies each step: its first value as the robot gets it."""
    out = []
    for s in steps:
        if "joint_position" in s:
            out.append(s["joint_position"]["values"][0])
        elif "joint_velocity" in s:
            out.append(s["joint_velocity"]["values"][0])
        else:
            out.append(s["ee_delta"]["linear"]["x"])
    return out


# (case, robot, its width, loop rate in Hz, the chunk): steps at the robot's
# rate, at 50-70% of the declared speed where one is declared.
SMOOTH = [
    ("joint position, 50 Hz", arm2(50), 2, 50, ramp(0.0, 20, 0.014, 0.02)),
    ("joint position, 100 Hz", arm2(100), 2, 100, ramp(0.0, 30, 0.007, 0.01)),
    ("joint position, a 101 Hz loop against 10 ms steps", arm2(100), 2, 101, ramp(0.0, 30, 0.007, 0.01)),
    ("joint position, 500 Hz", arm2(500), 2, 500, ramp(0.0, 40, 0.001, 0.002)),
    ("joint velocity, 100 Hz", VEL2, 2, 100, velocity_steps(30, 0.01)),
    ("eeDelta, 100 Hz", EE, 6, 100, ee_steps(30, 0.01)),
]


@pytest.mark.parametrize("desc,width,hz,steps", [c[1:] for c in SMOOTH], ids=[c[0] for c in SMOOTH])
def test_a_smooth_chunk_plays_with_no_hold_between_its_steps(cell, desc, width, hz, steps):
    c = cell(desc=desc, period=1.0 / hz, width=width)
    c.grant()
    with Logged() as logged:
        c.chunk(steps)
        assert wait_until(lambda: len(c.arm.got("gate")) >= len(steps), 10), c.arm.got("gate")
    played = c.arm.got("gate")
    assert [v[0] for _, v, _ in played] == pytest.approx(first_values(steps))
    first, last = played[0][0], played[-1][0]
    kinds = [k for t, k in c.loop.ticks if first <= t <= last]
    # A tick a little early plays its step. A loop that stalls for longer
    # than a control period holds once after it; a loaded machine may do
    # that now and then. Before, nearly every step held.
    assert kinds.count("hold") <= max(2, len(steps) // 10), kinds
    assert [m for m in logged.messages if "refused" in m[1]] == []
    assert c.faults() == []


def test_the_eighth_takeover_of_a_session_starts_as_soon_as_the_first(cell):
    c = cell()
    late = []
    for i in range(8):
        claim = dict(CLAIM, claim_id=f"claim-{i}")
        c.grant(claim)
        n = len(c.arm.got("gate"))
        pushed = time.monotonic()
        c.chunk(ramp(0.005, 3, 0.005, 0.01))
        assert wait_until(lambda: len(c.arm.got("gate")) >= n + 3, 10)
        late.append(c.arm.got("gate")[n][0] - pushed)
        c.release(claim)
        # The loop's own zeros again, from where the takeover left the arm.
        assert wait_until(lambda: c.arm.commands[-1][2] == "loop", 10)
    # Each starts within the playout delay and a few ticks of the plane's
    # push; before, each started about 100 ms later than the one before.
    assert max(late) < 0.25, late
    assert late[-1] < late[0] + 0.1, late
    assert c.faults() == []


# --- speed at the robot's input ------------------------------------------------------------

# (case, through send, chunks before the refused one, the refused chunk)
TOO_FAST = [
    ("one-step chunks 0 then 2.5 rad", False, [[step((0.0, 0.0), 0)]], [step((2.5, 0.0), 0)]),
    ("a chunk starting 2.5 rad from where the last ended", False, [ramp(0.0, 5, 0.01, 0.02)],
     ramp(2.54, 5, 0.01, 0.02)),
    ("a takeover 3 rad from the loop's last command", False, [], ramp(3.0, 3, 0.01, 0.02)),
    ("a takeover 3 rad from the loop's last command, through send", True, [], ramp(3.0, 3, 0.01, 0.02)),
    ("one-step chunks 0 then 2.5 rad, through send", True, [[step((0.0, 0.0), 0)]], [step((2.5, 0.0), 0)]),
    # The robot stands at its last command during a pause and would follow
    # a new one within one control period: 0.25 rad 0.3 s later is 25 rad/s
    # (over the pause, 0.83).
    ("a far step after a hold", False, [[step((0.0, 0.0), 0)]], [step((0.25, 0.0), 0.3)]),
    ("a far step after a stall, through send", True, [[step((0.0, 0.0), 0)]], [step((0.25, 0.0), 0.3)]),
]


def values_of(steps):
    return [tuple(s["joint_position"]["values"]) for s in steps]


@pytest.mark.parametrize("through_send,before,refused", [c[1:] for c in TOO_FAST], ids=[c[0] for c in TOO_FAST])
def test_a_takeover_step_too_fast_for_the_robot_is_not_played(cell, through_send, before, refused):
    c = cell()
    c.grant()
    if through_send:
        c.bypass()
    how = "send" if through_send else "gate"
    with Logged() as logged:
        for steps in before:
            c.chunk(steps)
            want = values_of(steps)
            assert wait_until(lambda: [v for _, v, _ in c.arm.got(how)][-len(want):] == want, 10)
        n_played = len(c.arm.got(how))
        c.chunk(refused)
        assert wait_until(lambda: c.faults(), 10)
        # Said once, to the robot's side and to the plane; the rest of the
        # chunk went with its step.
        assert wait_until(lambda: [m for m in logged.messages if "refused" in m[1]], 10)
        # The same once more under this claim: not played, not said again.
        c.chunk(refused)
        last = c.arm.commands[-1][1]
        ticks = len(c.loop.ticks)
        after = int(refused[-1]["t_offset_ns"]) * 1e-9 + 0.1
        time.sleep(after)
        assert through_send or len(c.loop.ticks) > ticks
        # A step within the limit still plays.
        c.chunk([step((last[0] + 0.01, last[1]), 0)])
        assert wait_until(lambda: len(c.arm.got(how)) == n_played + 1, 10)
        time.sleep(0.2)  # what a second refusal would have said meanwhile
    assert [v for _, v, _ in c.arm.got(how)][n_played:] == [(last[0] + 0.01, last[1])]
    assert set(values_of(refused)).isdisjoint(v for _, v, _ in c.arm.commands)
    if not through_send:
        # The refused step's tick answered hold: no tick substituted it.
        assert {k for _, k in c.loop.ticks[ticks:]} <= {"hold", "substitute"}
    c.arm.assert_never_too_fast()
    [fault] = c.faults()
    assert (fault["kind"], fault["source"]) == ("FAULT_KIND_VALIDATION_ERROR", "agent-chunk")
    assert fault["detail"].startswith("chunk refused: joint j1 would move "), fault
    assert "beyond its declared maximum velocity 1" in fault["detail"]
    warned = [m for m in logged.messages if "refused" in m[1]]
    assert warned == [("WARNING", f"intervention chunk refused: {fault['detail'][len('chunk refused: '):]} "
                                  f"{LIMIT_WARNING} (kind=limit, source=agent-chunk)")]


# --- blends and a slow send -------------------------------------------------------------------

SPEED = 0.4  # rad/s, the moving loop's


# (case, the robot's chunking, whether ticks blend)
BLENDS = [
    ("linear interpolation declared: blends within speed", {"interpolation": "INTERPOLATION_LINEAR"}, True),
    ("no interpolation declared: the steps as they are", {}, False),
]


@pytest.mark.parametrize("chunking,blends", [c[1:] for c in BLENDS], ids=[c[0] for c in BLENDS])
def test_a_blend_goes_on_from_a_moving_loop(cell, chunking, blends):
    start = time.monotonic()
    c = cell(desc=arm2(100, **chunking), policy=lambda t: np.array([SPEED * (t - start), 0.0]),
             handoff_kind="immediate", handoff_ns=200_000_000)
    assert wait_until(lambda: len(c.arm.got("loop")) > 5, 10)
    with Logged() as logged:
        c.grant()
        # The plane plans from the robot's last command and goes on at the
        # loop's speed.
        last = c.arm.got("loop")[-1][1][0]
        c.chunk(ramp(last + SPEED * TICK_S, 40, SPEED * TICK_S, TICK_S))
        assert wait_until(lambda: len(c.arm.got("gate")) >= 40, 10), c.arm.got("gate")
    kinds = {k for _, k in c.loop.ticks}
    assert ("blend" in kinds) == blends, kinds
    c.arm.assert_never_too_fast()
    assert [m for m in logged.messages if "refused" in m[1]] == []
    assert c.faults() == []


# (case, robot, width, the chunk: 100 steps 10 ms apart)
SLOW_SEND = [
    ("joint position", ARM2, 2, ramp(0.0, 100, 0.005, 0.01)),
    ("joint velocity", VEL2, 2, velocity_steps(100, 0.01)),
    ("eeDelta", EE, 6, ee_steps(100, 0.01)),
]


@pytest.mark.parametrize("desc,width,steps", [c[1:] for c in SLOW_SEND], ids=[c[0] for c in SLOW_SEND])
def test_a_slow_send_skips_steps_says_so_once_and_hands_back_to_the_gate(cell, desc, width, steps):
    c = cell(desc=desc, width=width)
    c.arm.send_s = 0.025
    c.grant()
    with Logged() as logged:
        c.bypass()
        c.chunk(steps)
        assert wait_until(lambda: len(c.arm.got("send")) >= 5, 10)
        c.loop.resume()
        want = first_values(steps)
        assert wait_until(lambda: c.arm.commands[-1][1][0] == pytest.approx(want[-1]), 10), c.arm.commands[-5:]
        time.sleep(0.1)
    played = [(t, v[0], how) for t, v, how in sorted(c.arm.commands) if how in ("send", "gate")]
    got = [v for _, v, _ in played]
    # In order, none twice, none invented; some skipped through send.
    indices = [min(range(len(want)), key=lambda i: abs(want[i] - v)) for v in got]
    assert indices == sorted(set(indices)), got
    assert len(got) < len(want)
    # One writer at a time: no step from the gate while a `send` ran.
    for t, _, how in played:
        if how == "gate":
            assert not any(a <= t <= (b or float("inf")) for a, b in c.arm.sends), t
    if desc == ARM2:
        c.arm.assert_never_too_fast()
    skipped = [m for m in logged.messages if "takeover steps skipped" in m[1]]
    assert len(skipped) == 1, logged.messages
    assert re.match(r"\d+ takeover steps skipped: send was slower than their chunk's plan", skipped[0][1]), skipped
    assert [m for m in logged.messages if "refused" in m[1]] == []
    assert c.faults() == []


# --- the e-stop beside a running callable ----------------------------------------------------

def test_the_estop_is_called_beside_a_running_hold_and_no_send_begins_after_it(cell):
    c = cell()
    assert c.status("gate_hold") is None
    c.grant()
    c.bypass()
    c.chunk(ramp(0.01, 100, 0.01, 0.02))  # 2 s of steps through send
    assert wait_until(lambda: len(c.arm.got("send")) >= 3, 10)
    c.arm.hold_blocks.set()
    assert c.s.request_hold("operator") == "requested"
    assert wait_until(lambda: len(c.arm.holds) == 2, 10)  # the engage's, then this one
    assert c.status("gate_hold") == "stop call running"
    requested = time.monotonic()
    assert c.s.request_estop() == "requested"
    assert wait_until(lambda: c.arm.estops, 5)
    assert c.arm.estops[0] - requested < 0.5
    assert c.arm.holds[-1][1] is None  # the hold still runs
    assert c.status("gate_hold") == "stop call running"
    c.arm.unblock.set()
    assert wait_until(lambda: c.arm.holds[-1][1] is not None and c.ep.done, 10)
    assert c.status("gate_hold") == "e-stopped episode"
    time.sleep(0.2)  # ten more steps of the ramp were due by now
    assert [t for t, _, _ in c.arm.got("send") if t >= requested] == []
    assert len(c.arm.estops) == 1
    c.open_episode()
    assert c.status("gate_hold") is None


# --- status()["gate_hold"] ------------------------------------------------------------------

def _becomes(c, value, timeout=10):
    """gate_hold once it reads `value` (or what it reads when it never did)."""
    wait_until(lambda: c.status("gate_hold") == value, timeout)
    return c.status("gate_hold")


def _request_hold_runs(c):
    c.arm.hold_blocks.set()
    c.s.request_hold("operator")
    assert wait_until(lambda: c.arm.holds, 10)
    seen = [c.status("gate_hold")]
    c.arm.unblock.set()
    assert wait_until(lambda: c.arm.holds[0][1] is not None, 10)
    ticks = len(c.loop.ticks)
    assert wait_until(lambda: c.loop.ticks[ticks:], 10)
    assert c.loop.ticks[-1][1] == "pass"
    return seen + [c.status("gate_hold")]


def _hold_fails(c):
    c.arm.hold_raises = True
    c.grant(settle=False)
    seen = [_becomes(c, "failed hold")]
    assert c.status("episode_state") == "Intervention(Engage)"
    c.loop.stop()
    c.ep.terminate("abort")
    seen.append(_becomes(c, None))
    c.open_episode()
    return seen + [c.status("gate_hold")]


def _engage_hold_runs(c):
    c.arm.hold_blocks.set()
    c.grant(settle=False)
    assert wait_until(lambda: c.arm.holds, 10)
    seen = [c.status("gate_hold")]
    assert c.status("episode_state") == "Intervention(Engage)"
    c.arm.unblock.set()
    assert wait_until(lambda: c.status("episode_state") == "Intervention(Settle)", 10)
    return seen + [_becomes(c, None)]


def _engage_behind_a_running_send(c):
    # A takeover driven through `send`, which is still running when the
    # claim is released and a second one is granted: the second engage's
    # `hold` waits behind it.
    c.grant()
    c.bypass()
    c.arm.send_blocks.set()
    c.chunk([step((0.01, 0.0), 0)])
    assert wait_until(lambda: c.arm.got("send"), 10)
    c.loop.resume()
    c.push({"claim": {"kind": "CLAIM_DIRECTIVE_KIND_RELEASE", "directive_id": "release-1", "claim": CLAIM}})
    assert wait_until(lambda: c.status("episode_state") == "Running", 10), c.status("episode_state")
    c.grant(dict(CLAIM, claim_id="claim-2"), settle=False)
    assert wait_until(lambda: c.status("episode_state") == "Intervention(Engage)", 10)
    seen = [c.status("gate_hold")]
    assert len(c.arm.holds) == 1  # the first engage's
    c.arm.unblock.set()
    assert wait_until(lambda: c.status("episode_state") == "Intervention(Settle)", 10)
    return seen + [_becomes(c, None)]


# (case, what the session goes through, gate_hold at each of its moments)
GATE_HOLDS = [
    ("request_hold's hold runs, then returned", _request_hold_runs, ["stop call running", None]),
    # The running call is said before the engage it serves.
    ("a hold-first engage whose hold runs, then settled", _engage_hold_runs, ["stop call running", None]),
    ("a hold-first engage whose hold fails, until its episode ends", _hold_fails, ["failed hold", None, None]),
    ("a hold-first engage waiting behind a running send, then settled", _engage_behind_a_running_send,
     ["hold-first engage", None]),
]


@pytest.mark.parametrize("scenario,expected", [c[1:] for c in GATE_HOLDS], ids=[c[0] for c in GATE_HOLDS])
def test_gate_hold_says_why_the_gate_holds(cell, scenario, expected):
    c = cell()
    assert c.status("gate_hold") is None and c.loop.ticks[-1][1] == "pass"
    assert scenario(c) == expected


# --- a callable that does not return ----------------------------------------------------------

def test_a_callable_running_5_s_is_said_with_what_waits_and_its_return(sessions):  # noqa: F811
    """Costs the 5 s the SDK waits before it says a long call."""
    arm = Arm()
    arm.hold_blocks.set()
    s = sessions(ARM2, send=arm.send, hold=arm.hold, estop=arm.estop)
    with Logged() as logged:
        s.request_hold("operator")
        assert wait_until(lambda: arm.holds, 10)
        s.request_hold("again")  # waits behind the first
        assert wait_until(lambda: any("has run for" in m for _, m in logged.messages), 10)
        arm.unblock.set()
        assert wait_until(lambda: any("returned after" in m for _, m in logged.messages), 10)
        assert wait_until(lambda: len(arm.holds) == 2 and arm.holds[1][1] is not None, 10)
    said = [m for m in logged.messages if "callable" in m[1]]
    assert [level for level, _ in said] == ["WARNING", "WARNING"], said
    assert re.fullmatch(r"the `hold` callable has run for 5\.\d s without returning; waiting behind it: "
                        r"a requested hold \(verb=hold, running_ns=\d+\)", said[0][1]), said
    assert re.fullmatch(r"the `hold` callable returned after 5\.\d s \(verb=hold, running_ns=\d+\)", said[1][1]), said


# --- nothing after an e-stop or a hold, from the integrator's side ---------------------------

class Busy:
    """A Python thread at work beside the loop, competing for the interpreter."""

    def __init__(self):
        self.end = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.end.is_set():
            sum(range(500))

    def stop(self):
        self.end.set()
        self.thread.join(10)


def _takeover(s, plane, claim_id):
    """Opens an episode whose takeover the SDK sends through `send`: the loop
    ticks once, then stalls."""
    ep = s.start_episode("pick")
    ep.gate(np.zeros(2))
    assert wait_until(lambda: s.status()["episode_state"] == "Running", 10)
    plane.command("push", stream="gate", messages=[{"claim": {
        "kind": "CLAIM_DIRECTIVE_KIND_GRANT", "directive_id": "grant-" + claim_id,
        "claim": dict(CLAIM, claim_id=claim_id)}}])
    assert wait_until(lambda: s.status()["gate_mode"] == "Bypass", 10), s.status()["gate_mode"]
    return ep


def test_no_send_is_entered_after_request_estop_returned(plane, sessions):  # noqa: F811
    """Many e-stops at random moments against a takeover sent through `send`,
    steps 1.5 ms apart, with another Python thread at work."""
    box = {"returned": False, "late": 0, "sends": 0, "estops": 0}

    def send(chunk):
        if box["returned"]:
            box["late"] += 1
        box["sends"] += 1

    def estop():
        box["estops"] += 1

    s = sessions(ARM2, transport_url=plane.url, send=send, hold=lambda: None, estop=estop)
    assert wait_until(lambda: s.status()["plane_registered"], 30)
    plane.command("wait_live", stream="gate", count=1, timeout_s=30)
    busy = Busy()
    try:
        for n in range(5):
            box["returned"] = False
            ep = _takeover(s, plane, f"claim-{n}")
            sent = box["sends"]
            # 0.3 s of steps, 0.33 rad/s from the robot's last command: the
            # loop's zeros that opened the episode.
            plane.command("push", stream="gate", messages=[{"intervention_chunk": {
                "seq": str(n + 1), "source_id": "console", "actions": ramp(0.0, 200, 0.0005, 0.0015)}}])
            assert wait_until(lambda: box["sends"] >= sent + 3, 10)
            time.sleep(0.005 * n)
            assert s.request_estop() == "requested"
            box["returned"] = True
            assert wait_until(lambda: ep.done, 10)
            # An episode opened before `estop` returned would hold for good.
            assert wait_until(lambda: box["estops"] == n + 1 and s.status()["gate_hold"] == "e-stopped episode", 10)
            time.sleep(0.01)  # more steps were due meanwhile
    finally:
        busy.stop()
    assert box["late"] == 0


def test_an_estop_is_called_while_shutdown_waits(sessions):  # noqa: F811
    arm = Arm()
    arm.hold_blocks.set()
    s = sessions(ARM2, send=arm.send, hold=arm.hold, estop=arm.estop)
    s.request_hold("operator")
    assert wait_until(lambda: arm.holds, 10)
    closing = threading.Thread(target=s.shutdown)
    closing.start()
    try:
        assert wait_until(lambda: s.status()["shutdown"], 10)
        assert closing.is_alive()  # waits for the hold
        assert s.request_estop() == "requested"
        assert wait_until(lambda: arm.estops, 5)
        assert arm.holds[0][1] is None  # called beside the hold that shutdown waits for
    finally:
        arm.unblock.set()
        closing.join(10)
    with pytest.raises(RuntimeError, match="^the session is shutting down$"):
        s.request_estop()
    assert len(arm.estops) == 1


def _manifest(directory):
    path = directory / "manifest.jsonl"
    return [json.loads(x) for x in path.read_text().splitlines()] if path.exists() else []


def _events(directory):
    return [e for e in recorded_messages(directory, "/quodra/events")]


def _estop_faults(faults):
    return [(f["detail"], int(f["t_ns"])) for f in faults if f["kind"] == "FAULT_KIND_ESTOP"]


# (case, how `estop` behaves once released, shutdown while it runs)
ESTOPS = [
    ("slow", None, False),
    ("raising", RuntimeError("the relay did not open"), False),
    ("hung while shutdown waits", None, True),
]


@pytest.mark.parametrize("raises,shutdown", [c[1:] for c in ESTOPS], ids=[c[0] for c in ESTOPS])
def test_the_estop_is_a_fact_from_its_request(cell, tmp_path, raises, shutdown):
    """The episode ends "abort", the plane is told and the recording holds the
    e-stop at its request's time, while `estop` still runs; a failed `estop`
    is said as a failure, to the logger, the plane and the recording."""
    release, returned = threading.Event(), []

    def estop():
        release.wait(10)
        returned.append(time.monotonic())
        if raises:
            raise raises

    c = cell(estop=estop, recording_dir=str(tmp_path))
    closing = None
    with Logged() as logged:
        requested = time.monotonic()
        assert c.s.request_estop() == "requested"
        try:
            # Said once request_estop() returned.
            assert c.ep.done
            assert c.ep.outcome == "abort"
            assert c.status("episode_state") == "Terminal(Abort)"
            assert wait_until(lambda: _estop_faults(c.faults()), 5)
            [(detail, t_request)] = _estop_faults(c.faults())
            assert detail == "emergency stop"
            if shutdown:
                closing = threading.Thread(target=c.s.shutdown)
                closing.start()
                # The manifest says abort before `estop` returned.
                assert wait_until(lambda: _manifest(tmp_path), 10)
                assert _manifest(tmp_path)[0]["outcome"] == "TERMINAL_OUTCOME_ABORT"
            assert not returned
            time.sleep(0.2)
        finally:
            release.set()
        if closing:
            closing.join(10)
        assert wait_until(lambda: _manifest(tmp_path), 10)
        assert wait_until(lambda: len(_estop_faults(c.faults())) == (2 if raises else 1), 5)
    failed = [("ERROR", f"the `estop` callable failed: {raises!r}; the robot may not have stopped (verb=estop)")]
    assert [m for m in logged.messages if "estop" in m[1]] == (failed if raises else [])
    [entry] = _manifest(tmp_path)
    assert entry["outcome"] == "TERMINAL_OUTCOME_ABORT"
    told = _estop_faults(c.faults())
    recorded = [(e.fault.detail, e.fault.t_ns) for e in _events(tmp_path)
                if e.HasField("fault") and e.fault.kind == 1]  # FAULT_KIND_ESTOP
    assert recorded[0] == told[0] == ("emergency stop", t_request)
    if raises:
        # Said when it failed, 0.2 s and more after the request.
        assert told[1][0] == f"emergency stop failed: {raises!r}"
        assert told[1][1] - t_request >= 0.2e9
        assert recorded == told
    else:
        assert len(recorded) == 1
    assert returned[0] - requested >= 0.2


def test_a_hold_requested_while_a_send_waits_comes_first(cell):
    """Steps waiting behind a running `send` when a hold is requested are
    never sent: `hold` is called next, and nothing buffered before it plays
    after it; steps sent after the hold do."""
    c = cell()
    c.grant()
    c.bypass()
    c.arm.send_blocks.set()
    c.chunk(ramp(0.001, 5, 0.001, 0.01))
    assert wait_until(lambda: c.arm.sends, 10)  # the first step's `send` runs, blocked
    time.sleep(0.03)  # the next steps fall due behind it
    assert c.s.request_hold("operator") == "requested"
    c.arm.send_blocks.clear()
    c.arm.unblock.set()
    assert wait_until(lambda: len(c.arm.holds) == 2 and c.arm.holds[1][1] is not None, 10)
    time.sleep(0.1)  # the buffered steps were due by now
    assert [v for _, v, _ in c.arm.got("send")] == [(0.001, 0.0)]
    c.chunk([step((0.002, 0.0), 0)])
    assert wait_until(lambda: [v for _, v, _ in c.arm.got("send")][-1] == (0.002, 0.0), 10)


def test_sends_that_raise_are_recorded_as_failed_and_counted(cell, tmp_path):
    raised = []

    def send(chunk):
        [(values, _, _)] = chunk.steps
        if values[0] > 0.0035:
            c.arm.commands.append((time.monotonic(), tuple(values), "send"))
            return
        raised.append(values[0])
        raise RuntimeError("the bus is down")

    c = cell(send=send, recording_dir=str(tmp_path))
    c.grant()
    c.bypass()
    with Logged() as logged:
        c.chunk(ramp(0.001, 5, 0.0005, 0.01))  # 0.001 .. 0.003: every send raises
        assert wait_until(lambda: len(raised) == 5, 10)
        time.sleep(1.05)  # one warning a second: those left out are counted
        c.chunk([step((0.004, 0.0), 0)])
        assert wait_until(lambda: c.arm.got("send"), 10)
        assert wait_until(lambda: len([m for m in logged.messages if "send verb" in m[1]]) == 2, 5)
    assert [m for m in logged.messages if "send verb" in m[1]] == [
        ("WARNING", "the send verb's callable raised RuntimeError('the bus is down')"),
        ("WARNING", "the send verb's callable raised 4 more times since the last warning")]
    c.loop.stop()
    c.ep.terminate("success")
    assert wait_until(lambda: _manifest(tmp_path), 10)
    sent = [v for v, _ in recorded_actions(tmp_path) if len(v) == 2 and 0.001 <= v[0] < 0.01 and v[1] == 0.0]
    assert sent == [[0.004, 0.0]]
    failed = [e.fault for e in _events(tmp_path) if e.HasField("fault") and e.fault.source == "send"]
    assert [(f.detail, f.evidence["seq"]) for f in failed] == [
        ("the `send` callable failed: RuntimeError('the bus is down')", str(n)) for n in range(1, 6)]
