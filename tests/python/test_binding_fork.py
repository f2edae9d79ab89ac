"""A forked child makes and uses a session of its own, whatever the parent's
threads were doing at the fork (recording their first ticks, closing their
first episode). A child of a process that had a control-plane connection is
refused one by create_session, with the way out in the message; a child of a
process that never used gRPC registers. A child forked while the parent's
log forwarder is inside a logging handler has its own warnings passed on.
Every case runs in interpreters of its own, which fork; a child that does not
end within a bound is killed and the case fails as hung."""

import json
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import REPO
from test_binding_support import _DEFAULT_SIGINT

sys.path.insert(0, str(REPO / "tools" / "testplane"))
from driver import TestPlane  # noqa: E402

# What every interpreter of these cases shares: a parent session, and forks
# whose children are waited for with a bound.
PRELUDE = """
    import json, os, signal, sys, tempfile, threading, time
    import quodra_sdk
    from quodra_sdk import _core
    robot = open("examples/robots/arm7_joint_position.json").read()
    directory = tempfile.mkdtemp()
    CHILD_BOUND_S = 20

    def wait_until(predicate, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate():
                return True
            time.sleep(0.02)
        return False

    def fork(in_child):
        # The child writes what in_child returned to a pipe and leaves at once.
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                seen = in_child()
            except BaseException as e:
                seen = f"{type(e).__name__}: {e}"
            os.write(w, json.dumps(seen).encode())
            os._exit(0)
        os.close(w)
        return pid, r

    def collect(children):
        end = time.monotonic() + CHILD_BOUND_S
        seen = []
        for pid, r in children:
            while os.waitpid(pid, os.WNOHANG)[0] == 0:
                if time.monotonic() > end:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.01)
            with os.fdopen(r) as f:
                text = f.read()
            seen.append(json.loads(text) if text else "hung")
        return seen

    def own_session():
        c = quodra_sdk.init("p", robot, _testing=True, send=lambda c: None, hold=lambda: None,
                            estop=lambda: None, home=lambda: None, resume=lambda: None,
                            recording_dir=os.path.join(directory, str(os.getpid())))
        e = c.start_episode("in the child")
        for _ in range(3):
            e.gate([0.0] * 7)
        e.terminate("success")
        c.shutdown()
        return [e.outcome, e.recording_error]

    s = quodra_sdk.init("p", robot, _testing=True, send=lambda c: None, hold=lambda: None,
                        estop=lambda: None, home=lambda: None, resume=lambda: None,
                        recording_dir=os.path.join(directory, "parent"))
"""

# Forks right after the first ticks, while the parent's threads make what they
# make on first use (descriptors, the first recording), a few ms apart.
FIRST_TICKS = """
    ep = s.start_episode("first")
    children = []
    for delay in (0, 0, 0.001, 0.002, 0.004, 0.008):
        ep.gate([0.0] * 7)
        time.sleep(delay)
        children.append(fork(own_session))
    print(json.dumps(collect(children)))
    ep.terminate("success")
    s.shutdown()
"""

# Forks while a thread of the parent closes its first episode (its
# recording, the sidecar's JSON and the manifest line made for the first
# time), every 2 ms until it is closed (six at most).
FIRST_CLOSE = """
    ep = s.start_episode("first")
    ep.gate([0.0] * 7)
    t = threading.Thread(target=ep.terminate, args=("success",))
    t.start()
    children = []
    while t.is_alive() and len(children) < 6:
        children.append(fork(own_session))
        time.sleep(0.002)
    t.join()
    print(json.dumps(collect(children)))
    s.shutdown()
"""

# (case, script, interpreters): each interpreter forks again at its own
# moments, which makes a bad moment likely.
BUSY_PARENTS = [
    ("right after the first ticks", FIRST_TICKS, 3),
    ("while the first episode closes", FIRST_CLOSE, 2),
]


