"""A simulated 7-joint arm run against the project's test control plane.

The plane (tools/testplane, a real gRPC server) listens on a Unix socket in a
temporary directory; this script plays its side through the plane's driver.
The arm is a small kinematic model ticking at 100 Hz: it integrates the
commanded joint positions under its joint velocity limits, reports its
proprioception and publishes a 64x48 camera frame.

  episode 1  the arm's own policy drives it; it ends "success"
  episode 2  the plane grants a claim to an agent and streams an intervention
             chunk, the gate substitutes it, the plane releases the claim, the
             policy resumes; it ends "success"
  episode 3  a local jog with heartbeats moves one joint; it ends "success"

Then the session shuts down and the recording is read back with the PyPI
`mcap` readers and protobuf's json_format (examples/read_recording.py), and a
summary is printed. Every wait has a deadline; the script exits non-zero when
anything the summary should show is missing.

usage: python examples/simulated_arm.py [RECORDING_DIR]
"""

from __future__ import annotations

import json
import math
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path
from typing import Any, Callable, Optional, TypeVar

import numpy as np
import numpy.typing as npt

import quodra_sdk

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tools" / "testplane"))
sys.path.insert(0, str(HERE))

from demo_run import DemoError, read_back, run, verdict  # noqa: E402
from driver import TestPlane  # noqa: E402

ROBOT = HERE / "robots" / "arm7_sim_camera.json"
CAMERA = "wrist"
RATE_HZ = 100.0
PERIOD = 1.0 / RATE_HZ
# Generous bounds: the demo waits for conditions, never for fixed times,
# but it never waits forever either.
PATIENCE_S = 20.0
JOG_JOINT = 1
JOG_STEP = 0.02
JOG_STEPS = 10

Floats = npt.NDArray[np.float64]
T = TypeVar("T")


def wait_for(what: str, pred: Callable[[], Optional[T]], timeout_s: float = PATIENCE_S,
             loop: Optional[ControlLoop] = None) -> T:
    """Polls `pred` until it is true; raises DemoError at the deadline or
    when the control loop failed."""
    end = time.monotonic() + timeout_s
    while True:
        if loop is not None:
            loop.check()
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            raise DemoError(f"gave up after {timeout_s:.0f} s waiting for {what}")
        time.sleep(0.01)


# ---------------------------------------------------------------- the arm


class SimArm:
    """Joint state integrating commanded positions, rate-limited by the
    declared joint velocities and clamped to the joint limits."""

    def __init__(self, robot: dict[str, Any]) -> None:
        joints = robot["actionSpace"]["jointPosition"]["joints"]
        self.names = [j["name"] for j in joints]
        self.lo = np.array([j["minPosition"] for j in joints])
        self.hi = np.array([j["maxPosition"] for j in joints])
        self.vmax = np.array([j["maxVelocity"] for j in joints])
        cam = next(c for c in robot["cameras"] if c["name"] == CAMERA)
        self.frame_shape = (cam["height"], cam["width"], 3)
        self.ready: Floats = np.clip(np.array([0.0, -0.3, 0.0, -1.8, 0.0, 1.5, 0.8]), self.lo, self.hi)
        self._lock = threading.Lock()
        self._q: Floats = self.ready.copy()
        self._target: Floats = self.ready.copy()
        self.sent_steps = 0
        self.holds = 0

    # Verbs: called on the SDK's verb thread.
    def send(self, chunk: quodra_sdk.Chunk) -> None:
        steps = chunk.steps
        if steps:
            self.command(steps[-1][0])
        with self._lock:
            self.sent_steps += len(steps)

    def hold(self) -> None:
        with self._lock:
            self._target = self._q.copy()
            self.holds += 1

    def resume(self) -> None:
        pass

    def home(self) -> None:
        self.command(self.ready)

    def estop(self) -> None:
        self.hold()

    # The robot side.
    def command(self, values: Any) -> None:
        target = np.asarray(values, dtype=np.float64)
        if target.shape != self._q.shape or not np.all(np.isfinite(target)):
            raise ValueError(f"bad joint command {values!r}")
        with self._lock:
            self._target = np.clip(target, self.lo, self.hi)

    def step(self, dt: float) -> Floats:
        with self._lock:
            self._q += np.clip(self._target - self._q, -self.vmax * dt, self.vmax * dt)
            return self._q.copy()

    def joints(self) -> Floats:
        with self._lock:
            return self._q.copy()

    def render(self) -> npt.NDArray[np.uint8]:
        """A camera frame: one bar per joint, its height the joint's place
        between its limits."""
        h, w, _ = self.frame_shape
        frame = np.zeros(self.frame_shape, dtype=np.uint8)
        frame[:, :] = (24, 24, 32)
        q = self.joints()
        width = w // len(q)
        for j, v in enumerate(q):
            level = int(round((v - self.lo[j]) / (self.hi[j] - self.lo[j]) * (h - 1)))
            frame[h - 1 - level:, j * width + 1:(j + 1) * width - 1] = (40 + 30 * j, 200, 255 - 30 * j)
        return frame


