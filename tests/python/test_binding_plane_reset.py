"""Remote resets and chat against the project's test control plane (a real
gRPC server on a Unix socket): how an engaged reset window ends (time-out,
cancel, a completion not ok, an e-stop, its plane lost, stalled or replaced)
against what `send` and `hold` got, what the plane was told, what the
recording holds and what `start_episode` raises; remote resets nobody could
answer are refused at once or end at once; a waiting window is told to a new
plane; `terminate` waits for a post-reset window until it ends; a plane's verb
requests are said; a chat burst past the kept bound is said."""
import sys
import threading
import time

import pytest

from conftest import REPO
from test_binding_support import Logged, robot, sessions, wait_until  # noqa: F401

sys.path.insert(0, str(REPO / "tools" / "testplane"))
from driver import TestPlane  # noqa: E402

REMOTE = "quodra.v0.reset.remote"
ARM2 = robot({"jointPosition": {"joints": [{"name": "j1", "maxVelocity": 1.0}, {"name": "j2", "maxVelocity": 1.0}]},
              "rateHz": 100},
             grants=[{"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]}, {"verb": "VERB_HOLD"},
                     {"verb": "VERB_ESTOP"}])
CLAIM = {"claim_id": "reset-1", "source_name": "console", "actor": {"kind": "ACTOR_KIND_TELEOPERATOR", "id": "op-1"}}
ABORTED = "; the episode was aborted"


class Arm:
    def __init__(self):
        self.sends, self.holds, self.estops = [], [], []

    def send(self, chunk):
        self.sends.append(time.monotonic())

    def hold(self):
        self.holds.append(time.monotonic())

    def estop(self):
        self.estops.append(time.monotonic())


@pytest.fixture
def plane(tmp_path):
    with TestPlane.start(listen=f"unix:{tmp_path / 'plane.sock'}", extra_args=["--stallable"]) as p:
        yield p


def connect(plane, sessions, features, **kwargs):  # noqa: F811
    plane.command("scenario", features=features)
    s = sessions(ARM2, transport_url=plane.url, **kwargs)
    assert wait_until(lambda: s.status()["plane_registered"], 30)
    plane.command("wait_live", stream="gate", count=1, timeout_s=30)
    return s


def window_events(plane):
    return [m["event"]["reset_window"] for m in plane.command("received", stream="gate")["messages"]
            if "reset_window" in m.get("event", {})]


def window_directive(kind, **fields):
    return {"reset_window": {"kind": "RESET_WINDOW_DIRECTIVE_KIND_" + kind, "reset": "RESET_KIND_PRE",
                             "claim": CLAIM, **fields}}


def steps(n, interval_s):
    return [{"joint_position": {"values": [0.0, 0.0]}, "t_offset_ns": str(round(i * interval_s * 1e9))}
            for i in range(n)]


def recorded_windows(directory):
    """(kind, result detail or None) of every reset-window event the episode's recording holds."""
    from mcap.reader import make_reader
    from mcap_protobuf.decoder import DecoderFactory

    [path] = list(directory.glob("**/*.mcap"))
    with open(path, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory()])
        out = []
        for _, _, _, m in reader.iter_decoded_messages(topics=["/quodra/events"]):
            if m.HasField("reset_window"):
                w = m.reset_window
                out.append((w.kind, w.result.detail if w.HasField("result") else None))
        return out


def lose_plane(s, p):
    """The plane goes for good: no registration comes back."""
    p.close()


def stall_plane(s, p):
    """Every connection freezes, sockets open: the SDK finds the plane lost once its pings go unanswered."""
    p.command("stall")


def replace_plane(s, p):
    """Another plane session registers: the gate stream ends, the SDK registers again."""
    p.command("scenario", session_id="sess-2")
    p.command("close", stream="gate", code="UNAVAILABLE", details="restarting")


# (case, window time-out in s, what ends the engaged window, the last window event the plane and the
# recording hold (kind, detail; None: the plane heard nothing more), the text start_episode raises after
# "reset failed: ")
ENDINGS = [
    ("time-out", 1.0, None, "TIMED_OUT", "reset window timed out",
     "the pre-reset window timed out: nobody completed it within 1000000000 ns"),
    ("cancel", 30.0, lambda s, p: p.command("push", stream="gate", message=window_directive(
        "CANCEL", result={"ok": False, "detail": "operator gave up"})), "CANCELLED", "operator gave up",
     "the control plane cancelled the pre-reset window: operator gave up"),
    ("completed not ok", 30.0, lambda s, p: p.command("push", stream="gate", message=window_directive(
        "COMPLETE", result={"ok": False, "detail": "bin jammed"})), "COMPLETED", None,
     "the control plane completed the pre-reset window not ok: bin jammed"),
    ("e-stop", 30.0, lambda s, p: s.request_estop(), None, None, "an e-stop ended the pre-reset window"),
    ("plane lost", 30.0, lose_plane, "CANCELLED", "control plane lost",
     "the control plane was lost during the pre-reset window: control plane lost"),
    ("stalled plane", 30.0, stall_plane, "CANCELLED", "control plane lost",
     "the control plane was lost during the pre-reset window: control plane lost"),
    ("another plane registers", 30.0, replace_plane, "CANCELLED", "control plane session changed",
     "the control plane was lost during the pre-reset window: control plane session changed"),
]


