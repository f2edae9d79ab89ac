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
# go of it, unless the hook took the lock in the instant the terminating
# thread let go of it: then the attempt is made again.
COLLECTED_WHILE_CALLED = """
import gc, json, os, sys, threading, time, weakref
import quodra_sdk

ARM7 = open("examples/robots/arm7_joint_position.json").read()
sys.setswitchinterval(1000)
answers, phase = [], [""]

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
    answers.clear()
    phase[0] = "opening"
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
for attempt in range(5):
    if COLLECTOR == "main":
        run()
    else:
        w = threading.Thread(target=run)
        w.start()
        w.join()
    if answers[0] == ["phase", "collecting"]:
        break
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


# --- what a session keeps of Python -----------------------------------------------------


def test_a_shut_down_session_keeps_no_callable():
    """Once shut down, the session (still held) keeps none of its verbs,
    default hooks and per-opening hooks, those of a failed opening included;
    they go on the thread that shut it down. A later opening's hooks go at
    once."""
    import threading

    released = []

    class Verb:
        def __init__(self, result=True):
            self.result = result

        def __call__(self, *args):
            return self.result

        def __del__(self):
            released.append(threading.current_thread().name)

    s = quodra_sdk.create_session("p", ARM7_TEXT, send=Verb(), hold=Verb(), resume=Verb(), home=Verb(),
                                  estop=Verb(), pre_reset_kind="hook", pre_reset_hook=Verb(),
                                  post_reset_kind="hook", post_reset_hook=Verb())
    s.start_episode("t", post_reset_kind="hook", post_reset_hook=Verb()).terminate("success")
    with pytest.raises(RuntimeError, match="^reset failed"):
        s.start_episode("t", pre_reset_kind="hook", pre_reset_hook=Verb(False))
    s.shutdown()
    assert released == ["MainThread"] * 9
    with pytest.raises(RuntimeError, match="^the session is shutting down$"):
        s.start_episode("after", pre_reset_kind="hook", pre_reset_hook=Verb())
    assert released == ["MainThread"] * 10
    assert s.status()["shutdown"] is True
    del s
    assert wait_for_no_quodra_threads()


class Holder:
    """An integrator's object: it holds its session (and episode), and its
    bound methods are the hooks."""

    def __init__(self):
        self.session = quodra_sdk.create_session("p", ARM7_TEXT, send=lambda c: None, hold=lambda: None)

    def done(self, task):
        return self.episode.done or True

    def refuse(self, task):
        return False


def hook_refers_to_its_episode_then_shut_down(h):
    h.episode = h.session.start_episode("t", post_reset_kind="hook", post_reset_hook=lambda task: h.done(task))
    h.episode.terminate("success")
    h.session.shutdown()
    h.session = None  # only the episode (and its hook) still reach the core


def pre_reset_fails(h):
    with pytest.raises(RuntimeError, match="^reset failed"):
        h.session.start_episode("t", pre_reset_kind="hook", pre_reset_hook=h.refuse, post_reset_kind="hook",
                                post_reset_hook=h.done)


def opening_refused(h):
    h.episode = h.session.start_episode("t")
    with pytest.raises(RuntimeError, match="^an episode is already active"):
        h.session.start_episode("t", pre_reset_kind="hook", pre_reset_hook=h.done, post_reset_kind="hook",
                                post_reset_hook=h.done)


def agent_pre_reset_fails(h):
    with pytest.raises(RuntimeError, match="^reset failed"):
        h.session.agent("go", 50_000_000, pre_reset_kind="hook", pre_reset_hook=h.refuse, post_reset_kind="hook",
                        post_reset_hook=h.done)


@pytest.mark.parametrize("case", [hook_refers_to_its_episode_then_shut_down, pre_reset_fails, opening_refused,
                                  agent_pre_reset_fails], ids=lambda f: f.__name__)
def test_a_holder_reached_only_through_its_hooks_is_collected(case):
    assert wait_for_no_quodra_threads()
    alive = []
    for _ in range(20):
        h = Holder()
        case(h)
        alive.append(weakref.ref(h))
        del h
    gc.collect()
    assert sum(r() is not None for r in alive) == 0
    assert wait_until(lambda: not quodra_threads(), timeout=10.0), quodra_threads()


# --- a call thread that cannot be started ------------------------------------------------

FAILED_STARTS = """
import json
import quodra_sdk
from quodra_sdk import _core

ARM7 = open("examples/robots/arm7_joint_position.json").read()
s = quodra_sdk.create_session("p", ARM7, send=lambda c: None, hold=lambda: None)
ep = s.start_episode("t")
seen = []
for name, call in [("terminate", lambda: ep.terminate("success")), ("opening", lambda: s.start_episode("u").terminate("success")),
                   ("agent", lambda: s.agent("go", 50_000_000)), ("shutdown", s.shutdown)]:
    _core._testing_fail_call_starts(1)
    try:
        call()
        seen.append([name, "returned"])
    except MemoryError:
        seen.append([name, "MemoryError"])
    call()  # the next start succeeds
print(json.dumps(seen), flush=True)
"""


def test_a_call_thread_that_cannot_start_leaves_no_call_counted():
    """Each blocking call whose thread cannot be started (out of memory)
    raises MemoryError and counts no running call: interpreter exit, which
    waits for the running ones, is not held up."""
    proc = run_python(FAILED_STARTS, timeout=30)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout) == [["terminate", "MemoryError"], ["opening", "MemoryError"],
                                       ["agent", "MemoryError"], ["shutdown", "MemoryError"]]
