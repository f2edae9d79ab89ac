"""The native module quodra_sdk._core: its constants, the robot description
functions, and their agreement with protobuf's own proto3 JSON mapping."""

import base64
import importlib.metadata
import inspect
import json
import re
import subprocess
import sys
import textwrap

import pytest

import quodra_sdk
from quodra_sdk import _core

from conftest import REPO
from test_binding_support import Logged

FUNCTIONS = [_core.validate_robot_json, _core.robot_json_roundtrip]


def robot(space=None, **fields):
    """A robot description as JSON text; `space` is the action space object."""
    doc = dict(fields)
    if space is not None:
        doc["actionSpace"] = space
    return json.dumps(doc)


ARM3 = {"jointPosition": {"joints": [{"name": "j1"}, {"name": "j2"}, {"name": "j3"}]}, "rateHz": 50}


def ee_delta(**over):
    spec = {"frameId": "tool", "rotationEncoding": "ROTATION_ENCODING_ROTVEC", "deltaFrame": "DELTA_FRAME_BASE"}
    spec.update(over)
    return {"eeDelta": spec}


def composite(*parts, rate=50):
    """Parts as (name, space) or (name,) for a part without a space."""
    return {"composite": {"parts": [dict(zip(("name", "space"), p)) for p in parts]}, "rateHz": rate}


EXAMPLES = sorted((REPO / "examples" / "robots").glob("*.json"))


# --- constants and module surface -----------------------------------------


def test_constants():
    assert type(_core.__version__) is str and _core.__version__ == "0.1.11"
    project = re.search(r"project\(quodra_sdk VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text())
    assert _core.__version__ == project.group(1) == importlib.metadata.version("quodra-sdk")
    assert type(_core.BINDING_API_VERSION) is int and _core.BINDING_API_VERSION == 3
    assert type(_core.FEATURES) is frozenset and _core.FEATURES == {"grpc"}
    assert "livekit" not in _core.FEATURES


def test_module_surface():
    public = {n for n in dir(_core) if not n.startswith("_")} | {"__version__"}
    assert {"validate_robot_json", "robot_json_roundtrip", "__version__", "BINDING_API_VERSION",
            "FEATURES"} <= public
    assert _core.__doc__ is None
    assert _core.__file__.endswith("_core.abi3.so")
    # The Python layer reaches the module as quodra_sdk._native.
    import quodra_sdk._native as native

    assert native is _core is quodra_sdk._native
    for f in FUNCTIONS:
        assert str(inspect.signature(f)) == "(json)"
    assert _core.validate_robot_json.__doc__ == (
        "Parse a canonical proto3 JSON `quodra.v0.RobotDescription` and validate\n"
        "it against the domain layer. Raises `ValueError` with the underlying\n"
        "message on either failure.")
    assert "misspelled" in _core.robot_json_roundtrip.__doc__


def test_import_starts_no_thread_and_leaves_no_file_open():
    # A fresh interpreter, so the import really runs the module's set-up.
    probe = textwrap.dedent("""
        import os, threading
        def snapshot():
            return sorted(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))
        before = snapshot()
        import quodra_sdk
        after = snapshot()
        assert before == after, (before, after)
        assert threading.active_count() == 1
        print("ok", quodra_sdk.__version__)
    """)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok 0.1.11"


def test_allocation_failure_becomes_memory_error():
    # The address space is capped just above what the process uses, so the
    # native copies of a 16 MiB description cannot be made; the failure must
    # surface as MemoryError and leave the module usable.
    probe = textwrap.dedent("""
        import resource, quodra_sdk
        text = '{"name": "' + "x" * (16 << 20) + '"}'
        quodra_sdk.robot_json_roundtrip("{}")
        vm = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm + (8 << 20), hard))
        try:
            quodra_sdk.robot_json_roundtrip(text)
            print("no error")
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(len(quodra_sdk.robot_json_roundtrip(text)))
    """)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", str((16 << 20) + len('{"name":""}'))]


# --- a self-contained module ---------------------------------------------------

# The C and C++ runtime: everything else the module needs is inside it.
RUNTIME = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2"}


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args, _core.__file__], capture_output=True, text=True,
                          check=True).stdout


