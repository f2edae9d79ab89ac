"""create_session: every check with its exception and text, their
precedence, the type of every typed parameter, and that a refused creation
starts nothing."""

import json
import os

import pytest

import quodra_sdk
from quodra_sdk import _core

from test_binding_support import (  # noqa: F401
    ARM7_TEXT,
    Logged,
    joint_position,
    quodra_threads,
    robot,
    run_python,
    sessions,
    started_since,
    wait_for_no_quodra_threads,
)

MEDIA_TEXT = ("media_url requires a quodra-sdk built with the `livekit` feature; this build has none (see "
              "quodra_sdk._native.FEATURES)")
ALL_OR_NONE = ("connector_customer_id, connector_project_id, and connector_workspace_id must all be non-empty "
               "or all omitted")
IDS = dict(connector_customer_id="c", connector_project_id="p", connector_workspace_id="w")
DEAD_URL = "http://127.0.0.1:1"

# (case, keyword arguments, exception, message); None as message: the start
# of the recording error's text is checked instead.
CHECKS = [
    ("robot json does not parse", dict(robot_json="{"), ValueError, None),
    ("robot json first of all", dict(robot_json="[]", handoff_kind="x", media_url="m", media_token="t"),
     ValueError, None),
    ("handoff kind", dict(handoff_kind="Immediate"), ValueError, 'unknown handoff kind "Immediate"'),
    ("handoff kind escaped", dict(handoff_kind='a"b\n'), ValueError, 'unknown handoff kind "a\\"b\\n"'),
    ("lease enforcement echoed lower-cased", dict(lease_enforcement="Strict"), ValueError,
     'lease_enforcement="strict": expected "advisory" or "enforced"'),
    ("lease before media", dict(lease_enforcement="x", media_url="m"), ValueError,
     'lease_enforcement="x": expected "advisory" or "enforced"'),
    ("pre hook missing", dict(pre_reset_kind="hook"), ValueError,
     'pre_reset_kind="hook" requires pre_reset_hook to be set'),
    ("pre before post", dict(pre_reset_kind="hook", post_reset_kind="bogus"), ValueError,
     'pre_reset_kind="hook" requires pre_reset_hook to be set'),
    ("post kind exact", dict(post_reset_kind="Teleop"), ValueError,
     'post_reset_kind="Teleop": expected "none", "hook", "teleop", or "agent"'),
    ("post hook missing", dict(post_reset_kind="hook", post_reset_hook=None), ValueError,
     'post_reset_kind="hook" requires post_reset_hook to be set'),
    ("verification echoed as given", dict(reset_verification="Blocking"), ValueError,
     'reset_verification="Blocking": expected "blocking" or "optimistic"'),
    ("verification before media", dict(reset_verification="x", media_url=""), ValueError,
     'reset_verification="x": expected "blocking" or "optimistic"'),
    ("empty media url", dict(media_url=""), RuntimeError, MEDIA_TEXT),
    ("media before token", dict(media_url="wss://m", transport_token="t"), RuntimeError, MEDIA_TEXT),
    ("token without url", dict(transport_token="t"), ValueError, "transport_token was given without transport_url"),
    ("token before binding", dict(transport_token="t", connector_project_id="p"), ValueError,
     "transport_token was given without transport_url"),
    ("only a project id", dict(connector_project_id="p"), ValueError, ALL_OR_NONE),
    ("only a workspace id", dict(connector_workspace_id="w", transport_url=DEAD_URL), ValueError, ALL_OR_NONE),
    ("customer without the others", dict(connector_customer_id="c", transport_url=DEAD_URL), ValueError, ALL_OR_NONE),
    ("one id empty", dict(IDS, connector_workspace_id="", transport_url=DEAD_URL), ValueError, ALL_OR_NONE),
    ("binding without url", dict(IDS), ValueError, "connector binding requires transport_url"),
    ("authorization only alone", dict(connector_authorization_only=True), ValueError,
     "connector_authorization_only requires a complete connector binding"),
    ("binding before media token", dict(connector_project_id="p", media_token="t"), ValueError, ALL_OR_NONE),
    ("media token alone", dict(media_token="t"), ValueError, "media_token was given without media_url"),
    ("invalid action space fails in the build", dict(robot_json=robot({"rateHz": 10})), ValueError,
     "invalid declaration: missing required field: ActionSpace.space"),
    ("no action space fails in the build", dict(robot_json=robot(name="x")), ValueError,
     "invalid declaration: missing required field: RobotDescription.action_space"),
]


