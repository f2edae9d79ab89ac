"""What a session lets go of, and when: a session collected while its own
hook calls it, the callables it keeps after its shutdown (and whatever
became of the opening they were given to), and the count of blocking calls
that interpreter exit waits for. Cases that could crash or hang run in an
interpreter of their own, with a deadline."""

import gc
import json
import weakref

import pytest

import quodra_sdk
from quodra_sdk import _core

from test_binding_support import ARM7_TEXT, quodra_threads, run_python, wait_for_no_quodra_threads, wait_until

# --- a session collected while its own hook calls it ----------------------------------

# The holder's post-reset hook calls the session and its episode while the
# collector releases the session: the session is made first, so the
# collector clears it before the holder. A switch interval of 1000 s keeps
# the hook thread waiting for the interpreter lock until the release lets
# go of it.
COLLECTED_WHILE_CALLED = """
import gc, json, os, sys, threading, time, weakref
import quodra_sdk

ARM7 = open("examples/robots/arm7_joint_position.json").read()
sys.setswitchinterval(1000)
answers, phase = [], ["opening"]

class Robot:
    def __init__(self, session):
        self.session = session

    def reset(self, task):
        s, ep = self.session, self.episode
        answers.append(["phase", phase[0]])
        for name, call in [("status", lambda: s.status()["episode_id"] == ep.id), ("stamp", s.stamp),
                           ("request_hold", lambda: s.request_hold("r")),
                           ("start_episode", lambda: s.start_episode("again")),
                           ("done", lambda: ep.done), ("outcome", lambda: ep.outcome),
                           ("terminate", ep.terminate), ("shutdown", s.shutdown), ("status again", s.status)]:
            try:
                call()
                answers.append([name, "ok"])
            except RuntimeError as e:
                answers.append([name, "RuntimeError"])
        return True

def run():
    r = Robot(quodra_sdk.create_session("p", ARM7, send=lambda c: None, hold=lambda: None))
    ep = r.episode = r.session.start_episode("t", post_reset_kind="hook", post_reset_hook=r.reset)
    ep.gate([0.0] * 7)
    alive = weakref.ref(r)
    t = threading.Thread(target=ep.terminate, args=("success",))
    t.start()
    while not ep.done:  # polled with the lock held: the hook waits for it
        pass
    del r, ep
    end = time.monotonic() + 0.05
    while time.monotonic() < end:
        pass
    phase[0] = "collecting"
    gc.collect()
    phase[0] = "collected"
    t.join()
    answers.append(["holder collected", alive() is None])

def session_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read())
        except OSError:  # ended meanwhile
            pass
    return [n for n in names if n.startswith("quodra-")]

gc.disable()
if COLLECTOR == "main":
    run()
else:
    w = threading.Thread(target=run)
    w.start()
    w.join()
sys.setswitchinterval(0.005)
end = time.monotonic() + 10
while session_threads() and time.monotonic() < end:
    time.sleep(0.01)
answers.append(["threads left", session_threads()])
print(json.dumps(answers))
"""


@pytest.mark.parametrize("collector", ["main", "another thread"])
def test_a_session_collected_while_its_own_hook_calls_it(collector):
    """Every method of the session and of its episode answers, as those of a
    shut-down session do, while the collector releases the session; none
    touches a released core."""
    proc = run_python(f"COLLECTOR = {collector!r}\n" + COLLECTED_WHILE_CALLED)
    assert proc.returncode == 0, proc.stderr[-3000:]
    answers = dict(json.loads(proc.stdout.strip().splitlines()[-1]))
    assert answers.pop("phase") == "collecting"  # the hook ran while the session was being released
    # Refused once the shutdown has begun, as after any shutdown.
    assert answers.pop("request_hold") in ("ok", "RuntimeError")
    assert answers == {"status": "ok", "stamp": "ok",
                       "start_episode": "RuntimeError",  # from the session's own post-reset hook, as ever
                       "done": "ok", "outcome": "ok", "terminate": "ok", "shutdown": "ok", "status again": "ok",
                       "holder collected": True, "threads left": []}
