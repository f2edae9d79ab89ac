"""A first session, offline: a 7-joint arm with `send` and `hold` verbs and a
recording directory. One episode of 200 control ticks at 100 Hz, every tick
offered to the gate; the episode ends with "success", the session shuts
down, and the episode's manifest line is printed.

usage: python examples/quickstart.py [RECORDING_DIR]
"""

import math
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

import quodra_sdk

ROBOT = Path(__file__).resolve().parent / "robots" / "arm7_joint_position.json"
TICKS = 200
RATE_HZ = 100.0


class Arm:
    """Stands in for the robot's driver: remembers what it was told."""

    def __init__(self) -> None:
        self.sent = 0
        self.held = 0
        self.commanded = 0

    def command(self, values: object) -> None:
        # What the control loop sends: whatever the gate returned.
        self.commanded += 1

    def send(self, chunk: quodra_sdk.Chunk) -> None:
        # Called on the SDK's verb thread when someone else drives the arm.
        self.sent += len(chunk.steps)

    def hold(self) -> None:
        self.held += 1

    # The description grants the plane these verbs too: each needs its callable.
    def resume(self) -> None:
        pass

    def home(self) -> None:
        pass

    def estop(self) -> None:
        pass  # a real driver cuts the motors' power here


def policy(t: float) -> npt.NDArray[np.float64]:
    """The integrator's own controller: a slow sine on every joint."""
    return np.array([0.3 * math.sin(2 * math.pi * 0.2 * t + j) for j in range(7)])


def main(out_dir: Path) -> None:
    arm = Arm()
    session = quodra_sdk.init(
        "quickstart",
        ROBOT.read_text(),
        send=arm.send,
        hold=arm.hold,
        resume=arm.resume,
        home=arm.home,
        estop=arm.estop,
        recording_dir=str(out_dir),
    )
    try:
        episode = session.start_episode("wave all seven joints")
        period = 1.0 / RATE_HZ
        next_tick = time.monotonic()
        passed = 0
        for i in range(TICKS):
            action = policy(i * period)
            command = episode.gate(action, obs=action, gripper=0.04)
            if command is action:
                passed += 1  # pass-through: the loop sends its own action
            if command is not None:
                arm.command(command)  # send what the gate returned; nothing on None
            next_tick += period
            time.sleep(max(0.0, next_tick - time.monotonic()))
        episode.terminate("success")
        print(f"episode {episode.id}: {passed}/{TICKS} ticks passed, outcome {episode.outcome}, "
              f"{episode.records_dropped} records dropped")
    finally:
        session.shutdown()

    lines = (Path(out_dir) / "manifest.jsonl").read_text().splitlines()
    print(lines[-1])


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(Path(sys.argv[1]))
    else:
        with tempfile.TemporaryDirectory(prefix="quodra-quickstart-") as tmp:
            main(Path(tmp))