@pytest.mark.parametrize("kwargs,exc,message", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_checks_raise_their_text_and_start_nothing(tmp_path, kwargs, exc, message):
    kwargs = dict(kwargs)
    robot_json = kwargs.pop("robot_json", ARM7_TEXT)
    archive = tmp_path / "archive" / "nested"
    before = quodra_threads()
    with pytest.raises(exc) as e:
        _core.create_session("p", robot_json, recording_dir=str(archive), **kwargs)
    assert type(e.value) is exc
    if message is None:
        assert str(e.value).startswith("json: ")
    else:
        assert str(e.value) == message
    # Nothing was started: no directory, no thread.
    assert not (tmp_path / "archive").exists()
    assert started_since(before) == []


def test_a_camera_named_like_a_depth_preview_is_refused():
    """With a media plane every camera's depth preview has a track of its own
    name; a camera of that name would share it. Refused with or without one."""
    d = json.loads(ARM7_TEXT)
    d["cameras"].append(dict(d["cameras"][0], name="wrist/depth"))
    clash = json.dumps(d)
    before = quodra_threads()
    with pytest.raises(ValueError) as e:
        _core.create_session("p", clash, send=lambda c: None, hold=lambda: None, testing_loopback=True)
    assert type(e.value) is ValueError
    clash_text = ('invalid declaration: invalid name of camera "wrist/depth": is the track of the depth previews of '
                  'the camera named without "/depth"; rename one of them')
    assert str(e.value) == clash_text
    assert started_since(before) == []
    with pytest.raises(ValueError, match="^invalid declaration: invalid name of camera"):
        _core.create_session("p", clash)
    assert started_since(before) == []


def test_verb_wiring_refusal_stops_every_thread(tmp_path):
    # The build prepares the recording directory before it checks the verb
    # wiring (its fixed order), so the directory may exist; no thread does.
    before = quodra_threads()
    with pytest.raises(RuntimeError) as e:
        _core.create_session("p", ARM7_TEXT, send=lambda c: None, recording_dir=str(tmp_path / "archive"))
    assert str(e.value) == ("handoff HOLD_FIRST requires a registered `hold` verb \u2014 register one in your "
                            "Control, or choose a different handoff policy")
    assert started_since(before) == []


# Every parameter with a fixed Python type, the type its errors name, and a
# value of another type.
TYPED = [
    ("project", "str", 3),
    ("robot_json", "str", b"{}"),
    ("estop_hardware", "bool", 1),
    ("estop_latency_bound_ns", "int or None", 1.5),
    ("recording_dir", "str or None", b"/tmp"),
    ("handoff_kind", "str", None),
    ("handoff_ns", "int", "0"),
    ("handoff_ns", "int", None),
    ("lease_enforcement", "str", None),
    ("testing_loopback", "bool", "yes"),
    ("pre_reset_kind", "str", None),
    ("pre_reset_prompt", "str or None", 7),
    ("pre_reset_timeout_ns", "int", 1.0),
    ("pre_reset_timeout_ns", "int", None),
    ("post_reset_kind", "str", 0),
    ("post_reset_prompt", "str or None", ["x"]),
    ("post_reset_timeout_ns", "int", "600"),
    ("reset_verification", "str", None),
    ("transport_url", "str or None", 1),
    ("transport_token", "str or None", 1),
    ("connector_customer_id", "str or None", 1),
    ("connector_project_id", "str or None", 1),
    ("connector_workspace_id", "str or None", 1),
    ("connector_authorization_only", "bool", None),
    ("media_url", "str or None", 1),
    ("media_token", "str or None", 1),
]


@pytest.mark.parametrize("param,expected,value", TYPED, ids=[f"{p}-{type(v).__name__}" for p, _, v in TYPED])
def test_wrong_type_names_the_parameter(param, expected, value):
    kwargs = {"project": "p", "robot_json": ARM7_TEXT, param: value}
    # Types are checked before any value: a bad robot description and a
    # media URL do not hide the type error.
    if param not in ("robot_json", "media_url"):
        kwargs.setdefault("media_url", "m")
    with pytest.raises(TypeError) as e:
        _core.create_session(**kwargs)
    assert str(e.value) == f"create_session() argument '{param}' must be {expected}, not {type(value).__name__}"


def test_integer_overflow_names_the_parameter():
    with pytest.raises(OverflowError, match="'handoff_ns' does not fit a signed 64-bit integer"):
        _core.create_session("p", ARM7_TEXT, handoff_ns=2**63)


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, "create_session() missing required argument 'project' (pos 1)"),
    (("p",), {}, "create_session() missing required argument 'robot_json' (pos 2)"),
    (("p", ARM7_TEXT) + (None,) * 30, {}, "create_session() takes at most 31 arguments (32 given)"),
    (("p", ARM7_TEXT), {"sned": None}, "create_session() got an unexpected keyword argument 'sned'"),
    (("p", ARM7_TEXT), {"project": "q"}, "argument for create_session() given by name ('project') and position (1)"),
])
def test_argument_passing_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        _core.create_session(*args, **kwargs)
    assert str(e.value) == message