def policy(arm: SimArm, t: float) -> Floats:
    """The arm's own controller: a slow wave around the ready pose."""
    wave = np.array([0.25 * math.sin(2 * math.pi * 0.3 * t + j) for j in range(len(arm.ready))])
    action: Floats = np.clip(arm.ready + wave, arm.lo, arm.hi)
    return action


# ---------------------------------------------------------------- the control loop


class ControlLoop:
    """The robot's 100 Hz loop on its own thread: report proprioception,
    offer the policy's action to the gate of the attached episode, command
    what the gate answers, integrate, publish a camera frame now and then.

    Running beside the main thread lets the gate keep ticking while the
    main thread waits on the plane or on a jog engage."""

    FRAME_EVERY = 5  # ticks: 20 frames a second

    def __init__(self, session: quodra_sdk.Session, arm: SimArm) -> None:
        self.session = session
        self.arm = arm
        self._lock = threading.Lock()
        self._episode: Optional[quodra_sdk.Episode] = None
        self._stop = threading.Event()
        self.error: Optional[BaseException] = None
        self.ticks = 0
        self.kinds: Counter[str] = Counter()  # last_gate.kind of the attached episode's ticks
        self.last_substitute = 0  # the tick number of the latest substitute
        self.frames = 0
        self.last_frame: Optional[npt.NDArray[np.uint8]] = None
        self.offered: dict[str, int] = {}  # episode id -> ticks offered to its gate
        self._thread = threading.Thread(target=self._run, name="sim-arm-loop", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def attach(self, episode: quodra_sdk.Episode) -> None:
        with self._lock:
            self._episode = episode
            self.kinds = Counter()

    def detach(self) -> Counter[str]:
        """Stops offering ticks; returns the decisions the episode saw."""
        with self._lock:
            if self._episode is not None:
                self.offered[self._episode.id] = sum(self.kinds.values())
            self._episode = None
            return Counter(self.kinds)

    def counts(self) -> Counter[str]:
        with self._lock:
            return Counter(self.kinds)

    def stream_dry(self, ticks: int) -> bool:
        """Steps were substituted, and none for the last `ticks` ticks."""
        with self._lock:
            return self.kinds["substitute"] > 0 and self.ticks - self.last_substitute >= ticks

    def check(self) -> None:
        if self.error is not None:
            raise DemoError(f"the control loop failed: {self.error!r}") from self.error

    def stop(self, timeout_s: float = 5.0) -> None:
        self._stop.set()
        self._thread.join(timeout_s)
        if self._thread.is_alive():
            raise DemoError("the control loop did not stop")

    def _run(self) -> None:
        try:
            next_tick = time.monotonic()
            t0 = next_tick
            while not self._stop.is_set():
                q = self.arm.joints()
                self.session.report_proprio(joint_pos=q)
                with self._lock:
                    episode = self._episode
                    if episode is not None:
                        action = policy(self.arm, next_tick - t0)
                        command = episode.gate(action, obs=q)
                        last = episode.last_gate
                        kind = last.kind if last is not None else "none"
                        self.kinds[kind] += 1
                        if kind == "substitute":
                            self.last_substitute = self.ticks
                        if command is not None:
                            self.arm.command(command)
                self.arm.step(PERIOD)
                with self._lock:
                    self.ticks += 1
                if self.ticks % self.FRAME_EVERY == 0:
                    frame = self.arm.render()
                    self.session.publish_frame(CAMERA, frame)
                    self.frames += 1
                    self.last_frame = frame
                next_tick += PERIOD
                delay = next_tick - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                else:
                    next_tick = time.monotonic()  # fell behind: do not race to catch up
        except BaseException as e:  # reported to the main thread, never lost
            self.error = e


# ---------------------------------------------------------------- the plane's side


class PlaneSide:
    """What a supervising plane does, as JSON pushed on the gate stream."""

    AGENT = {"kind": "ACTOR_KIND_AGENT", "id": "agent-demo", "display_name": "Demo agent"}

    def __init__(self, plane: Any) -> None:
        self.plane = plane

    def gate_messages(self, arm_name: str) -> list[dict[str, Any]]:
        return [m[arm_name] for m in self.plane.command("received", stream="gate")["messages"] if arm_name in m]

    def ack(self, directive_id: str, timeout_s: float = PATIENCE_S,
            loop: Optional[ControlLoop] = None) -> dict[str, Any]:
        def find() -> Optional[dict[str, Any]]:
            for a in self.gate_messages("ack"):
                if a.get("directive_id") == directive_id:
                    return a
            return None

        found = wait_for(f"the acknowledgement of directive {directive_id!r}", find, timeout_s, loop)
        if not found.get("accepted"):
            raise DemoError(f"directive {directive_id!r} refused: {found.get('reason', '')}")
        return found

    @staticmethod
    def claim(kind: str, claim_id: str, directive_id: str) -> dict[str, Any]:
        return {"claim": {"kind": kind, "directive_id": directive_id,
                          "claim": {"claim_id": claim_id, "source_name": "agent", "actor": PlaneSide.AGENT}}}

    @staticmethod
    def chunk(rows: list[Floats], seq: int, step_ns: int = 10_000_000) -> dict[str, Any]:
        return {"intervention_chunk": {
            "actions": [{"joint_position": {"values": [float(v) for v in row]}, "t_offset_ns": str(i * step_ns)}
                        for i, row in enumerate(rows)],
            "seq": str(seq), "t_emitted_ns": str(seq), "source_id": "plane-agent",
        }}

    def grant_with_chunk(self, claim_id: str, rows: list[Floats]) -> None:
        # The grant and the first chunk leave back to back, as a plane sends them.
        self.plane.command("push", stream="gate", messages=[
            self.claim("CLAIM_DIRECTIVE_KIND_GRANT", claim_id, f"{claim_id}-grant"), self.chunk(rows, 1)])

    def release(self, claim_id: str) -> None:
        self.plane.command("push", stream="gate",
                           message=self.claim("CLAIM_DIRECTIVE_KIND_RELEASE", claim_id, f"{claim_id}-release"))


# ---------------------------------------------------------------- the demo


def status_is(session: quodra_sdk.Session, **want: Any) -> bool:
    st = session.status()
    return all(st.get(k) == v for k, v in want.items())


def run_episode_1(session: quodra_sdk.Session, loop: ControlLoop) -> quodra_sdk.Episode:
    episode = session.start_episode("wave: the arm's own policy")
    loop.attach(episode)
    wait_for("100 passed ticks", lambda: loop.counts()["pass"] >= 100, loop=loop)
    kinds = loop.detach()
    episode.terminate("success")
    print(f"episode 1 {episode.id}: {sum(kinds.values())} ticks ({dict(kinds)}), outcome {episode.outcome}")
    return episode


def run_episode_2(session: quodra_sdk.Session, loop: ControlLoop, plane_side: PlaneSide,
                  arm: SimArm) -> quodra_sdk.Episode:
    episode = session.start_episode("wave, with an agent's takeover")
    loop.attach(episode)
    wait_for("50 passed ticks before the takeover", lambda: loop.counts()["pass"] >= 50, loop=loop)

    # The agent's chunk: half a second moving joint 1 and joint 3 from where
    # the arm is now towards a reach pose.
    start = arm.joints()
    goal = np.clip(start + np.array([0.0, 0.35, 0.0, 0.3, 0.0, 0.0, 0.0]), arm.lo, arm.hi)
    rows = [start + (goal - start) * (i + 1) / 50 for i in range(50)]
    plane_side.grant_with_chunk("claim-agent-1", rows)
    plane_side.ack("claim-agent-1-grant", loop=loop)
    # Played out when the gate has substituted none of its steps for 20 ticks.
    wait_for("the chunk's steps substituted at the gate", lambda: loop.stream_dry(20), loop=loop)
    reached = arm.joints()

    plane_side.release("claim-agent-1")
    plane_side.ack("claim-agent-1-release", loop=loop)
    wait_for("the claim to go and the policy to drive again",
             lambda: status_is(session, claim_active=False, gate_mode="Passthrough"), loop=loop)
    resumed_from = loop.counts()["pass"]
    wait_for("50 passed ticks after the release", lambda: loop.counts()["pass"] >= resumed_from + 50, loop=loop)
    kinds = loop.detach()
    episode.terminate("success")
    moved = float(np.max(np.abs(reached - start)))
    print(f"episode 2 {episode.id}: {sum(kinds.values())} ticks ({dict(kinds)}), "
          f"the agent moved the arm up to {moved:.3f} rad, outcome {episode.outcome}")
    return episode


def run_episode_3(session: quodra_sdk.Session, loop: ControlLoop,
                  arm: SimArm) -> tuple[quodra_sdk.Episode, float]:
    episode = session.start_episode("jog one joint by hand")
    loop.attach(episode)
    wait_for("20 passed ticks before the jog", lambda: loop.counts()["pass"] >= 20, loop=loop)
    before = arm.joints()[JOG_JOINT]
    for n in range(JOG_STEPS):
        # Each step starts from the latest reported joint positions.
        session.report_proprio(joint_pos=arm.joints())
        accepted, code, detail = session.jog("joint", JOG_JOINT, +1, JOG_STEP)
        if not accepted:
            raise DemoError(f"jog step {n + 1} refused: {code}: {detail}")
        substituted = loop.counts()["substitute"]
        ok, code, detail = session.jog_heartbeat()
        if not ok:
            raise DemoError(f"jog heartbeat refused: {code}: {detail}")
        wait_for(f"jog step {n + 1} at the gate", lambda: loop.counts()["substitute"] > substituted, loop=loop)
    session.jog_release()
    wait_for("the local jog claim to go", lambda: status_is(session, claim_active=False), loop=loop)
    after = arm.joints()[JOG_JOINT]
    resumed_from = loop.counts()["pass"]
    wait_for("20 passed ticks after the jog", lambda: loop.counts()["pass"] >= resumed_from + 20, loop=loop)
    kinds = loop.detach()
    episode.terminate("success")
    print(f"episode 3 {episode.id}: {sum(kinds.values())} ticks ({dict(kinds)}), "
          f"jog moved {arm.names[JOG_JOINT]} by {after - before:+.3f} rad, outcome {episode.outcome}")
    return episode, float(after - before)


def check_plane_saw(plane: Any) -> list[str]:
    """What the plane received: episode events on the gate stream, and the
    camera's stills on the observation stream."""
    gate = plane.command("received", stream="gate")["messages"]
    events = [m["event"] for m in gate if "event" in m]
    observations = plane.command("received", stream="observations")["messages"]
    stills = [o["still"] for o in observations if "still" in o]
    proprio = sum(1 for o in observations if "proprio" in o)
    print(f"the plane received {len(events)} episode events, {proprio} proprioceptive samples, "
          f"{len(stills)} camera stills")
    problems: list[str] = []
    if not events:
        problems.append("the plane received no episode event")
    if not stills:
        problems.append("the plane received no camera still")
    elif any((s.get("camera"), s.get("width"), s.get("height")) != (CAMERA, 64, 48) for s in stills):
        problems.append(f"a still is not a 64x48 frame of {CAMERA!r}: {stills[0]}")
    return problems


def main(out_dir: Path) -> int:
    robot_text = ROBOT.read_text()
    robot = json.loads(robot_text)
    arm = SimArm(robot)
    problems: list[str] = []

    with tempfile.TemporaryDirectory(prefix="quodra-plane-") as sock_dir, \
            TestPlane.start(listen=f"unix:{sock_dir}/plane.sock") as plane:
        plane.command("scenario", features=["quodra.v0.plane.acks", "quodra.v0.obs.stills"])
        session = quodra_sdk.init(
            "simulated-arm", robot_text,
            send=arm.send, hold=arm.hold, resume=arm.resume, home=arm.home, estop=arm.estop,
            estop_hardware=True, estop_latency_bound_ns=50_000_000,
            recording_dir=str(out_dir), transport_url=plane.url)
        loop = ControlLoop(session, arm)
        try:
            wait_for("the registration with the plane", lambda: session.status()["plane_registered"])
            plane.command("wait_live", stream="gate", count=1, timeout_s=PATIENCE_S)
            print(f"registered with the test plane at {plane.url}")
            loop.start()
            ep1 = run_episode_1(session, loop)
            ep2 = run_episode_2(session, loop, PlaneSide(plane), arm)
            ep3, jogged = run_episode_3(session, loop, arm)
            expected = {ep1.id: ("success", False), ep2.id: ("success", True), ep3.id: ("success", False)}
            if jogged < JOG_STEP:
                problems.append(f"the jog moved the joint by {jogged:+.3f} rad only")
            loop.stop()
            loop.check()
            # The UI shows the last frame the loop published, byte for byte.
            ui = session._ui_frame(CAMERA)
            if ui is None or ui[:2] != (arm.frame_shape[1], arm.frame_shape[0]) \
                    or loop.last_frame is None or ui[2] != loop.last_frame.tobytes():
                problems.append(f"the UI frame of {CAMERA!r} is not the last one published ({ui and ui[:2]})")
            else:
                print(f"camera {CAMERA!r}: {loop.frames} frames published, the UI shows the last, {ui[0]}x{ui[1]}")
            # Stills leave at the camera's still rate: wait for one, bounded.
            wait_for("a camera still at the plane", lambda: any(
                "still" in o for o in plane.command("received", stream="observations")["messages"]))
            problems += check_plane_saw(plane)
        finally:
            if loop._thread.is_alive():
                loop.stop()
            session.shutdown()

    print(f"session shut down; reading {out_dir} back")
    return report(out_dir, expected, loop.offered, problems)


def report(out_dir: Path, expected: dict[str, tuple[str, bool]], offered: dict[str, int],
           problems: list[str]) -> int:
    summary = read_back(out_dir, problems)
    by_id = {s["episode_id"]: s for s in summary}
    for episode_id, (outcome, takeover) in expected.items():
        s = by_id.get(episode_id)
        if s is None:
            problems.append(f"episode {episode_id} is not in the recording")
            continue
        if s["outcome"] != outcome:
            problems.append(f"episode {episode_id} ended {s['outcome']!r}, not {outcome!r}")
        if s["ticks"] == 0:
            problems.append(f"episode {episode_id} recorded no tick")
        # Every tick offered to the gate before the episode ended is in its file.
        if s["ticks"] != offered.get(episode_id):
            problems.append(f"episode {episode_id} recorded {s['ticks']} ticks, {offered.get(episode_id)} offered")
        if takeover:
            if s["substituted"] == 0:
                problems.append(f"episode {episode_id} recorded no substituted tick")
            if s["sources"] != ["agent"] or "agent" not in s["actors"]:
                problems.append(f"episode {episode_id}: the agent is not among who acted ({s['actors']})")
            if s["actors"][-1:] != ["policy"]:
                problems.append(f"episode {episode_id}: the policy did not act last ({s['actors']})")
    if not any("local-ui-jog" in s["sources"] and s["substituted"] > 0 for s in summary):
        problems.append("no episode records a local jog step")
    if len(summary) != len(expected):
        problems.append(f"{len(summary)} episodes recorded, {len(expected)} expected")
    return verdict(problems, "demo complete: every episode read back as played")


if __name__ == "__main__":
    run(main, "quodra-sim-arm-")
