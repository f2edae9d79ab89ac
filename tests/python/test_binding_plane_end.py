"""How a session with a control plane ends, and when its warnings are heard.
Each case runs in a fresh interpreter that starts its own test control plane
(a real gRPC server on a Unix socket) and prints what it saw as JSON:

- `shutdown()` sends what the session queued for the plane (the closed
  episode's events), ends its streams, and leaves no session thread behind,
  on whichever thread it runs; the plane going away later is not a warning;
- a core warning reaches the "quodra_sdk" logger while the program sleeps,
  polls status() or only ticks the gate."""

import json

import pytest

from test_binding_support import run_python

# The child's common part: a plane of its own, a registered session, and the
# warnings of "quodra_sdk" with when each was heard (and the name of the
# thread each record was made on).
PRELUDE = """
import json, logging, os, sys, tempfile, threading, time
sys.path.insert(0, "tools/testplane")
from driver import TestPlane
import quodra_sdk

heard = []
made_on = []

class Keep(logging.Handler):
    def emit(self, r):
        heard.append((time.monotonic(), r.getMessage()))
        made_on.append((r.getMessage(), r.threadName))

logging.getLogger("quodra_sdk").addHandler(Keep())
logging.getLogger("quodra_sdk").propagate = False

def threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(n for n in names if n.startswith("quodra-") and n != "quodra-reaper")

def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True

robot = open("examples/robots/arm7_joint_position.json").read()
plane = TestPlane.start(listen="unix:" + os.path.join(tempfile.mkdtemp(), "plane.sock"))
plane.command("scenario", features=["quodra.v0.plane.acks"])
"""

# --- shutdown ends the connection --------------------------------------------------------

# (case, code that ends the session `s` and names the Session object it keeps, or None)
ENDINGS = [
    ("shutdown", "s.shutdown(); kept = s"),
    ("dropped", "del s; kept = None"),
    # The verb thread cannot join itself: the second call joins it.
    ("shutdown from a verb", "in_verb.set(); s.request_hold('stop'); assert done.wait(10); s.shutdown(); kept = s"),
]

ENDING_PROGRAM = PRELUDE + """
in_verb, done = threading.Event(), threading.Event()
def hold():
    if in_verb.is_set():
        s.shutdown()
        done.set()
s = quodra_sdk.create_session("p", robot, send=lambda c: None, hold=hold, estop=lambda: None, home=lambda: None,
                              resume=lambda: None, transport_url=plane.url)
assert wait_until(lambda: s.status()["plane_registered"])
ep = s.start_episode("t")
ep.gate([0.0] * 7)
ep.terminate("success")
episode = ep.id
{ending}
gone = wait_until(lambda: not threads(), 5)
left = threads()
live = plane.command("live")["live"]
events = [m["event"] for m in plane.command("received", stream="gate")["messages"] if "event" in m]
plane.close()
time.sleep(0.3)  # a connection still open would be lost now, and say so
if kept is not None:
    kept.shutdown()  # passes on whatever was logged since
print(json.dumps(dict(left=left, live=live, events=events, episode=episode,
                      warnings=[m for _, m in heard])))
"""


@pytest.mark.parametrize("case,ending", ENDINGS, ids=[c[0] for c in ENDINGS])
def test_the_session_end_closes_the_plane_connection(case, ending):
    out = run_python(ENDING_PROGRAM.replace("{ending}", ending), timeout=120)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout.strip().splitlines()[-1])
    assert r["left"] == []
    assert r["live"] == {"gate": 0, "heartbeat": 0, "observations": 0}
    # The closed episode's last event reached the plane before the stream ended.
    ended = [e for e in r["events"] if e.get("episode_id") == r["episode"] and "outcome" in e.get("state", {})]
    assert [e["state"]["outcome"] for e in ended] == ["TERMINAL_OUTCOME_SUCCESS"]
    assert r["warnings"] == []


# --- warnings heard whatever the program does ----------------------------------------------

# (case, what the program does for 1 s while the plane goes away)
ACTIVITIES = [
    ("sleeping", """
while going():
    time.sleep(0.05)
"""),
    ("polling status", """
while going():
    s.status()
    time.sleep(0.001)
"""),
    ("ticking the gate", """
ep = s.start_episode("t")
t0 = time.monotonic()
plane.close()
while going():
    ep.gate([0.0] * 7)
"""),
]

WARNING_PROGRAM = PRELUDE + """
s = quodra_sdk.create_session("p", robot, send=lambda c: None, hold=lambda: None, estop=lambda: None,
                              home=lambda: None, resume=lambda: None, transport_url=plane.url)
assert wait_until(lambda: s.status()["plane_registered"])
t0 = time.monotonic()
if {close_first}:
    plane.close()
until = time.monotonic() + 1.0

# A connection whose sending end fails first is not said to be lost: the
# reconnection's failure says the plane is gone.
GONE = ("control plane connection lost", "no control plane socket")

def going():
    # 1 s, and on a slow machine on until the warning is heard (10 s at most).
    now = time.monotonic()
    return now < until or (now < until + 9.0 and not any(m.startswith(GONE) for _, m in heard))

{activity}
ended = time.monotonic()
lost = [[t < ended, m] for t, m in heard if m.startswith(GONE)]
print(json.dumps(dict(lost=lost, warnings=[m for _, m in heard],
                      threads=[n for m, n in made_on if m.startswith(GONE)])))
s.shutdown()
"""


@pytest.mark.parametrize("case,activity", ACTIVITIES, ids=[c[0] for c in ACTIVITIES])
def test_a_warning_is_heard_whatever_the_program_does(case, activity):
    close_first = "plane.close()" not in activity
    program = WARNING_PROGRAM.replace("{close_first}", str(close_first)).replace("{activity}", activity)
    out = run_python(program, timeout=120)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout.strip().splitlines()[-1])
    # Heard, each once, while the program was still at it (not when a later
    # call passed it on).
    assert r["lost"] and all(in_time for in_time, _ in r["lost"]), r["warnings"]
    said = [m for _, m in r["lost"]]
    assert len(set(said)) == len(said), said
    # The forwarder's records carry the "Dummy-N" Python gives a thread it
    # did not start; a binding call passes them on its own thread.
    forwarder = {t for t in r["threads"] if t.startswith("Dummy-")}
    assert set(r["threads"]) - forwarder <= {"MainThread"}, r["threads"]
    if case == "sleeping":
        assert forwarder and set(r["threads"]) == forwarder, r["threads"]
