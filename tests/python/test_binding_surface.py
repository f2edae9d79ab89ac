"""What the module and the package show: the registered names in their
order, frozen classes without constructors, the text signature of every
function and method, the type stubs agreeing with them, and an import that
starts nothing."""

import ast
import inspect
import sys

import pytest

import quodra_sdk
from quodra_sdk import _core

from conftest import REPO
from test_binding_support import ARM7_TEXT, run_python, sessions  # noqa: F401

CLASSES = ["Session", "SessionStamp", "AgentResult", "Episode", "GateInfo", "Chunk"]
FUNCTIONS = ["create_session", "validate_robot_json", "robot_json_roundtrip"]
CONSTANTS = ["__version__", "BINDING_API_VERSION", "FEATURES"]


def test_items_are_registered_in_order():
    registered = [n for n in vars(_core) if n in CLASSES + FUNCTIONS + CONSTANTS]
    assert registered == CLASSES + FUNCTIONS + CONSTANTS
    public = {n for n in dir(_core) if not n.startswith("_")}
    assert public == set(CLASSES + FUNCTIONS + ["BINDING_API_VERSION", "FEATURES"])
    for name in CLASSES:
        assert isinstance(getattr(_core, name), type)
        assert getattr(_core, name).__module__ == "quodra_sdk._core"
    for name in FUNCTIONS:
        assert callable(getattr(_core, name)) and not isinstance(getattr(_core, name), type)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor_and_are_frozen(name):
    cls = getattr(_core, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    # The class itself is immutable, too.
    with pytest.raises(TypeError):
        cls.extra = 1


def instances(make):
    """One live instance of every class a test can obtain without a plane."""
    s = make(send=lambda c: None, hold=lambda: None)
    ep = s.start_episode("surface")
    ep.gate([0.0] * 7)
    out = {"Session": s, "Episode": ep, "GateInfo": ep.last_gate, "SessionStamp": s.stamp()}
    ep.terminate("success")
    out["AgentResult"] = s.agent("invite nobody", 1_000_000)
    return out


def test_instances_are_frozen(sessions):  # noqa: F811
    objs = instances(sessions)
    for name, obj in objs.items():
        assert type(obj) is getattr(_core, name)
        with pytest.raises(AttributeError):
            obj.not_an_attribute = 1
        for attr in [a for a in dir(type(obj)) if not a.startswith("_")]:
            if inspect.isdatadescriptor(getattr(type(obj), attr)):
                with pytest.raises(AttributeError):
                    setattr(obj, attr, getattr(obj, attr))


DOCS = {
    "Session": None,
    "Episode": None,
    "SessionStamp": "One paired session-monotonic/Unix stamp, copied from core's single clock read.",
    "GateInfo": "What the last `gate()` call decided (marshalled from the core decision \u2014\n"
                "Python never computes any of this).",
}


@pytest.mark.parametrize("name,doc", DOCS.items())
def test_class_docstrings(name, doc):
    assert getattr(_core, name).__doc__ == doc


def test_chunk_and_agent_result_docstrings():
    chunk = _core.Chunk.__doc__
    assert 900 <= len(chunk) <= 1100
    assert max(len(line) for line in chunk.splitlines()) < 73
    for phrase in ["(values, gripper, offset_ns)", "velocity_feedforwards", "gripper-only", "Composite",
                   "PartsLayout::by_part"]:
        assert phrase in chunk
    assert "AgentOutcome" in _core.AgentResult.__doc__ and "quodra.v0.agent" in _core.AgentResult.__doc__
    assert _core.__doc__ is None


SIGNATURES = [
    (_core.create_session,
     '(project, robot_json, send=None, hold=None, resume=None, home=None, estop=None, estop_hardware=False, '
     'estop_latency_bound_ns=None, recording_dir=None, handoff_kind="hold_first", handoff_ns=0, '
     'lease_enforcement="advisory", testing_loopback=False, pre_reset_kind="none", pre_reset_hook=None, '
     'pre_reset_prompt=None, pre_reset_timeout_ns=..., post_reset_kind="none", post_reset_hook=None, '
     'post_reset_prompt=None, post_reset_timeout_ns=..., reset_verification="blocking", transport_url=None, '
     'transport_token=None, connector_customer_id=None, connector_project_id=None, connector_workspace_id=None, '
     'connector_authorization_only=False, media_url=None, media_token=None)'),
    (_core.validate_robot_json, "(json)"),
    (_core.robot_json_roundtrip, "(json)"),
    (_core.Episode.gate, "($self, action, obs=None, gripper=None)"),
    (_core.Episode.terminate, '($self, outcome="abort", reason="")'),
    (_core.Session.start_episode,
     "($self, task, task_metadata=None, pre_reset_kind=None, pre_reset_hook=None, pre_reset_prompt=None, "
     "pre_reset_timeout_ns=..., post_reset_kind=None, post_reset_hook=None, post_reset_prompt=None, "
     "post_reset_timeout_ns=...)"),
    (_core.Session.agent,
     "($self, prompt, timeout_ns, task_metadata=None, pre_reset_kind=None, pre_reset_hook=None, "
     "pre_reset_prompt=None, pre_reset_timeout_ns=..., post_reset_kind=None, post_reset_hook=None, "
     "post_reset_prompt=None, post_reset_timeout_ns=...)"),
    (_core.Session.stamp, "($self)"),
    (_core.Session.status, "($self)"),
    (_core.Session.shutdown, "($self)"),
    (_core.Session.report_proprio,
     '($self, joint_vel=None, ee_pose=None, ee_pose_frame="ee", gripper=None, part="", joint_pos=None)'),
    (_core.Session.jog, "($self, kind, index, direction, step, part=None)"),
    (_core.Session.jog_heartbeat, "($self)"),
    (_core.Session.jog_release, "($self)"),
    (_core.Session.handoff_remote_to_local, "($self)"),
    (_core.Session.request_hold, "($self, reason)"),
    (_core.Session.request_estop, "($self)"),
    (_core.Session.publish_frame, "($self, camera, frame)"),
    (_core.Session.publish_depth_preview, "($self, camera, frame)"),
    (_core.Session._ui_frame, "($self, camera)"),
    (_core.Session.chat_submit, "($self, request_id, text)"),
    (_core.Session.chat_events, "($self, request_id, after_sequence=0, timeout_ms=0)"),
    (_core.Session.task_session_submit,
     "($self, request_id, operation, task_session_id=None, name=None, text=None, after_sequence=0)"),
    (_core.Session.task_session_events, "($self, request_id, after_sequence=0, timeout_ms=0)"),
    (_core.Session.calibration_measurement_submit,
     "($self, calibration_id, sample_id, camera, frame_sequence, frame_id, t_ns, point_xyz, depth_m)"),
    (_core.Session.calibration_updates, "($self, calibration_id, after_sequence=0, timeout_ms=0)"),
    (_core.Session.calibration_measurement_requests, "($self, after_cursor=0, timeout_ms=0)"),
    (_core.Session.workspace_artifact_request, "($self, request_id, graph_ids, calibration_names)"),
    (_core.Session.workspace_artifact_events, "($self, request_id, timeout_ms=0)"),
    (_core.Session._testing_engage, "($self, claim_id, source)"),
    (_core.Session._testing_release, "($self, claim_id)"),
    (_core.Session._testing_push_teleop, "($self, values, gripper=None)"),
    (_core.Session._testing_push_chunk,
     "($self, values, part=None, gripper=None, offset_ns=0, velocity_feedforward=None)"),
    (_core.Session._testing_reset_window_engage, "($self, claim_id, actor)"),
    (_core.Session._testing_reset_window_complete, "($self, claim_id, ok, verified=None)"),
    (_core.Session._testing_frames, "($self, camera)"),
    (_core.Session._testing_mark_done, '($self, outcome="success", reason="")'),
]

# Methods whose docstring is the text signature alone.
UNDESCRIBED = {"chat_submit", "chat_events", "task_session_submit",
               "task_session_events", "calibration_measurement_submit", "calibration_updates",
               "calibration_measurement_requests", "workspace_artifact_request", "workspace_artifact_events"}


@pytest.mark.parametrize("fn,signature", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", "sig"))
def test_text_signatures(fn, signature):
    assert fn.__text_signature__ == signature
    if fn.__name__ in UNDESCRIBED:
        assert fn.__doc__ is None
        return
    # The docstring proper follows the signature line.
    assert fn.__doc__ and not fn.__doc__.startswith(fn.__name__ + "(")
    if fn.__name__.startswith("_testing_"):
        assert fn.__doc__.startswith("PRIVATE/UNSTABLE:")


def test_every_method_has_a_text_signature():
    listed = {fn for fn, _ in SIGNATURES}
    for cls in [_core.Session, _core.Episode]:
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("__"):
                assert member in listed, name


# --- the type stubs ---------------------------------------------------------------

STUB = REPO / "sdk" / "python" / "quodra_sdk" / "_core.pyi"


def stub_tree():
    tree = ast.parse(STUB.read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    constants = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    return functions, classes, constants


def stub_params(fn):
    """(name, default) per parameter of a stub def; a default of `...` is
    Ellipsis, a missing one is inspect's `empty`."""
    args = fn.args.args
    defaults = [inspect.Parameter.empty] * (len(args) - len(fn.args.defaults)) + [
        ast.literal_eval(d) if not (isinstance(d, ast.Constant) and d.value is Ellipsis) else Ellipsis
        for d in fn.args.defaults]
    return [(a.arg, d) for a, d in zip(args, defaults)]


def runtime_params(obj):
    return [(p.name, p.default) for p in inspect.signature(obj).parameters.values()]


def test_stub_declares_exactly_the_module():
    functions, classes, constants = stub_tree()
    assert set(classes) == set(CLASSES)
    assert set(functions) == set(FUNCTIONS) | {"_shutdown_live_sessions", "_testing_fail_call_starts",
                                               "_testing_log_forwarding"}
    assert constants == set(CONSTANTS)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_stub_functions_match_signatures(name):
    functions, _, _ = stub_tree()
    assert stub_params(functions[name]) == runtime_params(getattr(_core, name))


@pytest.mark.parametrize("cls_name", CLASSES)
def test_stub_classes_match_members(cls_name):
    _, classes, _ = stub_tree()
    cls = getattr(_core, cls_name)
    stub = classes[cls_name]
    defs = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    properties = {n for n, d in defs.items() if any(getattr(x, "id", None) == "property" for x in d.decorator_list)}
    methods = {n: d for n, d in defs.items() if n not in properties}
    runtime_props = {n for n, v in vars(cls).items() if inspect.isdatadescriptor(v) and not n.startswith("__")}
    runtime_methods = {n for n, v in vars(cls).items()
                       if callable(v) and not n.startswith("__") and not inspect.isdatadescriptor(v)}
    assert properties == runtime_props
    assert set(methods) == runtime_methods
    for name, d in methods.items():
        params = stub_params(d)
        assert params[0][0] == "self"
        # The runtime signature of an unbound method shows `self` too.
        assert params == runtime_params(getattr(cls, name))


# --- the package layer --------------------------------------------------------------

def test_package_reexports_the_module():
    import quodra_sdk._native as native

    assert native is _core is quodra_sdk._native
    for name in quodra_sdk.__all__:
        obj = getattr(quodra_sdk, name)
        if name != "init":
            assert obj is getattr(_core, name)
    assert set(quodra_sdk.__all__) == set(CLASSES + FUNCTIONS + CONSTANTS) | {"init"}
    assert str(inspect.signature(quodra_sdk.init)) == (
        "(project: str, robot_json: str, *, _testing: bool = False, **options: Any) -> quodra_sdk._core.Session")


def test_init_wires_the_loopback_plane_only_when_testing():
    live = quodra_sdk.init("p", ARM7_TEXT, _testing=True, send=lambda c: None, hold=lambda: None)
    plain = quodra_sdk.init("p", ARM7_TEXT)
    try:
        live._testing_release("nobody")  # accepted: the loopback plane is there
        with pytest.raises(RuntimeError, match=r"^test hooks require quodra_sdk.init\(_testing=True\)"):
            plain._testing_release("nobody")
        with pytest.raises(TypeError, match="testing_loopback"):
            quodra_sdk.init("p", ARM7_TEXT, testing_loopback=True)
        with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
            quodra_sdk.init("p", ARM7_TEXT, colour="red")
    finally:
        live.shutdown()
        plain.shutdown()


def test_import_starts_no_thread_and_leaves_numpy_unimported():
    out = run_python("""
        import os, sys, threading
        def threads():
            return sorted(open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task"))
        before = threads()
        import quodra_sdk
        assert threads() == before, (before, threads())
        assert threading.active_count() == 1
        assert "numpy" not in sys.modules
        # A pass-through tick of a list makes no array either.
        robot = open("examples/robots/arm7_joint_position.json").read()
        s = quodra_sdk.create_session("p", robot)
        ep = s.start_episode("t")
        action = [0.0] * 7
        assert ep.gate(action) is action
        assert "numpy" not in sys.modules
        s.shutdown()
        print("ok")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