@pytest.mark.parametrize("timeout_s,end,last_kind,detail,raised", [c[1:] for c in ENDINGS],
                         ids=[c[0] for c in ENDINGS])
def test_an_engaged_window_ends_as_it_should(plane, sessions, tmp_path, timeout_s, end, last_kind, detail,  # noqa: F811
                                            raised):
    arm = Arm()
    s = connect(plane, sessions, ["quodra.v0.plane.acks", REMOTE], send=arm.send, hold=arm.hold, estop=arm.estop,
                pre_reset_kind="teleop", pre_reset_prompt="clear the table",
                pre_reset_timeout_ns=round(timeout_s * 1e9), recording_dir=str(tmp_path / "rec"))
    out = {}

    def open_episode():
        try:
            out["episode"] = s.start_episode("stack")
        except RuntimeError as e:
            out["error"] = str(e)
            out["ended"] = time.monotonic()

    opener = threading.Thread(target=open_episode)
    opener.start()
    assert wait_until(lambda: [e["kind"] for e in window_events(plane)] == ["RESET_WINDOW_EVENT_KIND_OPENED"], 10)
    plane.command("push", stream="gate", message=window_directive("ENGAGE"))
    assert wait_until(lambda: s.status()["gate_mode"] == "Reset", 10)
    # Four seconds of steps: most of them are still buffered when the window ends.
    plane.command("push", stream="gate", message={"intervention_chunk": {
        "seq": "1", "source_id": "console", "actions": steps(200, 0.02)}})
    assert wait_until(lambda: arm.sends, 10)
    if end:
        end(s, plane)
    opener.join(15)
    assert not opener.is_alive()
    assert out.get("error") == "reset failed: " + raised + ABORTED
    # An e-stop ends the episode at its request; `estop` is called beside it.
    assert wait_until(lambda: arm.estops or arm.holds, 5), "the SDK stopped driving without telling the robot"
    stopped = arm.estops or arm.holds
    # Nothing buffered for the window plays after the robot was told to stop.
    time.sleep(0.2)
    assert not [t for t in arm.sends if t > stopped[0]]
    if end in (lose_plane, stall_plane):
        # Told when the plane was found gone, not 2 s later when the window ended.
        assert stopped[0] < out["ended"] - 1.0
    assert s.status()["episode_state"] == "Terminal(Abort)"
    opened, engaged = 1, 2  # quodra.v0.ResetWindowEventKind
    recorded = recorded_windows(tmp_path / "rec")
    if not last_kind:  # an e-stop ends the run; its window is not told apart
        assert recorded == [(opened, None), (engaged, None)]
        return
    kind = {"COMPLETED": 3, "TIMED_OUT": 4, "CANCELLED": 5}[last_kind]
    assert recorded == [(opened, None), (engaged, None), (kind, detail or "")]
    if end in (lose_plane, stall_plane):
        return  # nobody to tell
    told = [(e["kind"], e.get("result", {}).get("detail")) for e in window_events(plane)]
    assert told[:2] == [("RESET_WINDOW_EVENT_KIND_OPENED", None), ("RESET_WINDOW_EVENT_KIND_ENGAGED", None)]
    assert told[2:] == [("RESET_WINDOW_EVENT_KIND_" + last_kind, detail)]


NO_PLANE = ('pre_reset_kind="agent" opens a reset window that only a control plane answers, and this session has '
            'none (create it with transport_url)')
NOT_ANNOUNCED = ('pre_reset_kind="teleop" needs the control plane feature "quodra.v0.reset.remote", which the '
                 'session announces only when create_session is given a remote reset kind ("teleop" or "agent")')
NOT_ACCEPTED = ('post_reset_kind="teleop" needs the control plane feature "quodra.v0.reset.remote", which the '
                'control plane did not accept')

# (case, with a plane and its features, create_session's arguments, start_episode's, the ValueError)
UNANSWERABLE = [
    ("no plane", None, {}, dict(pre_reset_kind="agent"), NO_PLANE),
    ("feature not announced", [REMOTE], {}, dict(pre_reset_kind="teleop"), NOT_ANNOUNCED),
    ("feature not accepted", [], dict(post_reset_kind="teleop"), {}, NOT_ACCEPTED),
]


