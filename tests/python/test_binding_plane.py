"""Session's chat and plane services: the submit calls (argument conversion,
the operation check, the core's refusals as Python exceptions, what reaches
the plane), the event queries (dicts with their keys in order and kind names,
bounded waits with the interpreter lock released), and create_session's
refusal of a transport that can never connect. The plane is the project's
test control plane, a real gRPC server on a Unix socket."""

import math
import re
import sys
import threading
import time

import numpy as np
import pytest

from quodra_sdk import _core

from conftest import REPO
from test_binding_support import (ARM7_TEXT, Logged, joints, quodra_threads, robot, sessions,  # noqa: F401
                                  started_since, wait_until)

sys.path.insert(0, str(REPO / "tools" / "testplane"))
from driver import TestPlane  # noqa: E402

ALL_FEATURES = [
    "quodra.v0.plane.acks", "quodra.v0.obs.stills", "quodra.v0.parts", "quodra.v0.motion.feedforward",
    "quodra.v0.agent.chat", "quodra.v0.task.sessions", "quodra.v0.calibration.measurements",
    "quodra.v0.workspace.artifacts", "quodra.v0.hosted.runs",
]
U64_MAX = 2**64 - 1
WAIT_MS = 20_000  # a query that must see its event; the event ends the wait

NO_CHAT = "chat unavailable: the connection is unavailable or did not negotiate chat; local controls remain available"
NO_TASKS = "optional plane service unavailable: this connection did not negotiate named task sessions"
NO_ARTIFACTS = "optional plane service unavailable: this connection did not negotiate workspace artifacts"
NO_CALIBRATION = "optional plane service unavailable: this connection did not negotiate calibration measurements"
TASK_BOUNDS = "invalid optional plane request: task request fields exceed their protocol bounds"
TASK_MISMATCH = "invalid optional plane request: task request fields do not match its operation"
ARTIFACT_BOUNDS = "invalid optional plane request: workspace artifact request exceeds protocol bounds"
CAL_BOUNDS = "invalid optional plane request: calibration measurement is incomplete, non-finite, or out of bounds"


def measure(s, **change):
    """calibration_measurement_submit with good arguments unless changed."""
    a = dict(calibration_id="cal-1", sample_id="s-1", camera="wrist", frame_sequence=7, frame_id="wrist_camera",
             t_ns=5, point_xyz=(0.1, 0.2, 0.3), depth_m=None)
    a.update(change)
    return s.calibration_measurement_submit(**a)


# --- submits without a plane ------------------------------------------------------------------

# (case, call, exception, message): what a session without transport answers.
SUBMIT_REFUSALS = [
    ("chat without transport", lambda s: s.chat_submit("c1", "hello"), RuntimeError, NO_CHAT),
    ("chat request id empty", lambda s: s.chat_submit("", "hello"), ValueError,
     "invalid chat request: request_id must be 1..=128 UTF-8 bytes"),
    ("task without transport", lambda s: s.task_session_submit("r1", "create", name="alpha"), RuntimeError, NO_TASKS),
    ("task history without transport", lambda s: s.task_session_submit("r1", "history", "ts", after_sequence=3),
     RuntimeError, NO_TASKS),
    ("task request id over bounds", lambda s: s.task_session_submit("r" * 129, "create", name="alpha"), ValueError,
     TASK_BOUNDS),
    ("task create with a text", lambda s: s.task_session_submit("r1", "create", name="alpha", text="x"), ValueError,
     TASK_MISMATCH),
    ("task message without a session id", lambda s: s.task_session_submit("r1", "message", text="x"), ValueError,
     TASK_MISMATCH),
    ("operation capitalised", lambda s: s.task_session_submit("r1", "Create", name="alpha"), ValueError,
     'unknown task session operation "Create"'),
    ("operation in debug form", lambda s: s.task_session_submit("r1", 'cre"ate\\\n'), ValueError,
     'unknown task session operation "cre\\"ate\\\\\\n"'),
    ("operation checked before bounds", lambda s: s.task_session_submit("", "stop"), ValueError,
     'unknown task session operation "stop"'),
    ("artifact without transport", lambda s: s.workspace_artifact_request("a1", ["g1"], []), RuntimeError,
     NO_ARTIFACTS),
    ("artifact with 33 graphs", lambda s: s.workspace_artifact_request("a1", ["g"] * 33, []), ValueError,
     ARTIFACT_BOUNDS),
    ("artifact with an empty graph id", lambda s: s.workspace_artifact_request("a1", ("g", ""), ()), ValueError,
     ARTIFACT_BOUNDS),
    ("measurement without transport", lambda s: measure(s), RuntimeError, NO_CALIBRATION),
    ("measurement with depth", lambda s: measure(s, depth_m=0.8), RuntimeError, NO_CALIBRATION),
    ("measurement with depth 0", lambda s: measure(s, depth_m=0.0), ValueError, CAL_BOUNDS),
    ("measurement with a NaN coordinate", lambda s: measure(s, point_xyz=(0.1, math.nan, 0.3)), ValueError,
     CAL_BOUNDS),
    ("measurement before the session began", lambda s: measure(s, t_ns=-1), ValueError, CAL_BOUNDS),
    ("measurement without frame id", lambda s: measure(s, frame_id=""), ValueError, CAL_BOUNDS),
]