def test_module_needs_only_the_c_and_cpp_runtime():
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", readelf("-d")))
    assert needed and needed <= RUNTIME, sorted(needed - RUNTIME)


def test_module_exports_only_its_init_and_no_unique_symbol():
    # .dynsym rows: Num: Value Size Type Bind Vis Ndx Name
    rows = [line.split() for line in readelf("--dyn-syms").splitlines() if re.match(r"\s*\d+:", line)]
    defined = {r[7] for r in rows if len(r) > 7 and r[6] != "UND" and r[4] != "LOCAL"}
    assert defined == {"PyInit__core"}
    assert [r for r in rows if r[4] == "UNIQUE"] == []


# Another package's protobuf or gRPC runtime loaded first (grpcio-tools
# carries its own protobuf) must not meet the module's copies.
EPISODE = """
    import importlib, sys
    import numpy as np
    if sys.argv[1]:
        importlib.import_module(sys.argv[1])
    import quodra_sdk
    s = quodra_sdk.create_session("p", sys.argv[2], send=lambda c: None, hold=lambda: None, estop=lambda: None,
                                  home=lambda: None, resume=lambda: None, recording_dir=sys.argv[3])
    ep = s.start_episode("beside")
    for i in range(3):
        ep.gate(np.full(7, float(i)))
    ep.terminate("success")
    s.shutdown()
    print("done")
"""


@pytest.mark.parametrize("first", ["grpc_tools.protoc", "grpc", "google.protobuf", ""],
                         ids=["grpc_tools", "grpc", "protobuf", "alone"])