@pytest.mark.parametrize("features,create,start,message", [c[1:] for c in UNANSWERABLE],
                         ids=[c[0] for c in UNANSWERABLE])
def test_a_remote_reset_nobody_can_answer_is_refused_at_once(plane, sessions, features, create, start,  # noqa: F811
                                                             message):
    arm = Arm()
    verbs = dict(send=arm.send, hold=arm.hold)
    s = sessions(ARM2, **verbs, **create) if features is None else connect(plane, sessions, features, **verbs,
                                                                            **create)
    began = time.monotonic()
    with pytest.raises(ValueError) as e:
        s.start_episode("t", **start)
    assert str(e.value) == message
    assert time.monotonic() - began < 5
    assert s.status()["episode_id"] is None
    if features is not None:
        assert window_events(plane) == []


def test_a_chat_burst_past_the_bound_is_said(plane, sessions):  # noqa: F811
    s = connect(plane, sessions, ["quodra.v0.agent.chat"], send=lambda c: None, hold=lambda: None)
    s.chat_submit("r1", "hello")
    events = [{"chat_event": {"request_id": "r1", "sequence": str(i), "kind": "CHAT_EVENT_KIND_TEXT", "text": "x"}}
              for i in range(1, 301)]
    events.append({"chat_event": {"request_id": "r1", "sequence": "301", "kind": "CHAT_EVENT_KIND_DONE"}})
    with Logged() as logged:
        plane.command("push", stream="gate", messages=events)
        assert wait_until(lambda: any(e["kind"] == "done" for e in s.chat_events("r1", 290, 1000)), 20)
        said = ('173 chat events were dropped before request "r1" ended: the session keeps only the newest 128 chat '
                'events; read them with chat_events while the turn runs')
        assert wait_until(lambda: (s.status(), ("WARNING", said) in logged.messages)[1], 10)
    got = s.chat_events("r1", 0, 0)
    assert [e["sequence"] for e in got] == list(range(174, 302))
    s.chat_submit("r2", "again")  # the turn ended: chat is usable


def test_a_waiting_window_is_told_to_a_plane_of_another_session(plane, sessions):  # noqa: F811
    """The window waits unengaged when another plane session registers: it is
    told of the window and can answer it."""
    s = connect(plane, sessions, ["quodra.v0.plane.acks", REMOTE], send=lambda c: None, hold=lambda: None,
                pre_reset_kind="agent", pre_reset_prompt="reset the bin", pre_reset_timeout_ns=30_000_000_000)
    out = {}
    opener = threading.Thread(target=lambda: out.update(episode=s.start_episode("sort")))
    opener.start()
    assert wait_until(lambda: len(window_events(plane)) == 1, 10)
    replace_plane(s, plane)
    assert wait_until(lambda: len(window_events(plane)) == 2, 20)
    first, again = window_events(plane)
    assert again == first == {"kind": "RESET_WINDOW_EVENT_KIND_OPENED", "reset": "RESET_KIND_PRE",
                              "prompt": "reset the bin", "expected_actor": "ACTOR_KIND_AGENT"}
    agent = dict(CLAIM, actor={"kind": "ACTOR_KIND_AGENT", "id": "agent-1"})
    plane.command("push", stream="gate", message={
        "reset_window": {"kind": "RESET_WINDOW_DIRECTIVE_KIND_ENGAGE", "claim": agent}})
    assert wait_until(lambda: s.status()["gate_mode"] == "Reset", 10)
    plane.command("push", stream="gate", message={
        "reset_window": {"kind": "RESET_WINDOW_DIRECTIVE_KIND_COMPLETE", "claim": agent,
                         "result": {"ok": True, "verification": {"verified": True}}}})
    opener.join(15)
    assert out["episode"].id == s.status()["episode_id"]
    assert s.status()["episode_state"] == "Ready"


def test_a_window_a_plane_registers_without_answering_ends_at_once(plane, sessions):  # noqa: F811
    """The opening came before any plane registered; the plane that then
    registers did not take remote resets: the window ends at once, said."""
    plane.command("scenario", features=["quodra.v0.plane.acks"], register_hold=True)
    s = sessions(ARM2, transport_url=plane.url, send=lambda c: None, hold=lambda: None, pre_reset_kind="teleop",
                 pre_reset_timeout_ns=600_000_000_000)
    plane.command("wait_calls", method="Register", count=1, timeout_s=30)
    out = {}

    def open_episode():
        try:
            s.start_episode("t")
        except RuntimeError as e:
            out["error"] = str(e)

    with Logged() as logged:
        opener = threading.Thread(target=open_episode)
        opener.start()
        assert wait_until(lambda: s.status()["episode_state"] == "Resetting", 10)
        plane.command("release")
        opener.join(15)
        assert not opener.is_alive()
        said = ('the control plane registered without "quodra.v0.reset.remote": the open reset window cannot be '
                'answered and ended at once')
        assert wait_until(lambda: (s.status(), ("WARNING", said) in logged.messages)[1], 10)
    assert out["error"] == ('reset failed: no control plane can answer the pre-reset window: the control plane '
                            'registered without "quodra.v0.reset.remote"' + ABORTED)