# (case, call, exception, message): conversion errors, raised before the core.
ARGUMENT_ERRORS = [
    ("point as a list", lambda s: measure(s, point_xyz=[0.1, 0.2, 0.3]), TypeError,
     "calibration_measurement_submit() argument 'point_xyz' must be tuple[float, float, float], not list"),
    ("point of two", lambda s: measure(s, point_xyz=(0.1, 0.2)), TypeError,
     "calibration_measurement_submit() argument 'point_xyz' must be a tuple of 3 floats, not of 2"),
    ("point of four", lambda s: measure(s, point_xyz=(0.1, 0.2, 0.3, 0.4)), TypeError,
     "calibration_measurement_submit() argument 'point_xyz' must be a tuple of 3 floats, not of 4"),
    ("point with a str", lambda s: measure(s, point_xyz=(0.1, "0.2", 0.3)), TypeError,
     "calibration_measurement_submit() argument 'point_xyz' must hold floats, found an item of type str"),
    ("point with None", lambda s: measure(s, point_xyz=(0.1, None, 0.3)), TypeError,
     "calibration_measurement_submit() argument 'point_xyz' must hold floats, found an item of type NoneType"),
    ("depth as a str", lambda s: measure(s, depth_m="0.8"), TypeError,
     "calibration_measurement_submit() argument 'depth_m' must be float or None, not str"),
    ("depth missing", lambda s: s.calibration_measurement_submit("c", "s", "wrist", 7, "f", 5, (0.0, 0.0, 0.0)),
     TypeError, "calibration_measurement_submit() missing required argument 'depth_m' (pos 8)"),
    ("frame sequence negative", lambda s: measure(s, frame_sequence=-1), OverflowError,
     "calibration_measurement_submit() argument 'frame_sequence' does not fit an unsigned 64-bit integer"),
    ("frame sequence over 64 bits", lambda s: measure(s, frame_sequence=2**64), OverflowError,
     "calibration_measurement_submit() argument 'frame_sequence' does not fit an unsigned 64-bit integer"),
    ("t_ns as a float", lambda s: measure(s, t_ns=5.0), TypeError,
     "calibration_measurement_submit() argument 't_ns' must be int, not float"),
    ("graph ids as one str", lambda s: s.workspace_artifact_request("a1", "g1", []), TypeError,
     "workspace_artifact_request() argument 'graph_ids': Can't extract `str` to `Vec`"),
    ("calibration names as one str", lambda s: s.workspace_artifact_request("a1", [], "cal"), TypeError,
     "workspace_artifact_request() argument 'calibration_names': Can't extract `str` to `Vec`"),
    ("graph ids with an int", lambda s: s.workspace_artifact_request("a1", ["g", 2], []), TypeError,
     "workspace_artifact_request() argument 'graph_ids' must be a sequence of str, found an item of type int"),
    ("graph ids not a sequence", lambda s: s.workspace_artifact_request("a1", 3, []), TypeError,
     "workspace_artifact_request() argument 'graph_ids' must be a sequence of str, not int"),
    ("graph ids as a dict", lambda s: s.workspace_artifact_request("a1", {"g": 1}, []), TypeError,
     "workspace_artifact_request() argument 'graph_ids' must be a sequence of str, not dict"),
    ("operation None", lambda s: s.task_session_submit("r1", None), TypeError,
     "task_session_submit() argument 'operation' must be str, not NoneType"),
    ("task name as bytes", lambda s: s.task_session_submit("r1", "create", name=b"alpha"), TypeError,
     "task_session_submit() argument 'name' must be str or None, not bytes"),
    ("after sequence negative", lambda s: s.task_session_submit("r1", "history", "ts", after_sequence=-1),
     OverflowError, "task_session_submit() argument 'after_sequence' does not fit an unsigned 64-bit integer"),
    ("chat text None", lambda s: s.chat_submit("c1", None), TypeError,
     "chat_submit() argument 'text' must be str, not NoneType"),
    ("chat unknown keyword", lambda s: s.chat_submit("c1", "x", timeout_ms=1), TypeError,
     "chat_submit() got an unexpected keyword argument 'timeout_ms'"),
    ("query time-out negative", lambda s: s.chat_events("c1", timeout_ms=-1), OverflowError,
     "chat_events() argument 'timeout_ms' does not fit an unsigned 64-bit integer"),
    ("query time-out as a str", lambda s: s.task_session_events("r1", 0, "10"), TypeError,
     "task_session_events() argument 'timeout_ms' must be int, not str"),
    ("query cursor as a float", lambda s: s.calibration_measurement_requests(1.0), TypeError,
     "calibration_measurement_requests() argument 'after_cursor' must be int, not float"),
    ("query id None", lambda s: s.workspace_artifact_events(None), TypeError,
     "workspace_artifact_events() argument 'request_id' must be str, not NoneType"),
]