def test_recorded_episode_beside_another_protobuf_runtime(first, tmp_path):
    from test_binding_support import ARM7_TEXT, recorded_actions

    out = subprocess.run([sys.executable, "-c", textwrap.dedent(EPISODE), first, ARM7_TEXT, str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (0, "done\n", "")
    assert [values for values, _ in recorded_actions(tmp_path)] == [[float(i)] * 7 for i in range(3)]


# --- arguments --------------------------------------------------------------


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("bad", [3, None, b"{}", 1.5, ["{}"], {"name": "x"}], ids=repr)
def test_non_text_argument_raises_type_error_naming_json(fn, bad):
    with pytest.raises(TypeError) as e:
        fn(bad)
    assert str(e.value) == f"{fn.__name__}() argument 'json' must be str, not {type(bad).__name__}"


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_argument_passing(fn):
    assert fn(json=robot(ARM3)) == fn(robot(ARM3))
    for args, kwargs in [((), {}), (("{}", "{}"), {}), ((), {"jsn": "{}"}), (("{}",), {"json": "{}"})]:
        with pytest.raises(TypeError):
            fn(*args, **kwargs)


# --- parse failures ----------------------------------------------------------

NOT_A_DESCRIPTION = [
    "not json",
    "",
    "{",
    "[]",
    '"text"',
    '{"name": 3}',
    '{"actionSpace": {"rateHz": "fast"}}',
    '{"actionSpace": {"jointPosition": {"joints": 5}}}',
    '{"actionSpace": {"jointPosition": {"joints": ["j1"]}}}',
    '{"kinematicsUrdf": "not base64!"}',
    '{"cameras": [{"width": -1}]}',
    '{"cameras": [{"width": 4294967296}]}',
    '{"name": "x"} x',
    '{"name": "x"}{}',
    '{"name": "a\x01b"}',  # a raw control character inside a JSON string
    '{"bogus": ' + "[" * 200 + "]" * 200 + "}",  # deeper than the reader's limit
]


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("text", NOT_A_DESCRIPTION)
def test_text_that_is_not_a_description_raises_value_error(fn, text):
    with pytest.raises(ValueError) as e:
        fn(text)
    assert type(e.value) is ValueError
    assert str(e.value).startswith("json: "), str(e.value)


def test_trailing_text_is_named():
    with pytest.raises(ValueError, match="^json: .*trailing characters"):
        _core.robot_json_roundtrip('{"name": "x"} x')


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_text_that_cannot_be_utf8_raises_value_error(fn):
    with pytest.raises(ValueError):  # UnicodeEncodeError is a ValueError
        fn('{"name": "\ud800"}')


# --- domain validation -------------------------------------------------------

INVALID = [
    ("no action space", robot(name="x"), "missing required field: RobotDescription.action_space"),
    ("empty space", robot({"rateHz": 1}), "missing required field: ActionSpace.space"),
    ("frame before encoding", robot({**ee_delta(frameId="", rotationEncoding=0), "rateHz": 10}),
     "frameId of the top-level eeDelta space must be non-empty (untagged geometry is rejected, never defaulted)"),
    ("rotation undeclared", robot({**ee_delta(rotationEncoding="ROTATION_ENCODING_UNSPECIFIED"), "rateHz": 10}),
     "rotationEncoding of the top-level eeDelta space must be declared, never guessed (is UNSPECIFIED)"),
    ("rotation 7", robot({**ee_delta(rotationEncoding=7), "rateHz": 10}),
     "invalid enum value 7 for rotationEncoding of the top-level eeDelta space"),
    ("rotation -1", robot({**ee_delta(rotationEncoding=-1), "rateHz": 10}),
     "invalid enum value -1 for rotationEncoding of the top-level eeDelta space"),
    ("delta frame undeclared", robot({**ee_delta(deltaFrame=0), "rateHz": 10}),
     "deltaFrame of the top-level eeDelta space must be declared, never guessed (is UNSPECIFIED)"),
    ("abs pose untagged", robot({"eeAbsolute": {"rotationEncoding": 5}, "rateHz": 10}),
     "frameId of the top-level eeAbsolute space must be non-empty (untagged geometry is rejected, never defaulted)"),
    ("twist untagged", robot({"baseTwist": {}, "rateHz": 10}),
     "frameId of the top-level baseTwist space must be non-empty (untagged geometry is rejected, never defaulted)"),
    ("rotation undeclared in a part", robot(composite(("arm", ARM3), ("tcp", ee_delta(rotationEncoding=0)))),
     'rotationEncoding of part "tcp" must be declared, never guessed (is UNSPECIFIED)'),
    ("no parts", robot({"composite": {}, "rateHz": 10}), "missing required field: Composite.parts"),
    ("unnamed part", robot(composite(("", ARM3))), "missing required field: Composite.Part.name"),
    ("duplicate before missing space", robot(composite(("arm", ARM3), ("arm",))),
     'duplicate composite part name "arm"'),
    ("duplicate name shown escaped", robot(composite(('a"b\n', ARM3), ('a"b\n', ARM3))),
     'duplicate composite part name "a\\"b\\n"'),
    ("part without space", robot(composite(("arm", ARM3), ("base",))),
     "missing required field: Composite.Part.space"),
    ("nested composite", robot(composite(("arm", ARM3), ("inner", composite(("x", ARM3))))),
     'Composite nesting depth is pinned to 1 in v0 (part "inner" is itself composite)'),
    ("part with empty space", robot(composite(("arm", {"rateHz": 5}))),
     "missing required field: ActionSpace.space"),
    ("rate 0", robot({**ARM3, "rateHz": 0}), "invalid rateHz: must be > 0 at the top level"),
    ("rate -1", robot({**ARM3, "rateHz": -1}), "invalid rateHz: must be > 0 at the top level"),
    ("rate NaN", robot({**ARM3, "rateHz": "NaN"}), "invalid rateHz: must be > 0 at the top level"),
    ("replan 4", robot({**ARM3, "chunking": {"replan": 4, "interpolation": 9}}),
     "invalid enum value 4 for replan"),
    ("interpolation 9", robot({**ARM3, "chunking": {"replan": 2, "interpolation": 9}}),
     "invalid enum value 9 for interpolation"),
    ("gripper without kind", robot({**ARM3, "gripper": {}}), "missing required field: GripperSpec.kind"),
    ("NaN joint limit", robot({"jointPosition": {"joints": [{"name": "j", "maxPosition": "NaN"}]}, "rateHz": 10}),
     'invalid maxPosition of joint "j": must be a finite number (leave it out when there is no limit)'),
    ("min above max in a part",
     robot(composite(("arm", {"jointPosition": {"joints": [{"name": "j", "minPosition": 1, "maxPosition": -1}]}}))),
     'invalid minPosition of joint "j" of part "arm": must not be above maxPosition'),
    ("two joints named alike", robot({"jointPosition": {"joints": [{"name": "j1"}, {"name": "j2"}, {"name": "j1"}]},
                                      "rateHz": 10}),
     'invalid name of joint 2: "j1" is also the name of joint 0'),
    ("two joints named alike in a part",
     robot(composite(("base", {"baseTwist": {"frameId": "odom"}}),
                     ("arm", {"jointPosition": {"joints": [{"name": "elbow"}, {"name": "elbow"}]}}))),
     'invalid name of joint 1 of part "arm": "elbow" is also the name of joint 0'),
    ("infinite delta step", robot({**ee_delta(maxLinearStepM="Infinity"), "rateHz": 10}),
     "invalid maxLinearStepM of the action space: must be a finite number (leave it out when there is no limit)"),
    ("second grant verb 0", robot(ARM3, grants=[{"verb": "VERB_SEND"}, {"hardware": True}]),
     "invalid enum value 0 for Verb"),
    ("grant verb 6", robot(ARM3, grants=[{"verb": 6}]), "invalid enum value 6 for Verb"),
    ("grant interface 8", robot(ARM3, grants=[{"verb": 1, "sendInterfaces": [1, 8, 0]}]),
     "invalid enum value 8 for SpaceKind"),
]


# --- cameras that cannot work -----------------------------------------------------------------

CAMERA = {"name": "wrist", "width": 64, "height": 48, "fps": 30, "encoding": "CAMERA_ENCODING_RGB8"}
SIDE = "must be 1 to 65535 pixels (a JPEG still's side is at most 65535)"
UPLINK_FPS = "must be a finite number above 0"
STILL_FPS = "must be a finite number, 0 or above (0 or left out: no stills)"
CAMERA_FPS = "must be a finite number above 0 (leave it out when unknown)"


def cameras(*cams):
    return robot(ARM3, cameras=[{**CAMERA, **c} for c in cams])


# (case, description, camera, field, reason)
CAMERA_REFUSED = [
    ("width 0", cameras({"width": 0}), "wrist", "width", SIDE),
    ("0x0", cameras({"width": 0, "height": 0}), "wrist", "width", SIDE),
    ("height 0", cameras({"height": 0}), "wrist", "height", SIDE),
    ("70000 wide", cameras({"width": 70000, "height": 2}), "wrist", "width", SIDE),
    ("65536 high", cameras({"height": 65536}), "wrist", "height", SIDE),
    ("fps -15", cameras({"fps": -15}), "wrist", "fps", CAMERA_FPS),
    ("fps NaN", cameras({"fps": "NaN"}), "wrist", "fps", CAMERA_FPS),
    ("fps infinite", cameras({"fps": "Infinity"}), "wrist", "fps", CAMERA_FPS),
    ("still rate -1", cameras({"stream": {"stillFps": -1}}), "wrist", "stream.stillFps", STILL_FPS),
    ("still rate NaN", cameras({"stream": {"stillFps": "NaN"}}), "wrist", "stream.stillFps", STILL_FPS),
    ("Z16 stills", cameras({"encoding": "CAMERA_ENCODING_Z16", "stream": {"stillFps": 1}}), "wrist",
     "stream.stillFps",
     "a CAMERA_ENCODING_Z16 camera cannot have stills (a still is a JPEG of RGB8 or BGR8 frames); leave it out"),
    ("uplink fps 0", cameras({"stream": {"uplink": {}}}), "wrist", "stream.uplink.fps", UPLINK_FPS),
    ("uplink fps -5", cameras({"stream": {"uplink": {"fps": -5}}}), "wrist", "stream.uplink.fps", UPLINK_FPS),
    ("uplink fps infinite", cameras({"stream": {"uplink": {"fps": "Infinity"}}}), "wrist", "stream.uplink.fps",
     UPLINK_FPS),
    ("H.264 uplink", cameras({"stream": {"uplink": {"fps": 10, "encoding": "CAMERA_ENCODING_H264"}}}), "wrist",
     "stream.uplink.encoding",
     "CAMERA_ENCODING_H264 cannot be served by this build (no H.264 encoder); declare CAMERA_ENCODING_RGB8 or "
     "CAMERA_ENCODING_JPEG"),
    ("same name twice", cameras({}, {"width": 8}), "wrist", "name",
     "another camera has the same name (frames are published by camera name)"),
    ("a second camera's field, name escaped", cameras({"name": "a"}, {"name": 'b"', "height": 0}), 'b\\"', "height",
     SIDE),
    ("named like another's depth track", cameras({"name": "wrist/depth"}, {}), "wrist/depth", "name",
     'is the track of the depth previews of the camera named without "/depth"; rename one of them'),
    ("named like an unnamed camera's depth track", cameras({"name": ""}, {"name": "/depth"}), "/depth", "name",
     'is the track of the depth previews of the camera named without "/depth"; rename one of them'),
]


@pytest.mark.parametrize("text,name,field,reason", [c[1:] for c in CAMERA_REFUSED], ids=[c[0] for c in CAMERA_REFUSED])
def test_cameras_that_cannot_work_are_refused(text, name, field, reason):
    """Refused by validate_robot_json and by create_session alike, with a
    media plane or without one, nothing started."""
    message = f'invalid {field} of camera "{name}": {reason}'
    with pytest.raises(ValueError) as e:
        _core.validate_robot_json(text)
    assert str(e.value) == message
    for media in [{}, dict(testing_loopback=True, send=lambda c: None)]:
        with pytest.raises(ValueError) as e:
            _core.create_session("p", text, **media)
        assert type(e.value) is ValueError and str(e.value) == "invalid declaration: " + message


CAMERA_VALID = [
    ("fps left out", cameras({"fps": 0})),
    ("the largest sides", cameras({"width": 65535, "height": 1}, {"name": "b", "width": 1, "height": 65535})),
    ("Z16 without stills", cameras({"encoding": "CAMERA_ENCODING_Z16", "stream": {"stillFps": 0}})),
    ("BGR8 with stills and a JPEG uplink",
     cameras({"encoding": "CAMERA_ENCODING_BGR8", "stream": {"stillFps": 5, "uplink": {"fps": 10, "encoding": 4}}})),
    ("depth-like name without its camera", cameras({"name": "head/depth"})),
]


@pytest.mark.parametrize("text", [c[1] for c in CAMERA_VALID], ids=[c[0] for c in CAMERA_VALID])
def test_cameras_that_can_work_validate(text):
    assert _core.validate_robot_json(text) is None


@pytest.mark.parametrize("text,message", [c[1:] for c in INVALID], ids=[c[0] for c in INVALID])
def test_invalid_description_raises_domain_text(text, message):
    with pytest.raises(ValueError) as e:
        _core.validate_robot_json(text)
    assert str(e.value) == message
    # The round trip makes no domain check: it still hands the JSON back.
    assert isinstance(_core.robot_json_roundtrip(text), str)


DUPLICATE_JOINTS = [c for c in INVALID if c[0].startswith("two joints named alike")]


@pytest.mark.parametrize("text,message", [c[1:] for c in DUPLICATE_JOINTS], ids=[c[0] for c in DUPLICATE_JOINTS])
def test_create_session_refuses_what_validation_refuses(text, message):
    with pytest.raises(ValueError) as e:
        quodra_sdk.create_session("p", text)
    assert str(e.value) == "invalid declaration: " + message


VALID = [
    ("minimal", robot({"jointPosition": {}, "rateHz": 1})),
    ("empty names and ids", robot(ARM3, name="", robotId="", cellId="")),
    ("infinite rate", robot({**ARM3, "rateHz": "Infinity"})),
    ("part rate 0 under a top rate", robot(composite(("arm", {**ARM3, "rateHz": 0}), ("tool", {**ee_delta()}), rate=50))),
    ("composite with opaque part", robot(composite(("arm", ARM3), ("legacy", {"opaque": {}})))),
    ("every gripper kind", robot(composite(("a", {**ARM3, "gripper": {"suction": {}}}),
                                          ("b", {**ARM3, "gripper": {"dexterous": {"joints": [{"name": "f1"}]}}})))),
    ("chunking zeros", robot({**ARM3, "chunking": {"horizonSteps": 0, "replan": 0, "interpolation": 0}})),
    ("schema field names", json.dumps({"action_space": {"joint_position": {"joints": [{"name": "j"}]}, "rate_hz": 5},
                                       "robot_id": "r"})),
    ("unknown keys everywhere", json.dumps({"bogus": {"deep": [1, 2, {"x": None}]}, "actionSpace": {**ARM3, "extra": 1},
                                            "grants": [{"verb": "VERB_HOLD", "colour": "red"}]})),
    ("trailing whitespace", robot(ARM3) + " \t\r\n"),
    ("unnamed joints, one name in two parts",
     robot(composite(("left", {"jointPosition": {"joints": [{}, {}, {"name": "j"}]}}),
                     ("right", {"jointPosition": {"joints": [{"name": "j"}]}})))),
] + [(p.name, p.read_text()) for p in EXAMPLES]


@pytest.mark.parametrize("text", [c[1] for c in VALID], ids=[c[0] for c in VALID])
def test_valid_description_validates(text):
    assert _core.validate_robot_json(text) is None


def test_examples_are_present():
    assert len(EXAMPLES) >= 2


# --- unknown keys --------------------------------------------------------------


def unknown(path, nearest=None):
    """The warning for the unknown key at `path`."""
    return f"unknown key {path} in the robot description is ignored" + (f" (did you mean {nearest}?)" if nearest else "")


# (case, description, warnings in text order). The description is accepted
# whatever the keys: stored descriptions and planes may carry a newer schema's.
UNKNOWN_KEYS = [
    ("a valid description says nothing", robot(ARM3, name="arm", robotId="r", vendor={"anyKey": "v"}), []),
    ("schema field names are keys too",
     json.dumps({"action_space": {"joint_position": {"joints": [{"name": "j", "max_velocity": 1}]}, "rate_hz": 5}}),
     []),
    ("top level, swapped letters", robot(ARM3, nmae="arm"), [unknown("nmae", "name")]),
    ("top level, letter case", robot(ARM3, robotID="arm-7"), [unknown("robotID", "robotId")]),
    ("top level, far off", robot(ARM3, colour="red"), [unknown("colour")]),
    ("a step ceiling without its unit", robot({**ee_delta(maxLinearStep=0.05), "rateHz": 10}),
     [unknown("actionSpace.eeDelta.maxLinearStep", "maxLinearStepM")]),
    ("nested in a repeated joint",
     robot({"jointPosition": {"joints": [{"name": "j1"}, {"name": "j2", "maxVelocty": 1}]}, "rateHz": 10}),
     [unknown("actionSpace.jointPosition.joints[1].maxVelocty", "maxVelocity")]),
    ("in a composite part",
     robot(composite(("arm", ARM3), ("hand", {"jointPosition": {"joints": [{"name": "f", "minPos": -1}]}}))),
     [unknown("actionSpace.composite.parts[1].space.jointPosition.joints[0].minPos", "minPosition")]),
    ("one per key, nothing inside an unknown key's value",
     json.dumps({"bogus": {"deep": [1, {"x": None}]}, "actionSpace": {**ARM3, "extra": 1},
                 "grants": [{"verb": "VERB_HOLD", "colour": "red"}, {"verb": "VERB_HOLD", "hardwre": True}]}),
     [unknown("bogus"), unknown("actionSpace.extra"), unknown("grants[0].colour"),
      unknown("grants[1].hardwre", "hardware")]),
    ("a key that is more than a name is quoted", robot(ARM3, **{"max step": 1, "a\nb": 2}),
     [unknown('"max step"'), unknown('"a\\nb"')]),
]


@pytest.mark.parametrize("text,warnings", [c[1:] for c in UNKNOWN_KEYS], ids=[c[0] for c in UNKNOWN_KEYS])
def test_each_unknown_key_is_warned_by_its_path(text, warnings):
    with Logged() as log:
        assert _core.validate_robot_json(text) is None
    assert log.messages == [("WARNING", w) for w in warnings]
    # The round trip only shows what was understood.
    with Logged() as log:
        _core.robot_json_roundtrip(text)
    assert log.messages == []


def test_an_unknown_key_is_warned_before_the_refusal_it_explains():
    text = robot({"eeDelta": {"frameId": "tool", "rotationEncodng": "ROTATION_ENCODING_ROTVEC",
                              "deltaFrame": "DELTA_FRAME_BASE"}, "rateHz": 10})
    with Logged() as log, pytest.raises(ValueError) as e:
        _core.validate_robot_json(text)
    assert str(e.value) == ("rotationEncoding of the top-level eeDelta space must be declared, never guessed "
                            "(is UNSPECIFIED)")
    assert log.messages == [("WARNING", unknown("actionSpace.eeDelta.rotationEncodng", "rotationEncoding"))]


def test_text_that_does_not_parse_warns_of_nothing():
    with Logged() as log, pytest.raises(ValueError):
        _core.validate_robot_json('{"nmae": 1,')
    assert log.messages == []


# --- round trip ---------------------------------------------------------------


def test_unknown_key_validates_and_vanishes_in_the_round_trip():
    text = robot(ARM3, name="arm", nmae="typo")
    assert _core.validate_robot_json(text) is None
    out = json.loads(_core.robot_json_roundtrip(text))
    assert "nmae" not in out and out["name"] == "arm"


def test_round_trip_without_action_space():
    text = robot(name="x")
    with pytest.raises(ValueError, match="RobotDescription.action_space"):
        _core.validate_robot_json(text)
    assert _core.robot_json_roundtrip(text) == '{"name":"x"}'


@pytest.mark.parametrize("text,out", [
    ("{}", "{}"),
    ('{"name": "", "robotId": "", "cameras": [], "vendor": {}}', "{}"),
    ('{"name": null, "actionSpace": null}', "{}"),
    ('{"action_space": {"rate_hz": 2}}', '{"actionSpace":{"rateHz":2}}'),
    ('{"grants": [{"verb": 2, "declaredLatencyBoundNs": 0}]}',
     '{"grants":[{"verb":"VERB_HOLD","declaredLatencyBoundNs":"0"}]}'),
])
def test_round_trip_canonical_form(text, out):
    assert _core.robot_json_roundtrip(text) == out


ALL_BYTES = base64.b64encode(bytes(range(256))).decode()

# Descriptions for the agreement with protobuf's own mapping: every kind of
# field (presence, enums, 64-bit integers, bytes, maps, special floats, text
# that needs escaping) in input forms the mapping allows.
AGREEMENT = [c[1] for c in VALID] + [c[1] for c in INVALID] + [
    robot({"jointVelocity": {"joints": [{"name": "j", "minPosition": 0, "maxPosition": -0.0,
                                          "maxVelocity": "NaN", "maxEffort": "-Infinity"}]},
           "rateHz": 0.1, "chunking": {"horizonSteps": 4294967295, "replan": "REPLAN_POLICY_BLEND",
                                       "interpolation": "INTERPOLATION_CUBIC"}}),
    robot({"eeAbsolute": {"frameId": "w", "rotationEncoding": 6}, "rateHz": 1 / 3,
           "gripper": {"parallel": {"openValue": 5e-324, "closedValue": 1e308, "actionDim": -2147483648}}}),
    robot({"opaque": {"formatHint": "x", "dim": 0}, "rateHz": 123456789.123456789}),
    robot({"baseTwist": {"frameId": "odom", "maxLinearMps": 0.0, "maxAngularRadps": 1e-7}, "rateHz": 2.5e-3}),
    json.dumps({"kinematicsUrdf": ALL_BYTES, "frames": {}, "grants": [
        {"verb": 5, "declaredLatencyBoundNs": "9223372036854775807", "hardware": True},
        {"verb": "VERB_SEND", "declaredLatencyBoundNs": "-9223372036854775808", "sendInterfaces": [7, "SPACE_KIND_OPAQUE", 99]},
        {"declaredLatencyBoundNs": 42}]}),
    json.dumps({"kinematicsUrdf": "-_8=", "robotId": "r"}),  # URL-safe base64 is read too
    json.dumps({"name": '"\\\x01\x1f\x7f\u2028\u00e9\u0301\U0001f916\x00',
                "vendor": {"": "", "k\n": "v\x00", "\u00e9": "\t"}}, ensure_ascii=False),
    json.dumps({"name": '"\\\x01\x1f\x7f\u2028\u00e9\U0001f916\x00'}, ensure_ascii=True),
    json.dumps({"cameras": [
        {"name": "c", "width": 4294967295, "height": 0, "fps": -0.0, "encoding": 99},
        {"intrinsics": {}, "frameId": "", "stream": {"uplink": {}, "stillFps": 0}, "vendor": {"a": "b"}},
        {"intrinsics": {"fx": 1, "distortion": [0, -0.0, 1e-300, 3], "depthScaleMm": 0, "model": 3},
         "stream": {"localFullRate": False, "uplink": {"fps": 0, "encoding": 0, "maxKbps": 0}}}],
        "series": [{"name": "s", "dtype": "DTYPE_U8", "shape": [0, 1, 4294967295], "frameId": "", "rateHz": 1e21}]}),
]


def whitespace_outside_strings(text):
    in_string = escaped = False
    for ch in text:
        if in_string:
            escaped, in_string = (False, True) if escaped else (ch == "\\", ch != '"')
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return True
    return False


def canonical(value):
    """JSON value with every number as the exact bits of a double, so 1 and 1.0
    compare equal but -0.0 and 0.0 do not."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        return float(value).hex()
    if isinstance(value, list):
        return [canonical(v) for v in value]
    return {k: canonical(v) for k, v in value.items()}


@pytest.mark.parametrize("text", AGREEMENT, ids=range(len(AGREEMENT)))
def test_round_trip_agrees_with_protobuf_json_format(text, message_class):
    from google.protobuf import json_format

    cls = message_class("quodra.v0.RobotDescription")
    ours = _core.robot_json_roundtrip(text)
    reference = json_format.MessageToDict(json_format.Parse(text, cls(), ignore_unknown_fields=True))
    assert canonical(json.loads(ours, parse_int=float)) == canonical(reference)
    # Compact output, strictly readable by protobuf.
    assert not whitespace_outside_strings(ours)
    json_format.Parse(ours, cls())


@pytest.mark.parametrize("text", [c[1] for c in VALID], ids=[c[0] for c in VALID])
def test_round_trip_is_a_fixed_point(text):
    once = _core.robot_json_roundtrip(text)
    assert json.loads(_core.robot_json_roundtrip(once)) == json.loads(once)