def run_pythons(code, count, timeout=90):
    """Runs `count` interpreters of `code` side by side; their finished processes."""
    procs = [subprocess.Popen([sys.executable, "-c", _DEFAULT_SIGINT + textwrap.dedent(code)], cwd=str(REPO),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(count)]
    out = []
    for p in procs:
        try:
            stdout, stderr = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            for q in procs:
                q.kill()
            raise
        out.append((p.returncode, stdout, stderr))
    return out


@pytest.mark.parametrize("script,count", [c[1:] for c in BUSY_PARENTS], ids=[c[0] for c in BUSY_PARENTS])
def test_a_forked_child_makes_and_uses_its_own_session(script, count):
    for returncode, stdout, stderr in run_pythons(PRELUDE + script, count):
        assert returncode == 0, stderr
        assert stderr == ""
        for child in json.loads(stdout):
            assert child == ["success", None]


# --- the control plane ------------------------------------------------------------------------

PLANE_CHILD = """
    {parent}
    def register():
        c = _core.create_session("p", robot, transport_url={url!r})
        registered = wait_until(lambda: c.status()["plane_registered"], 15)
        c.shutdown()
        return "registered" if registered else "not registered"
    print(json.dumps(collect([fork(register)])))
    s.shutdown()
"""

REFUSED = (r"RuntimeError: transport_url cannot be used in this process: it is a forked child of process \d+, which "
           r"had started gRPC, and gRPC does not survive fork\(\); start the child with the 'spawn' or 'forkserver' "
           r"start method of multiprocessing instead")

# (case, what the parent did before the fork, what its child's plane session meets)
PLANE_PARENTS = [
    ("parent registered with the plane",
     """p = _core.create_session("p", robot, transport_url={url!r})
    assert wait_until(lambda: p.status()["plane_registered"], 15)
    ep = s.start_episode("first")
    ep.gate([0.0] * 7)""", REFUSED),
    ("parent without gRPC",
     """ep = s.start_episode("first")
    ep.gate([0.0] * 7)""", "registered"),
]


@pytest.fixture(scope="module")
def plane(tmp_path_factory):
    with TestPlane.start(listen=f"unix:{tmp_path_factory.mktemp('plane') / 'plane.sock'}") as p:
        p.command("scenario", features=[])
        yield p


@pytest.mark.parametrize("parent,expected", [c[1:] for c in PLANE_PARENTS], ids=[c[0] for c in PLANE_PARENTS])
def test_a_forked_childs_plane_session_registers_or_is_refused(plane, parent, expected):
    code = PRELUDE + PLANE_CHILD.format(parent=parent.format(url=plane.url), url=plane.url)
    [(returncode, stdout, stderr)] = run_pythons(code, 1)
    assert returncode == 0, stderr
    [child] = json.loads(stdout)
    assert re.fullmatch(expected, child), child


# --- the log forwarder ------------------------------------------------------------------------

# Forks while the parent's log forwarder is inside a logging handler (the
# interpreter lock let go meanwhile): the child's own session still passes
# the child's warnings on.
FORWARDER_IN_HANDLER = """
    import logging
    in_handler, release = threading.Event(), threading.Event()
    heard = []

    class Slow(logging.Handler):
        def emit(self, r):
            heard.append(r.getMessage())
            if threading.current_thread() is not threading.main_thread() and not in_handler.is_set():
                in_handler.set()
                release.wait(10)

    logging.getLogger("quodra_sdk").addHandler(Slow())
    logging.getLogger("quodra_sdk").propagate = False

    def queue_a_warning(name):
        # A session whose live episode cannot be recorded to its end is dropped.
        rec = os.path.join(directory, name)
        os.mkdir(rec)
        d = _core.create_session("dropped", robot, recording_dir=rec)
        d.start_episode("t").gate([0.0] * 7)
        os.rename(rec, rec + "-moved")
        open(rec, "w").close()
        del d

    def in_child():
        del heard[:]
        kept = _core.create_session("kept", robot)
        queue_a_warning("dropped-in-child")
        # No binding call meanwhile: the child's forwarder passes them on.
        passed_on = wait_until(lambda: heard, 5)
        kept.shutdown()
        return passed_on

    queue_a_warning("dropped-in-parent")
    assert in_handler.wait(10)
    children = [fork(in_child)]
    release.set()
    print(json.dumps(collect(children)))
    s.shutdown()
"""


def test_a_child_forked_while_the_parent_forwards_a_warning_hears_its_own():
    [(returncode, stdout, stderr)] = run_pythons(PRELUDE + FORWARDER_IN_HANDLER, 1)
    assert returncode == 0, stderr
    assert json.loads(stdout) == [True]