REFUSALS = SUBMIT_REFUSALS + ARGUMENT_ERRORS


@pytest.mark.parametrize("call,exc,message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_without_a_plane(sessions, call, exc, message):  # noqa: F811
    s = sessions()
    with pytest.raises(exc) as e:
        call(s)
    assert type(e.value) is exc
    assert str(e.value) == message


# (case, call, exception, message): arguments in every form the conversions
# take (NumPy integer and float scalars, ints for floats, the largest
# unsigned values, tuples and lists of str) get past them to the core, which
# refuses only for want of a plane.
CONVERTED = [
    ("measurement of NumPy scalars",
     lambda s: measure(s, frame_sequence=np.uint64(U64_MAX), t_ns=np.int64(5),
                       point_xyz=(np.float32(0.5), 1, np.float64(2.0)), depth_m=np.float32(0.5)),
     RuntimeError, NO_CALIBRATION),
    ("task history after the largest sequence",
     lambda s: s.task_session_submit("r1", "history", "ts", after_sequence=np.uint64(U64_MAX)), RuntimeError,
     NO_TASKS),
    ("artifact ids as a tuple and a list", lambda s: s.workspace_artifact_request("a1", ("g1", "g2"), ["cal"]),
     RuntimeError, NO_ARTIFACTS),
    ("query with NumPy integers", lambda s: s.chat_events("c1", np.uint64(U64_MAX), np.uint8(0)), None, []),
    ("query with the largest cursor", lambda s: s.calibration_measurement_requests(U64_MAX, np.int64(0)), None, []),
]


@pytest.mark.parametrize("call,exc,expected", [c[1:] for c in CONVERTED], ids=[c[0] for c in CONVERTED])
def test_accepted_argument_forms_reach_the_core(sessions, call, exc, expected):  # noqa: F811
    s = sessions()
    if exc is None:
        assert call(s) == expected
        return
    with pytest.raises(exc) as e:
        call(s)
    assert type(e.value) is exc and str(e.value) == expected


def test_after_shutdown_requests_are_refused_and_queries_answer(sessions):  # noqa: F811
    s = sessions()
    s.shutdown()
    with pytest.raises(RuntimeError) as e:
        s.chat_submit("c1", "hello")
    assert str(e.value) == "the session is shutting down"
    with pytest.raises(RuntimeError) as e:
        s.task_session_submit("r1", "create", name="alpha")
    assert str(e.value) == "the session is shutting down"
    assert s.task_session_events("r1", timeout_ms=U64_MAX) == []


# (query, positional arguments): every query, with nothing to return.
QUERIES = [
    ("chat_events", ("c1",)),
    ("task_session_events", ("r1",)),
    ("calibration_updates", ("cal-1",)),
    ("calibration_measurement_requests", ()),
    ("workspace_artifact_events", ("a1",)),
]


@pytest.mark.parametrize("name,args", QUERIES, ids=[q[0] for q in QUERIES])
def test_queries_without_events_return_a_new_empty_list(sessions, name, args):  # noqa: F811
    s = sessions()
    query = getattr(s, name)
    first, second = query(*args), query(*args, timeout_ms=0)
    assert first == [] and second == [] and first is not second


# --- with the test plane ----------------------------------------------------------------------

@pytest.fixture
def plane(tmp_path):
    with TestPlane.start(listen=f"unix:{tmp_path / 'plane.sock'}") as p:
        yield p


@pytest.fixture
def connected(plane, sessions):  # noqa: F811
    """make(features) -> a session registered with the test plane, its gate
    stream open."""

    def make(features=ALL_FEATURES):
        plane.command("scenario", features=features)
        s = sessions(transport_url=plane.url)
        assert wait_until(lambda: s.status()["plane_registered"], 30)
        plane.command("wait_live", stream="gate", count=1, timeout_s=30)
        return s

    return make


class Pusher:
    """Pushes gate messages; after each, a calibration update of a sentinel id
    that is waited for, so the message before it has been handled."""

    def __init__(self, plane, session):
        self.plane, self.session, self.seq = plane, session, 0

    def push(self, message):
        self.plane.command("push", stream="gate", message=message)
        self.seq += 1
        self.plane.command("push", stream="gate", message={
            "calibration_update": {"calibration_id": "sentinel", "kind": 1, "sequence": self.seq}})
        assert len(self.session.calibration_updates("sentinel", self.seq - 1, WAIT_MS)) == 1


SERVICE_KEYS = ("chat_request", "task_session_request", "calibration_measurement", "workspace_artifact_request")


def service_requests(plane, count):
    """The service requests the plane has received on the gate stream, once
    there are `count` of them, as (key, message)."""
    got = []

    def enough():
        got[:] = [(k, m[k]) for m in plane.command("received", stream="gate")["messages"] for k in SERVICE_KEYS
                  if k in m]
        return len(got) >= count

    assert wait_until(enough, 30)
    return got


def test_submits_reach_the_plane_as_given(connected, plane):
    s = connected()
    s.chat_submit("c1", "hello")
    s.task_session_submit("t1", "create", name="alpha")
    s.task_session_submit("t2", "message", task_session_id="ts-1", text="go on")
    s.task_session_submit("t3", "history", "ts-1", None, None, 2**64 - 2)
    measure(s, frame_sequence=2**63 + 1, t_ns=2**40)
    measure(s, sample_id="s-2", point_xyz=(1, -2.5, 3e-3), depth_m=0.75)
    s.workspace_artifact_request("a1", ("g2", "g1", "g3"), ["cal-b", "cal-a"])
    expected = [
        ("chat_request", {"request_id": "c1", "text": "hello"}),
        ("task_session_request", {"request_id": "t1", "name": "alpha", "kind": "TASK_SESSION_REQUEST_KIND_CREATE"}),
        ("task_session_request", {"request_id": "t2", "task_session_id": "ts-1", "text": "go on",
                                  "kind": "TASK_SESSION_REQUEST_KIND_MESSAGE"}),
        ("task_session_request", {"request_id": "t3", "task_session_id": "ts-1",
                                  "kind": "TASK_SESSION_REQUEST_KIND_HISTORY", "after_sequence": str(2**64 - 2)}),
        ("calibration_measurement", {"calibration_id": "cal-1", "sample_id": "s-1", "camera": "wrist",
                                     "frame_seq": str(2**63 + 1), "t_ns": str(2**40), "frame_id": "wrist_camera",
                                     "point": {"x": 0.1, "y": 0.2, "z": 0.3}}),
        ("calibration_measurement", {"calibration_id": "cal-1", "sample_id": "s-2", "camera": "wrist",
                                     "frame_seq": "7", "t_ns": "5", "frame_id": "wrist_camera",
                                     "point": {"x": 1.0, "y": -2.5, "z": 0.003}, "depth_m": 0.75}),
        ("workspace_artifact_request", {"request_id": "a1", "graph_ids": ["g2", "g1", "g3"],
                                        "calibration_names": ["cal-b", "cal-a"]}),
    ]
    assert service_requests(plane, len(expected)) == expected


def test_refused_requests_send_nothing(connected, plane):
    s = connected()
    s.task_session_submit("busy", "create", name="alpha")  # outstanding from here on
    # The unavailable refusals do not hold on a negotiated session; the rest do.
    rows = [r for r in REFUSALS if r[2] is not RuntimeError] + [
        ("same task request id while outstanding", lambda s: s.task_session_submit("busy", "create", name="alpha"),
         RuntimeError, "optional plane service unavailable: this task request_id is already outstanding"),
    ]
    for case, call, exc, message in rows:
        with pytest.raises(exc) as e:
            call(s)
        assert str(e.value) == message, case
    s.chat_submit("last", "hello")
    got = service_requests(plane, 2)
    assert got == [("task_session_request", {"request_id": "busy", "name": "alpha",
                                             "kind": "TASK_SESSION_REQUEST_KIND_CREATE"}),
                   ("chat_request", {"request_id": "last", "text": "hello"})]


def test_unnegotiated_services_are_refused(connected):
    s = connected(features=[])
    for call, message in [
        (lambda: s.chat_submit("c1", "hello"), NO_CHAT),
        (lambda: s.task_session_submit("r1", "create", name="alpha"), NO_TASKS),
        (lambda: measure(s), NO_CALIBRATION),
        (lambda: s.workspace_artifact_request("a1", ["g"], []), NO_ARTIFACTS),
    ]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert type(e.value) is RuntimeError and str(e.value) == message


CHAT_KEYS = ["request_id", "sequence", "kind", "text", "detail"]


def chat_event(seq, kind, **fields):
    return {"chat_event": {"request_id": "c1", "sequence": str(seq), "kind": kind, **fields}}


def test_chat_event_dicts(connected, plane):
    s = connected()
    s.chat_submit("c1", "hello")
    service_requests(plane, 1)
    p = Pusher(plane, s)
    # (message pushed, dict expected or None when the core drops it)
    rows = [
        (chat_event(1, 1), dict(request_id="c1", sequence=1, kind="accepted", text="", detail="")),
        (chat_event(2, 0), None),  # an unspecified kind never reaches an inbox
        (chat_event(2, 2, text="héllo ✓"), dict(request_id="c1", sequence=2, kind="text", text="héllo ✓", detail="")),
        (chat_event(2**63 + 9, 2, text="big"),
         dict(request_id="c1", sequence=2**63 + 9, kind="text", text="big", detail="")),
        (chat_event(U64_MAX, 5, detail="model failed"),
         dict(request_id="c1", sequence=U64_MAX, kind="error", text="", detail="model failed")),
    ]
    kept = []
    for message, expected in rows:
        p.push(message)
        if expected is not None:
            kept.append(expected)
        events = s.chat_events("c1")
        assert events == kept
        assert all(list(e) == CHAT_KEYS for e in events)
    assert s.chat_events("c1", after_sequence=2) == kept[2:]
    assert s.chat_events("c1", 2**63 + 9) == kept[3:]
    assert s.chat_events("c9") == []

    # A turn ended by its done, then a turn cut by the lost connection.
    s.chat_submit("c2", "again")
    p.push({"chat_event": {"request_id": "c2", "sequence": "1", "kind": 3}})
    assert [e["kind"] for e in s.chat_events("c2")] == ["done"]
    s.chat_submit("c3", "once more")
    plane.command("close", stream="gate", code="OK")
    events = s.chat_events("c3", timeout_ms=WAIT_MS)
    assert events == [dict(request_id="c3", sequence=1, kind="unavailable", text="",
                           detail="chat connection lost; local controls remain available")]


TASK_KEYS = ["request_id", "task_session_id", "name", "sequence", "kind", "text", "detail", "role", "history_cursor"]

# (kind number, its name, extra fields of a valid event of that kind)
TASK_KINDS = [
    (1, "accepted", {}),
    (2, "text", {"text": "hi", "role": "assistant"}),
    (3, "done", {"detail": "finished"}),
    (4, "interrupted", {}),
    (5, "unavailable", {"detail": "busy elsewhere"}),
    (6, "error", {"detail": "failed"}),
    (7, "history_complete", {"detail": "history page complete", "history_cursor": str(2**64 - 3)}),
]


def test_task_session_event_dicts(connected, plane):
    s = connected()
    p = Pusher(plane, s)
    for number, name, extra in TASK_KINDS:
        rid = f"r{number}"
        s.task_session_submit(rid, "history" if number == 7 else "message", task_session_id="ts-1",
                              text=None if number == 7 else "go")
        p.push({"task_session_event": {"request_id": rid, "task_session_id": "ts-1", "name": "alpha",
                                       "sequence": str(10 + number), "kind": number, **extra}})
        events = s.task_session_events(rid)
        assert events == [dict(request_id=rid, task_session_id="ts-1", name="alpha", sequence=10 + number, kind=name,
                               text=extra.get("text", ""), detail=extra.get("detail", ""),
                               role=extra.get("role", ""), history_cursor=int(extra.get("history_cursor", 0)))]
        assert list(events[0]) == TASK_KEYS
        assert s.task_session_events(rid, after_sequence=10 + number) == []

    # What is outstanding when the connection goes ends as unavailable.
    s.task_session_submit("open", "create", name="beta")
    plane.command("close", stream="gate", code="OK")
    events = s.task_session_events("open", timeout_ms=WAIT_MS)
    assert [(e["kind"], e["name"], e["sequence"], e["detail"]) for e in events] == [
        ("unavailable", "beta", 1, "control-plane connection lost; local controls remain available")]


CALIBRATION_KEYS = ["calibration_id", "camera", "frame_sequence", "sequence", "catalog_name", "source_project",
                    "detail", "kind"]

# (kind number pushed, name expected, extra fields); 0 is dropped by the core.
CALIBRATION_KINDS = [
    (1, "accepted", {}),
    (2, "needs_sample", {"camera": "wrist", "frame_seq": str(2**64 - 5)}),
    (3, "solved", {"catalog_name": "cell-a", "source_project": "proj-2", "detail": "rms 0.4 mm"}),
    (4, "refused", {"detail": "blurry"}),
]


def test_calibration_update_dicts(connected, plane):
    s = connected()
    p = Pusher(plane, s)
    p.push({"calibration_update": {"calibration_id": "k1", "kind": 0, "sequence": "1"}})
    assert s.calibration_updates("k1") == []
    expected = []
    for seq, (number, name, extra) in enumerate(CALIBRATION_KINDS, start=1):
        p.push({"calibration_update": {"calibration_id": "k1", "kind": number, "sequence": str(seq), **extra}})
        expected.append(dict(calibration_id="k1", camera=extra.get("camera", ""),
                             frame_sequence=int(extra.get("frame_seq", 0)), sequence=seq,
                             catalog_name=extra.get("catalog_name", ""), source_project=extra.get("source_project", ""),
                             detail=extra.get("detail", ""), kind=name))
        updates = s.calibration_updates("k1")
        assert updates == expected
        assert all(list(u) == CALIBRATION_KEYS for u in updates)
    assert s.calibration_updates("k1", after_sequence=2) == expected[2:]


REQUEST_KEYS = ["cursor", "calibration_id", "sample_id", "camera", "frame_sequence", "x", "y"]


def test_calibration_measurement_request_dicts(connected, plane):
    s = connected()
    p = Pusher(plane, s)
    sent = [("s1", "3", 10, 20), ("s2", str(2**64 - 1), 2**32 - 1, 0)]
    for sample, frame, x, y in sent:
        p.push({"calibration_measurement_request": {"calibration_id": "k1", "sample_id": sample, "camera": "wrist",
                                                    "frame_seq": frame, "x": x, "y": y}})
    requests = s.calibration_measurement_requests()
    assert requests == [dict(cursor=i + 1, calibration_id="k1", sample_id=sample, camera="wrist",
                             frame_sequence=int(frame), x=x, y=y) for i, (sample, frame, x, y) in enumerate(sent)]
    assert all(list(r) == REQUEST_KEYS for r in requests)
    # The caller passes the last cursor back.
    assert s.calibration_measurement_requests(after_cursor=requests[0]["cursor"]) == requests[1:]
    assert s.calibration_measurement_requests(requests[-1]["cursor"]) == []


ARTIFACT_KEYS = ["request_id", "artifact_id", "sha256", "size_bytes", "download_ref", "expires_unix_ns", "detail"]


def test_workspace_artifact_dicts(connected, plane):
    s = connected()
    s.workspace_artifact_request("a1", ["g1"], [])
    p = Pusher(plane, s)
    p.push({"workspace_artifact_ready": {"request_id": "a1", "artifact_id": "art-1", "sha256": "f" * 64,
                                         "size_bytes": str(2**63 + 3), "download_ref": "ref-1",
                                         "expires_unix_ns": str(-5), "detail": "ready"}})
    p.push({"workspace_artifact_ready": {"request_id": "a1", "artifact_id": "art-2"}})
    notices = s.workspace_artifact_events("a1")
    assert notices == [
        dict(request_id="a1", artifact_id="art-1", sha256="f" * 64, size_bytes=2**63 + 3, download_ref="ref-1",
             expires_unix_ns=-5, detail="ready"),
        dict(request_id="a1", artifact_id="art-2", sha256="", size_bytes=0, download_ref="", expires_unix_ns=0,
             detail=""),
    ]
    assert all(list(n) == ARTIFACT_KEYS for n in notices)
    assert s.workspace_artifact_events("a2") == []


# (query, the call that waits for the next event, the submit that opens it, the message that answers)
WAITS = [
    ("chat_events", lambda s, t: s.chat_events("c1", 1, t), lambda s: s.chat_submit("c1", "hello"),
     {"chat_event": {"request_id": "c1", "sequence": "2", "kind": 3}}),
    ("task_session_events", lambda s, t: s.task_session_events("r1", 1, t),
     lambda s: s.task_session_submit("r1", "create", name="alpha"),
     {"task_session_event": {"request_id": "r1", "task_session_id": "ts-1", "name": "alpha", "sequence": "2",
                             "kind": 3}}),
    ("calibration_updates", lambda s, t: s.calibration_updates("k1", 1, t), None,
     {"calibration_update": {"calibration_id": "k1", "kind": 3, "sequence": "2"}}),
    ("calibration_measurement_requests", lambda s, t: s.calibration_measurement_requests(1, t), None,
     {"calibration_measurement_request": {"calibration_id": "k1", "sample_id": "s2", "camera": "wrist"}}),
    ("workspace_artifact_events", lambda s, t: s.workspace_artifact_events("a1", t),
     lambda s: s.workspace_artifact_request("a1", ["g"], []),
     {"workspace_artifact_ready": {"request_id": "a1", "artifact_id": "art-1"}}),
]

FIRST_EVENTS = {
    "chat_events": {"chat_event": {"request_id": "c1", "sequence": "1", "kind": 1}},
    "task_session_events": {"task_session_event": {"request_id": "r1", "task_session_id": "ts-1", "name": "alpha",
                                                   "sequence": "1", "kind": 1}},
    "calibration_updates": {"calibration_update": {"calibration_id": "k1", "kind": 1, "sequence": "1"}},
    "calibration_measurement_requests": {"calibration_measurement_request": {"calibration_id": "k1",
                                                                             "sample_id": "s1", "camera": "wrist"}},
}


@pytest.mark.parametrize("timeout_ms", [120_000, U64_MAX])
@pytest.mark.parametrize("name,wait,submit,answer", WAITS, ids=[w[0] for w in WAITS])
def test_a_waiting_query_lets_python_run_and_wakes_on_its_event(connected, plane, name, wait, submit, answer,
                                                                 timeout_ms):
    """The query waits with the interpreter lock released: another Python
    thread pushes the answer while it waits. A time-out beyond the bound (even
    the largest) is a bounded wait, neither a refusal nor no wait at all."""
    s = connected()
    if submit:
        submit(s)
    p = Pusher(plane, s)
    if name in FIRST_EVENTS:
        p.push(FIRST_EVENTS[name])
    # A zero time-out looks once: nothing new yet.
    assert wait(s, 0) == []

    waiting = threading.Event()
    pushed = []

    def pusher():
        waiting.wait(30)
        # Runs only while the query has let go of the interpreter lock.
        plane.command("push", stream="gate", message=answer)
        pushed.append(True)

    t = threading.Thread(target=pusher)
    t.start()
    waiting.set()
    got = wait(s, timeout_ms)
    t.join(30)
    assert pushed == [True]
    assert len(got) == 1


# --- create_session and a transport that can never connect ---------------------------------------

# (case, keyword arguments, message of the ValueError)
NEVER_CONNECTS = [
    ("unsupported scheme", dict(transport_url="ftp://plane.example"),
     'invalid endpoint "ftp://plane.example": unsupported scheme "ftp" (expected http, https or unix)'),
    ("not a URL", dict(transport_url="plane.example:443"),
     'invalid endpoint "plane.example:443": expected http://HOST[:PORT], https://HOST[:PORT] or unix:PATH'),
    ("token in clear to another host", dict(transport_url="http://10.0.0.1:50051", transport_token="secret"),
     'bearer token refused for "http://10.0.0.1:50051": a token travels only over https://, a unix: socket or a '
     'loopback address'),
    ("token that cannot be sent", dict(transport_url="http://127.0.0.1:1", transport_token="a\nb"),
     "invalid bearer token: failed to parse metadata value"),
    ("connector id that cannot be sent",
     dict(transport_url="http://127.0.0.1:1", connector_customer_id="c\x01", connector_project_id="p",
          connector_workspace_id="w"),
     "invalid x-quodra-customer-id metadata value: failed to parse metadata value"),
]


@pytest.mark.parametrize("kwargs,message", [c[1:] for c in NEVER_CONNECTS], ids=[c[0] for c in NEVER_CONNECTS])
def test_a_transport_that_can_never_connect_is_refused_before_anything_starts(kwargs, message):
    before = quodra_threads()
    with pytest.raises(ValueError) as e:
        _core.create_session("p", ARM7_TEXT, send=lambda c: None, hold=lambda: None, **kwargs)
    assert type(e.value) is ValueError and str(e.value) == message
    assert started_since(before) == []


@pytest.mark.parametrize("kwargs", [
    dict(transport_url="unix:/nonexistent/plane.sock", transport_token="secret"),
    dict(transport_url="http://localhost:1", transport_token=""),
    dict(transport_url="http://[::1]:1", transport_token="secret"),
], ids=str)
def test_a_transport_that_may_connect_later_gives_a_session(sessions, kwargs):  # noqa: F811
    st = sessions(**kwargs).status()
    assert st["plane_registered"] is False
    assert st["connector_registration_error_code"] is None


# --- connection failures, said on the package's logger ------------------------------------------------

@pytest.fixture(scope="module")
def tcp_planes():
    """A plain-text and a TLS (self-signed, so not trusted) test plane on loopback TCP."""
    with TestPlane.start() as plain, TestPlane.start(extra_args=("--tls-self-signed",)) as tls:
        yield plain, tls


def _free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# (case, (plain plane, TLS plane, tmp dir) -> URL, the warning for that URL)
CONNECTION_FAILURES = [
    ("nothing listening", lambda plain, tls, tmp: f"http://127.0.0.1:{_free_port()}",
     lambda url: f"no control plane listening at {url}"),
    ("missing Unix socket", lambda plain, tls, tmp: f"unix:{tmp}/none.sock",
     lambda url: f"no control plane socket at {url[5:]} (is the plane running?)"),
    ("TLS to a plain-text plane", lambda plain, tls, tmp: f"https://{plain.address}",
     lambda url: f"TLS mismatch: the control plane at {url[8:]} does not speak TLS (use an http:// URL for it)"),
    ("plain text to a TLS plane", lambda plain, tls, tmp: f"http://{tls.address}",
     lambda url: f"TLS mismatch: the control plane at {url[7:]} closed a plain-text connection (if it serves TLS, "
                 "use an https:// URL)"),
    ("certificate not trusted", lambda plain, tls, tmp: f"https://{tls.address}",
     lambda url: "TLS: certificate for host 127.0.0.1 not trusted"),
]


@pytest.mark.parametrize("where,said", [c[1:] for c in CONNECTION_FAILURES], ids=[c[0] for c in CONNECTION_FAILURES])
def test_a_connection_failure_is_said_once_in_an_operators_words(sessions, tcp_planes, tmp_path, where, said):  # noqa: F811
    import logging

    import quodra_sdk

    url = where(*tcp_planes, tmp_path)
    logged = []

    class Keep(logging.Handler):
        def emit(self, r):
            if getattr(r, "quodra_target", "") == "quodra_controlplane::client":
                logged.append((r.levelname, r.getMessage()))

    def forwarded():
        # A binding call off the tick path hands the queued warnings over.
        quodra_sdk.create_session("drain", ARM7_TEXT).shutdown()
        return logged

    keep = Keep()
    logging.getLogger("quodra_sdk").addHandler(keep)
    try:
        s = sessions(transport_url=url)
        assert wait_until(forwarded, 30)
        assert s.status()["plane_registered"] is False
    finally:
        logging.getLogger("quodra_sdk").removeHandler(keep)
    assert logged == [("WARNING", said(url))]


# --- grant changes from the plane -------------------------------------------------------------

SEND_ROBOT = robot({"jointPosition": {"joints": joints(3)}, "rateHz": 100},
                   grants=[{"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION"]}, {"verb": "VERB_HOLD"}])
