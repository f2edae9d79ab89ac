"""Helpers shared by the binding suites (test_binding_*.py): robot
descriptions, session fixtures, thread listings and bounded waits. Holds no
tests of its own."""

import collections
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import quodra_sdk

from conftest import REPO

ARM7_TEXT = (REPO / "examples" / "robots" / "arm7_joint_position.json").read_text()


def _without_speed_limits(text):
    doc = json.loads(text)
    for joint in doc["actionSpace"]["jointPosition"]["joints"]:
        joint.pop("maxVelocity", None)
    return json.dumps(doc)


# The same arm with no declared joint speeds: a takeover's steps then play
# however far apart they lie, which suits tests about anything else. The
# speed checks are tested on robots that declare them.
ARM7_FREE_TEXT = _without_speed_limits(ARM7_TEXT)


def robot(space=None, **fields):
    """A robot description as JSON text; `space` is the action space object."""
    doc = dict(fields)
    if space is not None:
        doc["actionSpace"] = space
    return json.dumps(doc)


def joints(n, prefix="j"):
    return [{"name": f"{prefix}{i + 1}"} for i in range(n)]


def joint_position(n, prefix="j", **extra):
    return {"jointPosition": {"joints": joints(n, prefix)}, "rateHz": 100, **extra}


def ee_delta(frame="tool", rotation="ROTATION_ENCODING_ROTVEC", delta_frame="DELTA_FRAME_BASE", **extra):
    return {"eeDelta": {"frameId": frame, "rotationEncoding": rotation, "deltaFrame": delta_frame},
            "rateHz": 100, **extra}


def composite(*parts, rate=100):
    return {"composite": {"parts": [{"name": n, "space": s} for n, s in parts]}, "rateHz": rate}


PARALLEL_GRIPPER = {"parallel": {"openValue": 1.0, "closedValue": 0.0, "actionDim": -1}}


def native_threads():
    """OS names of this process's threads."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile (at open or at read)
            pass
    return sorted(names)


def quodra_threads():
    return [n for n in native_threads() if n.startswith("quodra-")]


def started_since(before):
    """Session threads running now that were not in `before` (a list from
    quodra_threads()). A thread of an earlier test may end meanwhile: that
    is no thread started."""
    return sorted((collections.Counter(quodra_threads()) - collections.Counter(before)).elements())


def current_thread_os_name():
    import threading

    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


def os_name(full):
    """What the kernel keeps of a thread name: its first 15 bytes."""
    return full.encode()[:15].decode(errors="ignore")


def wait_until(predicate, timeout=5.0, interval=0.005):
    """Polls `predicate` until it holds; False after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


class Logged:
    """The messages logged on "quodra_sdk" while the block runs, as
    (level name, message)."""

    def __enter__(self):
        import logging

        outer = self
        self.messages = []

        class H(logging.Handler):
            def emit(self, record):
                outer.messages.append((record.levelname, record.getMessage()))

        self.logger = logging.getLogger("quodra_sdk")
        self.handler = H()
        self.logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self.handler)


def wait_for_no_quodra_threads(timeout=10.0):
    """True once no thread of any session is left. Sessions of earlier tests
    that only the cyclic collector frees are collected first; the platform's
    reaper thread ends by itself once idle."""
    import gc

    gc.collect()
    return wait_until(lambda: not quodra_threads(), timeout)


# A program started in the background by a non-interactive shell inherits
# SIGINT ignored, and Python then installs no KeyboardInterrupt handler: the
# child gets the handler an interactive program has, whoever runs the suite.
_DEFAULT_SIGINT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter; the finished process."""
    return subprocess.run([sys.executable, "-c", _DEFAULT_SIGINT + textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, cwd=str(REPO))


@pytest.fixture
def sessions():
    """make(**kwargs) -> a session on the 7-joint arm (without declared joint
    speeds) unless robot_json is given; every session made is shut down
    after the test."""
    made = []

    def make(robot_json=ARM7_FREE_TEXT, project="tests", **kwargs):
        s = quodra_sdk.create_session(project, robot_json, **kwargs)
        made.append(s)
        return s

    yield make
    for s in made:
        s.shutdown()
    # Dropped here, not whenever the fixture's frame goes: the last handle
    # joins the verb thread.
    made.clear()


@pytest.fixture
def unraisable(monkeypatch):
    """The reports that reach sys.unraisablehook during the test, as
    (exception type, message, object)."""
    seen = []

    def hook(u):
        seen.append((u.exc_type, str(u.exc_value), u.object))

    monkeypatch.setattr(sys, "unraisablehook", hook)
    return seen


def recorded_messages(directory, topic):
    """Every message of `topic` in the recordings of `directory`, file by
    file in name order and in recording order within a file, decoded with
    the PyPI mcap reader."""
    from mcap.reader import make_reader
    from mcap_protobuf.decoder import DecoderFactory

    out = []
    for path in sorted(Path(directory).glob("*.mcap")):
        with open(path, "rb") as f:
            reader = make_reader(f, decoder_factories=[DecoderFactory()])
            out += [message for _, _, _, message in reader.iter_decoded_messages(topics=[topic])]
    return out


def recorded_actions(directory):
    """(values, gripper) of every recorded action, in recording order."""
    return [(list(a.joint_position.values), a.gripper.position if a.HasField("gripper") else None)
            for chunk in recorded_messages(directory, "/quodra/actions") for a in chunk.actions]