def test_minimal_session_and_every_argument_by_position(sessions):  # noqa: F811
    s = sessions()
    st = s.status()
    assert st["estop_unregistered"] is True and st["plane_connected"] is False
    assert st["episode_id"] is None
    s.shutdown()
    # All 31 in order, by position.
    positional = ["p", ARM7_TEXT, None, None, None, None, None, False, None, None, "hold_first", 0, "advisory",
                  False, "none", None, None, 600_000_000_000, "none", None, None, 600_000_000_000, "blocking",
                  None, None, None, None, None, False, None, None]
    assert len(positional) == 31
    _core.create_session(*positional).shutdown()


@pytest.mark.parametrize("kwargs", [
    dict(lease_enforcement="ENFORCED"),
    dict(lease_enforcement="Advisory"),
    dict(handoff_kind="immediate", handoff_ns=50_000_000, send=lambda c: None, hold=lambda: None),
    dict(handoff_kind="chunk_boundary", handoff_ns=-1, send=lambda c: None),
    dict(reset_verification="optimistic"),
    dict(estop_hardware=True),  # without estop: accepted, no effect
    dict(estop=lambda: None, estop_hardware=True, estop_latency_bound_ns=50_000_000),
    dict(pre_reset_kind="teleop", pre_reset_prompt=None, post_reset_kind="agent", post_reset_timeout_ns=-5),
    dict(pre_reset_kind="none", pre_reset_hook=lambda task: True),  # a hook with another kind is ignored
    dict(send=42, hold="not callable"),  # callables are not examined
], ids=str)
def test_accepted_combinations(sessions, kwargs):  # noqa: F811
    s = sessions(**kwargs)
    assert s.status()["estop_unregistered"] is ("estop" not in kwargs)


@pytest.mark.parametrize("url", [DEAD_URL, "unix:/nonexistent/quodra.sock", "https://127.0.0.1:1"])
def test_unreachable_transport_still_gives_a_session(sessions, url):  # noqa: F811
    s = sessions(transport_url=url, transport_token="secret", send=lambda c: None, hold=lambda: None, **IDS,
                 connector_authorization_only=True)
    st = s.status()
    assert st["plane_connected"] is False and st["plane_registered"] is False
    # The session works offline.
    ep = s.start_episode("offline")
    assert ep.gate([0.0] * 7) == [0.0] * 7
    ep.terminate("success")
    assert ep.outcome == "success"


def test_recording_dir_is_created_with_its_parents(sessions, tmp_path):  # noqa: F811
    target = tmp_path / "a" / "b" / "c"
    sessions(recording_dir=str(target))
    assert target.is_dir()
    assert (target / "manifest.jsonl").exists()


def test_manifest_paths_hold_anywhere_and_lines_follow_the_manifest(sessions, tmp_path, monkeypatch):  # noqa: F811
    """A relative recording_dir is taken at session build: the manifest's
    paths open from any working directory. Each line goes to the file now at
    the manifest's path; where none can be written, the episode says so."""
    monkeypatch.chdir(tmp_path)
    s = sessions(recording_dir="rec")
    rec = tmp_path / "rec"
    monkeypatch.chdir("/")

    def episode():
        ep = s.start_episode("t")
        ep.terminate("success")
        return ep

    def lines():
        return [json.loads(line) for line in (rec / "manifest.jsonl").read_text().splitlines()]

    first = episode()
    assert [line["path"] for line in lines()] == [str(rec / f"{first.id}.sidecar.json")]
    assert json.loads(open(lines()[0]["path"]).read())["episodeId"] == first.id

    (rec / "manifest.jsonl").unlink()
    second = episode()
    assert second.recording_error is None
    assert [line["episodeId"] for line in lines()] == [second.id]

    (rec / "manifest.jsonl").unlink()
    (rec / "manifest.jsonl").mkdir()
    third = episode()
    assert "manifest.jsonl" in third.recording_error and "(os error 21)" in third.recording_error
    assert (rec / f"{third.id}.sidecar.json").exists()