# (the verb a plane asks for, how loud the SDK says it ignored it)
VERB_REQUESTS = [("VERB_ESTOP", "ERROR"), ("VERB_HOME", "WARNING")]


@pytest.mark.parametrize("verb,level", VERB_REQUESTS, ids=[v for v, _ in VERB_REQUESTS])
def test_a_planes_verb_request_is_said_and_changes_nothing(plane, sessions, verb, level):  # noqa: F811
    arm = Arm()
    s = connect(plane, sessions, ["quodra.v0.plane.acks"], send=arm.send, hold=arm.hold, estop=arm.estop)
    ep = s.start_episode("t")
    ep.gate([0.0, 0.0])
    said = f"the control plane asked for {verb}; ignored: the SDK does not take verbs from the plane"
    with Logged() as logged:
        plane.command("push", stream="gate", message={"verb": {"verb": verb, "request_id": "v1"}})
        assert wait_until(lambda: (s.status(), (level, said) in logged.messages)[1], 10)
    assert (arm.estops, arm.holds, arm.sends) == ([], [], [])
    assert s.status()["episode_state"] == "Running"
    assert not [m for m in plane.command("received", stream="gate")["messages"] if "ack" in m]
    ep.terminate("success")


def refusing_plane_registers(s, p):
    """The plane comes back under the same session without taking remote resets."""
    p.command("scenario", features=["quodra.v0.plane.acks"])
    p.command("close", stream="gate", code="UNAVAILABLE", details="restarting")
    assert wait_until(lambda: len(p.command("calls", method="Register")["calls"]) == 2, 20)
    assert wait_until(lambda: s.status()["plane_registered"], 20)


# (case, engaged first, what ends the post-reset window, the recorded window events after OPENED and ENGAGED,
# post_reset_failed)
POST_RESETS = [
    ("completed", True, lambda p: p.command("push", stream="gate", message=window_directive(
        "COMPLETE", reset="RESET_KIND_POST", result={"ok": True})), [(3, "")], False),
    ("plane lost", False, lambda p: p.close(), [(5, "control plane lost")], True),
    ("opened under a plane that refuses remote resets", False, refusing_plane_registers,
     [(5, 'the control plane registered without "quodra.v0.reset.remote"')], True),
]


@pytest.mark.parametrize("engage,end,after,failed", [c[1:] for c in POST_RESETS], ids=[c[0] for c in POST_RESETS])
def test_terminate_waits_for_the_post_reset_window_until_it_ends(plane, sessions, tmp_path, engage, end,  # noqa: F811
                                                                 after, failed):
    s = connect(plane, sessions, ["quodra.v0.plane.acks", REMOTE], send=lambda c: None, hold=lambda: None,
                post_reset_kind="teleop", post_reset_timeout_ns=600_000_000_000, recording_dir=str(tmp_path / "rec"))
    ep = s.start_episode("t")
    ep.gate([0.0, 0.0])
    if end is refusing_plane_registers:
        end(s, plane)
        ep.terminate("success")  # returns at once: nobody registered can answer the window
        assert ep.post_reset_failed
        assert recorded_windows(tmp_path / "rec") == [(1, None)] + after
        return
    ending = threading.Thread(target=ep.terminate, args=("success",))
    ending.start()
    assert wait_until(lambda: ep.done and len(window_events(plane)) == 1, 10)
    assert ending.is_alive()  # the window waits
    assert ep.gate([0.0, 0.0]) is not None  # the loop's own actions pass until someone engages
    if engage:
        plane.command("push", stream="gate", message=window_directive("ENGAGE", reset="RESET_KIND_POST"))
        assert wait_until(lambda: s.status()["gate_mode"] == "Reset", 10)
    end(plane)
    ending.join(15)  # well inside the window's own 600 s
    assert not ending.is_alive()
    assert s.status()["episode_state"] == "Terminal(Success)"
    assert ep.post_reset_failed is failed
    recorded = recorded_windows(tmp_path / "rec")
    assert recorded[0] == (1, None) and [w for w in recorded[1:] if w[0] != 2] == after
