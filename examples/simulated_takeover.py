"""The takeover of examples/simulated_arm.py, offline: no control plane, the
remote side played in-process through the session's test hooks.

A session made with `quodra_sdk.init(..., _testing=True)` has a loopback
media plane and the `_testing_*` hooks, each of which runs the session's own
code path for what a remote party would send:

  _testing_engage       grants and engages a claim, as a plane's claim directive
  _testing_push_chunk   one intervention step, as a plane's intervention chunk
  _testing_release      releases the claim
  _testing_mark_done    ends the live episode, as a plane's mark-done directive
  _testing_frames       the frames the (loopback) media plane received

One episode: the arm's policy drives, an agent takes over and its steps are
substituted at the gate, the claim is released, the policy drives again, and
the episode is marked done "success". The recording is then read back and
summarised as simulated_arm.py does; the script exits non-zero when anything
is missing. The hooks are private and may change: this is a testing aid.

usage: python examples/simulated_takeover.py [RECORDING_DIR]
"""

from __future__ import annotations

import json
import sys
import time
from collections import Counter
from pathlib import Path
from typing import Callable

import numpy as np

import quodra_sdk

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from demo_run import DemoError, read_back, run, verdict  # noqa: E402
from simulated_arm import CAMERA, PERIOD, ROBOT, SimArm, policy  # noqa: E402

CLAIM = "claim-offline-1"
# A bound on every wait, counted in ticks of the 100 Hz loop (20 s).
PATIENCE_TICKS = 2000


class Loop:
    """The robot's loop, run inline: every `tick` reports proprioception,
    gates the policy's action, commands what the gate answers, integrates
    the arm and now and then publishes a camera frame."""

    def __init__(self, session: quodra_sdk.Session, arm: SimArm, episode: quodra_sdk.Episode) -> None:
        self.session, self.arm, self.episode = session, arm, episode
        self.kinds: Counter[str] = Counter()
        self.n = 0
        self.t0 = self.next = time.monotonic()

    def tick(self) -> None:
        q = self.arm.joints()
        self.session.report_proprio(joint_pos=q)
        command = self.episode.gate(policy(self.arm, self.next - self.t0), obs=q)
        last = self.episode.last_gate
        self.kinds[last.kind if last is not None else "none"] += 1
        if command is not None:
            self.arm.command(command)
        self.arm.step(PERIOD)
        self.n += 1
        if self.n % 5 == 0:
            self.session.publish_frame(CAMERA, self.arm.render())
        self.next += PERIOD
        delay = self.next - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            self.next = time.monotonic()

    def until(self, what: str, pred: Callable[[], bool], limit: int = PATIENCE_TICKS) -> None:
        """Ticks until `pred` holds; a bounded wait."""
        for _ in range(limit):
            if pred():
                return
            self.tick()
        if not pred():
            raise DemoError(f"gave up after {limit} ticks waiting for {what}")


def main(out_dir: Path) -> int:
    robot_text = ROBOT.read_text()
    arm = SimArm(json.loads(robot_text))
    problems: list[str] = []

    session = quodra_sdk.init("simulated-takeover", robot_text, _testing=True,
                              send=arm.send, hold=arm.hold, resume=arm.resume, home=arm.home,
                              estop=arm.estop, recording_dir=str(out_dir))
    try:
        episode = session.start_episode("wave, with an agent's takeover (offline)")
        loop = Loop(session, arm, episode)
        loop.until("50 passed ticks", lambda: loop.kinds["pass"] >= 50)

        session._testing_engage(CLAIM, "agent")
        loop.until("the claim to settle", lambda: session.status()["episode_state"] == "Intervention(Settle)")
        # The agent's steps: joint 2 and joint 4 towards a reach pose. The
        # hook sends a chunk of one step, and a newer chunk replaces the steps
        # of an older one still waiting, so each step is sent once the gate
        # played the one before.
        start = arm.joints()
        goal = np.clip(start + np.array([0.0, 0.3, 0.0, 0.25, 0.0, 0.0, 0.0]), arm.lo, arm.hi)
        rows = [start + (goal - start) * (i + 1) / 30 for i in range(30)]
        for n, row in enumerate(rows, 1):
            session._testing_push_chunk(row.tolist())
            loop.until(f"the agent's step {n} at the gate", lambda: loop.kinds["substitute"] >= n)
        moved = float(np.max(np.abs(arm.joints() - start)))

        session._testing_release(CLAIM)
        loop.until("the policy to drive again", lambda: session.status()["gate_mode"] == "Passthrough"
                   and not session.status()["claim_active"])
        resumed_from = loop.kinds["pass"]
        loop.until("30 passed ticks after the release", lambda: loop.kinds["pass"] >= resumed_from + 30)
        session._testing_mark_done("success", "the agent's reach is done")
        offered = loop.n
        print(f"episode {episode.id}: {loop.n} ticks ({dict(loop.kinds)}), "
              f"the agent moved the arm up to {moved:.3f} rad, outcome {episode.outcome}")
        sent = session._testing_frames(CAMERA)
        print(f"camera {CAMERA!r}: {loop.n // 5} frames published, {len(sent)} reached the media plane")
        if not sent:
            problems.append(f"no frame of {CAMERA!r} reached the media plane")
    finally:
        session.shutdown()

    summary = read_back(out_dir, problems)
    if len(summary) != 1:
        problems.append(f"{len(summary)} episodes recorded, 1 expected")
    for s in summary:
        if s["outcome"] != "success":
            problems.append(f"the episode ended {s['outcome']!r}")
        if s["substituted"] == 0:
            problems.append("no substituted tick was recorded")
        # Every tick offered to the gate before the episode ended is in its file.
        if s["ticks"] != offered:
            problems.append(f"{s['ticks']} ticks recorded, {offered} offered")
        if s["actors"] != ["policy", "agent", "policy"]:
            problems.append(f"who acted: {s['actors']}, expected policy > agent > policy")
        if s["sources"] != ["agent"]:
            problems.append(f"chunk sources: {s['sources']}, expected the agent's")
    return verdict(problems, "takeover complete: the recording reads back as played")


if __name__ == "__main__":
    run(main, "quodra-takeover-")