@pytest.mark.parametrize("make_path", [
    lambda tmp: tmp / "file" / "below",  # under a regular file
    lambda tmp: tmp / "file",            # a regular file itself
], ids=["under-a-file", "a-file"])
def test_recording_dir_refusal(tmp_path, make_path):
    (tmp_path / "file").write_text("not a directory")
    path = make_path(tmp_path)
    before = quodra_threads()
    with pytest.raises(RuntimeError) as e:
        _core.create_session("p", ARM7_TEXT, recording_dir=str(path))
    text = str(e.value)
    assert text.startswith(f"recording_dir {json.dumps(str(path))} cannot hold this session's archive: ")
    assert "(os error " in text
    assert text.endswith(" \u2014 point it at a writable directory (a missing one is created)")
    assert started_since(before) == []


# What stands at the manifest's path instead of a regular file, made by a
# line of Python with `m` its path, and the kind the refusal names.
NOT_A_FILE = [
    ("directory", "os.mkdir(m)", "a directory"),
    ("fifo without a reader", "os.mkfifo(m)", "a FIFO"),
    ("link to /dev/null", "os.symlink('/dev/null', m)", "a character device"),
    ("socket", "sock = socket.socket(socket.AF_UNIX); sock.bind(m)", "a socket"),
]


@pytest.mark.parametrize("make,kind", [c[1:] for c in NOT_A_FILE], ids=[c[0] for c in NOT_A_FILE])
def test_a_manifest_that_is_not_a_regular_file_is_refused(tmp_path, make, kind):
    """Appends to it would reach no reader, or (a FIFO) block for good: the
    session is refused, naming the manifest, in an interpreter of its own in
    case the open hangs."""
    rec = tmp_path / "rec"
    rec.mkdir()
    out = run_python(f"""
        import os, socket
        from quodra_sdk import _core
        robot = open("examples/robots/arm7_joint_position.json").read()
        m = {str(rec / "manifest.jsonl")!r}
        {make}
        try:
            _core.create_session("p", robot, recording_dir={str(rec)!r})
        except RuntimeError as e:
            print(e)
    """, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == (f"recording_dir {json.dumps(str(rec))} cannot hold this session's archive: its manifest "
                          f"{rec / 'manifest.jsonl'} is {kind}, not a regular file \u2014 point it at a writable "
                          "directory (a missing one is created)\n")


@pytest.mark.parametrize("name", ["rec\0tail", "rec\0", "\0"], ids=["inside", "at the end", "alone"])
def test_recording_dir_with_a_nul_byte_is_refused(tmp_path, name):
    before = quodra_threads()
    with pytest.raises(ValueError, match="^recording_dir must not contain a NUL byte$"):
        _core.create_session("p", ARM7_TEXT, recording_dir=str(tmp_path / name))
    assert list(tmp_path.iterdir()) == []  # not even what comes before the NUL
    assert started_since(before) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write anywhere")
def test_recording_dir_without_permission(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    with pytest.raises(RuntimeError, match=r"Permission denied \(os error 13\)"):
        _core.create_session("p", ARM7_TEXT, recording_dir=str(locked / "archive"))


@pytest.mark.parametrize("extra,exc", [
    (dict(), RuntimeError),  # hold-first without hold: refused by the build
    (dict(post_reset_kind="hook", post_reset_hook=lambda t: True, media_url="m"), RuntimeError),  # by a check
    (dict(reset_verification="eventually"), ValueError),
], ids=["build", "media check", "verification check"])
def test_failed_creation_releases_the_callables(extra, exc):
    import weakref

    class Verb:
        def __call__(self, *a):
            pass

    send, hook = Verb(), Verb()
    refs = [weakref.ref(send), weakref.ref(hook)]
    with pytest.raises(exc):
        _core.create_session("p", ARM7_TEXT, send=send, pre_reset_kind="hook", pre_reset_hook=hook, **extra)
    del send, hook
    assert [r() for r in refs] == [None, None]


def test_unknown_keys_are_warned_and_the_session_starts(sessions):  # noqa: F811
    text = robot({"jointPosition": {"joints": [{"name": "j1", "maxVelocty": 1}]}, "rateHz": 100}, robotID="arm-7")
    with Logged() as log:
        s = sessions(robot_json=text)
    assert s.status() is not None
    assert [m for m in log.messages if "unknown key" in m[1]] == [
        ("WARNING", "unknown key robotID in the robot description is ignored (did you mean robotId?)"),
        ("WARNING", "unknown key actionSpace.jointPosition.joints[0].maxVelocty in the robot description is ignored "
                    "(did you mean maxVelocity?)"),
    ]


def test_sessions_are_independent(sessions):  # noqa: F811
    a, b = sessions(), sessions()
    ea = a.start_episode("a")
    eb = b.start_episode("b")
    assert a.status()["episode_id"] == ea.id != eb.id == b.status()["episode_id"]
    a.shutdown()
    assert b.status()["shutdown"] is False
    assert eb.gate([1.0] * 7) == [1.0] * 7