NO_STATUS = "grant change for VERB_SEND without a status ignored: a missing status changes nothing"


def grant_events(plane):
    return [m["event"]["grant"] for m in plane.command("received", stream="gate")["messages"]
            if "grant" in m.get("event", {})]


def test_a_grant_change_without_a_status_leaves_a_revocation_in_place(plane, sessions):  # noqa: F811
    plane.command("scenario", features=["quodra.v0.plane.acks"])
    s = sessions(SEND_ROBOT, transport_url=plane.url, send=lambda c: None, hold=lambda: None)
    assert wait_until(lambda: s.status()["plane_registered"], 30)
    plane.command("wait_live", stream="gate", count=1, timeout_s=30)
    plane.command("wait_live", stream="heartbeat", count=1, timeout_s=30)
    ep = s.start_episode("t")
    ep.gate([0.0] * 3)
    plane.command("push", stream="heartbeat", message={
        "grant_changes": [{"verb": "VERB_SEND", "to": "GRANT_STATUS_REVOKED", "reason": "ops"}]})
    assert wait_until(lambda: grant_events(plane), 30)
    with Logged() as logged:
        # The HOLD change rides behind the status-less one: once it is on the
        # record, the one before it was handled too.
        plane.command("push", stream="heartbeat", message={
            "grant_changes": [{"verb": "VERB_SEND"},
                              {"verb": "VERB_HOLD", "to": "GRANT_STATUS_ACTIVE", "reason": "after"}]})
        assert wait_until(lambda: any(g["verb"] == "VERB_HOLD" for g in grant_events(plane)), 30)
        assert wait_until(lambda: any("grant change" in m for _, m in logged.messages), 30)
    assert [(g["verb"], g["to"]) for g in grant_events(plane)] == [("VERB_SEND", "GRANT_STATUS_REVOKED"),
                                                                   ("VERB_HOLD", "GRANT_STATUS_ACTIVE")]
    assert [m for m in logged.messages if "grant change" in m[1]] == [("WARNING", NO_STATUS)]

    # Send stays revoked: a claim's steps are refused and none plays.
    steps = [{"joint_position": {"values": [0.1, 0.2, 0.3]}, "t_offset_ns": str(i * 10_000_000)} for i in range(20)]
    plane.command("push", stream="gate", messages=[
        {"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "claim": {"claim_id": "c1", "source_name": "console"}}},
        {"intervention_chunk": {"seq": "1", "actions": steps}}])

    def faults():
        messages = plane.command("received", stream="gate")["messages"]
        return [m["event"]["fault"]["detail"] for m in messages if "fault" in m.get("event", {})]

    assert wait_until(faults, 30)
    assert faults() == ["chunk refused: send revoked by the control plane"]
    played = 0
    for _ in range(30):
        ep.gate([0.0] * 3)
        played += ep.last_gate.kind == "substitute"
        time.sleep(0.01)
    assert played == 0


def test_a_warning_storm_from_the_plane_leaves_the_estop_error(plane, sessions):  # noqa: F811
    """5000 status-less grant changes in one acknowledgement, then an
    e-stop without its callable, while nothing passes the log on: the
    warnings are said once with their count, and the e-stop's error is
    there, with nothing dropped."""
    plane.command("scenario", features=["quodra.v0.plane.acks"])
    s = sessions(SEND_ROBOT, transport_url=plane.url, send=lambda c: None, hold=lambda: None)
    assert wait_until(lambda: s.status()["plane_registered"], 30)
    plane.command("wait_live", stream="heartbeat", count=1, timeout_s=30)
    s.start_episode("t").gate([0.0] * 3)
    with Logged() as logged:
        _core._testing_log_forwarding(False)
        try:
            # The HOLD change rides behind the storm: once it is on the
            # record, the storm was handled.
            plane.command("push", stream="heartbeat", message={
                "grant_changes": [{"verb": "VERB_SEND"}] * 5000 + [
                    {"verb": "VERB_HOLD", "to": "GRANT_STATUS_ACTIVE", "reason": "after"}]})
            assert wait_until(lambda: any(g["verb"] == "VERB_HOLD" for g in grant_events(plane)), 30)
            assert s.request_estop() == "requested"
        finally:
            _core._testing_log_forwarding(True)

        def said():
            # Each said plainly counts one, a count its number; the first
            # may have been counted as a repeat of an earlier session's.
            n = 0
            for level, m in logged.messages:
                counted = re.fullmatch(re.escape(NO_STATUS) + r" \((\d+) more times? in the 1000 ms after it was "
                                       r"logged\)", m)
                n += int(counted.group(1)) if counted else m == NO_STATUS
            return n

        assert wait_until(lambda: said() == 5000, 10)
    assert ("ERROR", "e-stop requested, but no `estop` callable was given: nothing stopped the robot") in \
        logged.messages
    assert len([m for m in logged.messages if "grant change" in m[1]]) <= 2
    assert not [m for m in logged.messages if "dropped" in m[1]]
