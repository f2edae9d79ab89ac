"""Python callables as verbs and reset hooks: the thread each one runs on,
what a reset hook's return value means, failures that never reach the
session, shutdown and the last reference dropped from inside a callable,
and where the callables' references are released."""

import collections
import gc
import threading
import weakref

import numpy as np
import pytest

import quodra_sdk
from quodra_sdk import _core

from test_binding_support import (  # noqa: F401
    ARM7_FREE_TEXT,
    ARM7_TEXT,
    Logged,
    composite,
    joint_position,
    robot,
    current_thread_os_name,
    os_name,
    quodra_threads,
    sessions,
    unraisable,
    wait_for_no_quodra_threads,
    wait_until,
)

ABORTED = "reset failed: the pre-reset hook reported not ok; the episode was aborted"
UNVERIFIED = ("reset failed: pre-reset succeeded without verification, and blocking verification has nothing "
              "that can verify it; the episode was aborted")
SHAPE = "reset hook must return bool or (bool, Optional[bool]); got "


class Recorder:
    """A callable that notes the thread it runs on and what it was given."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args):
        self.calls.append((current_thread_os_name(), threading.current_thread().name, args))
        return self.result


# --- which thread runs what ---------------------------------------------------------


def test_threads_of_the_callables(sessions):  # noqa: F811
    hold, send, pre, post = Recorder(), Recorder(), Recorder(True), Recorder(True)
    s = sessions(testing_loopback=True, send=send, hold=hold, pre_reset_kind="hook", pre_reset_hook=pre,
                 post_reset_kind="hook", post_reset_hook=post)
    # An episode opened by start_episode runs its pre-reset hook on the
    # caller's thread, here a Python thread of our own.
    opened = {}
    opener = threading.Thread(target=lambda: opened.update(ep=s.start_episode("stack the blocks")), name="opener")
    opener.start()
    opener.join(10)
    ep = opened["ep"]
    ep.gate([0.0] * 7)  # running
    # An engaged claim under the hold-first handoff holds the robot first.
    s._testing_engage("c1", "teleop")
    assert wait_until(lambda: hold.calls)
    # The hold is seen before it returns: a release sent before its outcome
    # is refused outside SETTLE, and the claim then settles with the gate in
    # Intervention for good.
    assert wait_until(lambda: s.status()["episode_state"] == "Intervention(Settle)")
    s._testing_release("c1")
    assert wait_until(lambda: s.status()["gate_mode"] == "Passthrough")
    ep.terminate("success")  # the post-reset phase runs the post-reset hook
    assert wait_until(lambda: post.calls)

    table = {
        "pre_reset_hook": (pre, "opener", ("stack the blocks",)),
        "hold": (hold, os_name("quodra-verbs"), ()),
        "post_reset_hook": (post, os_name("quodra-reset-hooks"), ("stack the blocks",)),
    }
    for role, (rec, thread, args) in table.items():
        os_thread, py_thread, got = rec.calls[0]
        assert (py_thread if role == "pre_reset_hook" else os_thread, got) == (thread, args), role
    assert send.calls == []  # nothing was dispatched through send


def test_a_raising_verb_never_reaches_the_session(sessions):  # noqa: F811
    calls = []

    def hold():
        calls.append(current_thread_os_name())
        raise ValueError("no hold today")

    s = sessions(testing_loopback=True, send=lambda c: None, hold=hold)
    ep = s.start_episode("raising")
    ep.gate([0.0] * 7)
    s._testing_engage("c1", "teleop")
    assert wait_until(lambda: calls)
    assert calls[0] == os_name("quodra-verbs")
    # The failed hold is an outcome of the state machine's, not a crash:
    # the session answers and its episode goes on, the loop's actions held
    # back as the engage's fault says.
    assert wait_until(lambda: s.status()["gate_mode"] == "Passthrough")
    assert ep.gate([0.0] * 7) is None and ep.last_gate.kind == "hold"
    ep.terminate("success")
    assert ep.outcome == "success"
    assert set(quodra_threads()) >= {os_name("quodra-verbs"), os_name("quodra-reducer")}


def _engage(s):
    s._testing_engage("c1", "teleop")  # the hold-first handoff holds the robot


def _estop(s):
    assert s.request_estop() == "requested"


# (verb, what makes the session call it, what is said): a failed e-stop is
# an error, the robot may not have stopped.
RAISING_VERBS = [
    ("hold", _engage, ("WARNING", "the hold verb's callable raised ValueError('no hold today')")),
    ("estop", _estop, ("ERROR", "the `estop` callable failed: ValueError('no estop today'); the robot may not have "
                                "stopped (verb=estop)")),
]


@pytest.mark.parametrize("verb,trigger,said", RAISING_VERBS, ids=[c[0] for c in RAISING_VERBS])
def test_a_raising_verb_is_said(sessions, verb, trigger, said):
    calls = []

    def raising():
        calls.append(1)
        raise ValueError(f"no {verb} today")

    verbs = dict(send=lambda c: None, hold=lambda: None)
    verbs[verb] = raising
    s = sessions(testing_loopback=True, **verbs)
    s.start_episode("t").gate([0.0] * 7)
    with Logged() as logged:
        trigger(s)
        assert wait_until(lambda: logged.messages)
    assert logged.messages == [said]


# --- send and its Chunk ------------------------------------------------------------

DUE_NOW = -50_000_000
BIMANUAL = robot(composite(("left", joint_position(7, "l")), ("right", joint_position(7, "r"))))


def bypassing(make, send, robot_json=ARM7_FREE_TEXT, width=7):
    """A session whose caller stopped ticking under an engaged claim: the
    bypass pump drives due steps through `send` itself."""
    s = make(robot_json=robot_json, testing_loopback=True, send=send, hold=lambda: None, handoff_kind="immediate")
    ep = s.start_episode("bypass")
    ep.gate(np.zeros(width))
    s._testing_engage("claim-1", "teleop")
    assert wait_until(lambda: s.status()["gate_mode"] == "Bypass")
    return s


def test_send_receives_a_chunk_on_the_verb_thread(sessions):  # noqa: F811
    chunks = []

    def send(chunk):
        chunks.append((current_thread_os_name(), chunk))

    s = bypassing(sessions, send)
    s._testing_push_chunk([0.5] * 7, gripper=0.04, velocity_feedforward=[1.0] * 7, offset_ns=DUE_NOW)
    assert wait_until(lambda: chunks)
    thread, chunk = chunks[0]
    assert thread == os_name("quodra-verbs")
    assert type(chunk) is _core.Chunk
    assert (chunk.provenance, type(chunk.seq)) == ("teleop", int) and chunk.seq >= 1
    # The chunk's own lists, the same objects on every read.
    assert chunk.steps is chunk.steps and chunk.velocity_feedforwards is chunk.velocity_feedforwards
    [(values, gripper, offset)] = chunk.steps
    assert type(values) is np.ndarray and values.dtype == np.float64 and list(values) == [0.5] * 7
    assert (gripper, type(offset)) == (0.04, int)
    [ff] = chunk.velocity_feedforwards
    assert list(ff) == [1.0] * 7
    with pytest.raises(AttributeError):
        chunk.seq = 0


@pytest.mark.parametrize("values,part,gripper,expected", [
    ([1.0] * 7, "left", None, {"left": [1.0] * 7}),
    (list(range(14)), None, None, {"left": list(range(7)), "right": list(range(7, 14))}),
    ([], None, 0.5, {"left": [], "right": []}),
], ids=["one arm", "whole robot", "gripper only"])
def test_send_on_a_composite_gets_dicts_by_part(sessions, values, part, gripper, expected):  # noqa: F811
    chunks = []
    s = bypassing(sessions, chunks.append, BIMANUAL, 14)
    s._testing_push_chunk(values, part=part, gripper=gripper, offset_ns=DUE_NOW)
    assert wait_until(lambda: chunks)
    [(got, got_gripper, _)] = chunks[0].steps
    assert type(got) is dict and list(got) == list(expected)
    assert {k: list(v) for k, v in got.items()} == {k: [float(x) for x in v] for k, v in expected.items()}
    assert got_gripper == gripper
    assert chunks[0].velocity_feedforwards == [None]


def test_a_raising_send_is_a_failed_verb_and_the_session_goes_on(sessions):  # noqa: F811
    calls = []

    def send(chunk):
        calls.append(chunk.steps[0][0][0])
        raise ValueError("the arm is unplugged")

    s = bypassing(sessions, send)
    s._testing_push_chunk([1.0] * 7, offset_ns=DUE_NOW)
    assert wait_until(lambda: calls)
    # The failure reached the state machine as a verb outcome; the session
    # answers, and a later step is dispatched again.
    assert s.status()["shutdown"] is False
    s._testing_push_chunk([2.0] * 7, offset_ns=DUE_NOW)
    assert wait_until(lambda: 2.0 in calls)
    assert calls == [1.0, 2.0]


def test_a_raising_send_is_logged_at_most_once_a_second(sessions):  # noqa: F811
    calls = []

    def send(chunk):
        calls.append(chunk.steps[0][0][0])
        raise ValueError(f"chunk {len(calls)}")

    s = bypassing(sessions, send)
    with Logged() as logged:
        for i in range(1, 6):
            s._testing_push_chunk([float(i)] * 7, offset_ns=DUE_NOW)
            assert wait_until(lambda: len(calls) == i)
        # Five failures in well under the four seconds five warnings need.
        assert 1 <= len(logged.messages) < 5
        assert logged.messages[0] == ("WARNING", "the send verb's callable raised ValueError('chunk 1')")


# --- what a reset hook returns --------------------------------------------------------

Pair = collections.namedtuple("Pair", "ok verified")


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def raising_hook(task):
    raise KeyError(task)


# (case, what the hook returns, how the opening ends, the TypeError's
# placeholder or None when nothing is reported). Under blocking verification
# only (ok, verified=True) opens, so the outcome tells (ok, verified) apart.
RETURNS = [
    ("True", True, None, None),
    ("numpy True", np.True_, None, None),
    ("pair verified", (True, True), None, None),
    ("tuple subclass", Pair(True, True), None, None),
    ("pair unverified", (True, None), UNVERIFIED, None),
    ("pair verified False", (True, False), UNVERIFIED, None),
    ("numpy pair", (np.True_, np.True_), None, None),
    ("False", False, ABORTED, None),
    ("numpy False", np.False_, ABORTED, None),
    ("pair not ok", (False, True), ABORTED, None),
    ("int 1", 1, ABORTED, "1"),
    ("int 0", 0, ABORTED, "0"),
    ("None", None, ABORTED, "None"),
    ("one item", (True,), ABORTED, "(True,)"),
    ("three items", (True, True, True), ABORTED, "(True, True, True)"),
    ("int verified", (True, 1), ABORTED, "(True, 1)"),
    ("int ok", (1, True), ABORTED, "(1, True)"),
    ("list", [True, True], ABORTED, "[True, True]"),
    ("text", "yes", ABORTED, "'yes'"),
    ("unrepr-able", BadRepr(), ABORTED, "<unrepr-able>"),
]


@pytest.mark.parametrize("value,failure,shown", [c[1:] for c in RETURNS], ids=[c[0] for c in RETURNS])
def test_reset_hook_return_rules(sessions, unraisable, value, failure, shown):  # noqa: F811
    s = sessions()
    hook = Recorder(value)
    if failure is None:
        s.start_episode("task", pre_reset_kind="hook", pre_reset_hook=hook)
        assert s.status()["episode_state"] == "Ready"
    else:
        with pytest.raises(RuntimeError) as e:
            s.start_episode("task", pre_reset_kind="hook", pre_reset_hook=hook)
        assert str(e.value) == failure
    assert hook.calls[0][2] == ("task",)
    if shown is None:
        assert unraisable == []
    else:
        assert len(unraisable) == 1
        exc_type, message, obj = unraisable[0]
        assert exc_type is TypeError and message == SHAPE + shown
        assert obj is value


def test_optimistic_verification_opens_an_unverified_reset(sessions):  # noqa: F811
    s = sessions(reset_verification="optimistic")
    s.start_episode("task", pre_reset_kind="hook", pre_reset_hook=lambda task: (True, None))
    assert s.status()["episode_state"] == "Ready"


def test_a_raising_hook_is_reported_with_the_hook(sessions, unraisable):  # noqa: F811
    s = sessions()
    with pytest.raises(RuntimeError) as e:
        s.start_episode("the task", pre_reset_kind="hook", pre_reset_hook=raising_hook)
    assert str(e.value) == ABORTED
    assert unraisable == [(KeyError, "'the task'", raising_hook)]


def test_a_failing_post_reset_hook_marks_the_episode(sessions, unraisable):  # noqa: F811
    post = Recorder(False)
    s = sessions(post_reset_kind="hook", post_reset_hook=post)
    ep = s.start_episode("post")
    ep.gate([0.0] * 7)
    ep.terminate("success")
    assert wait_until(lambda: ep.post_reset_failed)
    assert ep.outcome == "success"  # the failure never alters the pinned outcome
    assert post.calls[0][0] == os_name("quodra-reset-hooks")


@pytest.mark.parametrize("kind,expect_default,expect_override", [
    (None, 1, 0),      # inherits the session default
    ("none", 0, 0),    # disables the phase for this episode
    ("hook", 0, 1),    # replaces it
])
def test_per_episode_pre_reset(sessions, kind, expect_default, expect_override):  # noqa: F811
    default, override = Recorder(True), Recorder(True)
    s = sessions(pre_reset_kind="hook", pre_reset_hook=default)
    s.start_episode("t", pre_reset_kind=kind, pre_reset_hook=override)
    assert (len(default.calls), len(override.calls)) == (expect_default, expect_override)


# --- shutdown and the last reference inside a callable ---------------------------------


def test_shutdown_from_inside_a_verb():
    box = {}

    def hold():
        box["session"].shutdown()
        box["returned"] = True

    s = quodra_sdk.init("p", ARM7_TEXT, _testing=True, send=lambda c: None, hold=hold)
    box["session"] = s
    s.start_episode("t").gate([0.0] * 7)
    s._testing_engage("c1", "teleop")
    assert wait_until(lambda: box.get("returned"))
    assert s.status()["shutdown"] is True
    s.shutdown()  # a second call returns at once
    box.clear()
    del s
    assert wait_for_no_quodra_threads()


def test_shutdown_from_inside_a_reset_hook():
    box = {}

    def post(task):
        box["session"].shutdown()
        box["returned"] = True
        return True

    s = quodra_sdk.create_session("p", ARM7_TEXT, post_reset_kind="hook", post_reset_hook=post)
    box["session"] = s
    ep = s.start_episode("t")
    ep.gate([0.0] * 7)
    ep.terminate("success")  # returns once the session is shut down at the latest
    assert wait_until(lambda: box.get("returned"))
    assert s.status()["shutdown"] is True
    with pytest.raises(RuntimeError, match="^the session is shutting down$"):
        s.start_episode("after")
    box.clear()
    del s, ep
    assert wait_for_no_quodra_threads()


class Holder:
    pass


@pytest.mark.parametrize("where", ["verb", "post-reset hook"])
def test_last_reference_collected_on_a_session_thread(where):
    """The Session sits in a reference cycle that only the cyclic collector
    can free; the collection runs inside a callable on a session thread, so
    the Session is destroyed there."""
    dropped, collected = threading.Event(), threading.Event()
    ran_on = []

    def collect(*args):
        if dropped.wait(10):
            ran_on.append(current_thread_os_name())
            gc.collect()
            collected.set()
        return True

    gc.disable()
    try:
        kwargs = dict(send=lambda c: None, hold=collect) if where == "verb" else dict(
            post_reset_kind="hook", post_reset_hook=collect, send=lambda c: None, hold=lambda: None)
        s = quodra_sdk.init("p", ARM7_TEXT, _testing=True, **kwargs)
        cycle = Holder()
        cycle.session, cycle.me = s, cycle
        alive = weakref.ref(cycle)
        ep = s.start_episode("t")
        ep.gate([0.0] * 7)
        if where == "verb":
            s._testing_engage("c1", "teleop")
        else:
            threading.Thread(target=ep.terminate, args=("success",), daemon=True).start()
        del s, ep, cycle
        dropped.set()
        assert collected.wait(10)
        assert alive() is None
        assert ran_on[0] == os_name("quodra-verbs" if where == "verb" else "quodra-reset-hooks")
    finally:
        gc.enable()
    assert wait_for_no_quodra_threads()


def test_an_opening_from_the_sessions_own_reset_hook_raises():
    """From the post-reset hook (on the reset-hook thread) and from a
    pre-reset hook run by start_episode itself, an opening of the same
    session (start_episode, or an agent run, which opens on a thread of its
    own) would wait for the hook that makes it: it raises at once."""
    box = {"errors": []}

    def reopen(task):
        s = box["session"]
        for call in (lambda: s.start_episode("from a hook"), lambda: s.agent("from a hook", 10**9)):
            try:
                call()
            except RuntimeError as e:
                box["errors"].append((type(e), str(e)))
        return True

    s = quodra_sdk.create_session("p", ARM7_TEXT, post_reset_kind="hook", post_reset_hook=reopen,
                                  send=lambda c: None, hold=lambda: None)
    box["session"] = s
    try:
        ep = s.start_episode("t", pre_reset_kind="hook", pre_reset_hook=reopen)
        ep.gate([0.0] * 7)
        ep.terminate("success")
        assert wait_until(lambda: len(box["errors"]) == 4)
        why = " hook: the opening would wait for that hook to return; open it once the hook has returned"
        pre = (RuntimeError, "an episode cannot be opened from its session's own pre-reset" + why)
        post = (RuntimeError, "an episode cannot be opened from its session's own post-reset" + why)
        assert box["errors"] == [pre, pre, post, post]
        # The post-reset ended; an opening from outside the hooks goes on.
        assert wait_until(lambda: s.status()["episode_state"] != "PostReset")
        s.start_episode("next").terminate("success")
    finally:
        s.shutdown()
        box.clear()


class Robot:
    """The usual integration: the session's verbs and hooks are bound
    methods of the object that holds the session."""

    def __init__(self):
        self.session = quodra_sdk.create_session("p", ARM7_TEXT, send=self.send, hold=self.hold,
                                                 post_reset_kind="hook", post_reset_hook=self.reset)

    def send(self, chunk):
        pass

    def hold(self):
        pass

    def reset(self, task):
        return True


def test_sessions_in_reference_cycles_are_collected():
    assert wait_for_no_quodra_threads()
    robots = [Robot() for _ in range(3)]
    robots[0].session.start_episode("t").terminate("success")
    # A hook given to one opening only is kept as well.
    robots[1].session.start_episode("t", pre_reset_kind="hook", pre_reset_hook=robots[1].reset).terminate("success")
    alive = [weakref.ref(r) for r in robots]
    assert wait_until(lambda: quodra_threads().count(os_name("quodra-reducer")) == 3)
    del robots
    gc.collect()
    # Collected: shut down, the verbs released, no thread left.
    assert [r() for r in alive] == [None] * 3
    assert wait_until(lambda: not quodra_threads(), timeout=10.0), quodra_threads()


# --- where the callables' references go ----------------------------------------------


def test_callables_are_released_on_a_python_thread_when_the_session_goes():
    released = []

    class Verb:
        def __call__(self, *args):
            return True

        def __del__(self):
            released.append(threading.current_thread().name)

    s = quodra_sdk.create_session("p", ARM7_TEXT, send=Verb(), hold=Verb(), resume=Verb(), home=Verb(),
                                  estop=Verb(), pre_reset_kind="hook", pre_reset_hook=Verb(),
                                  post_reset_kind="hook", post_reset_hook=Verb())
    s.start_episode("t").terminate("success")
    assert released == []
    del s
    # Released at once, by the thread that dropped the session, never by a
    # session thread without the interpreter lock.
    assert released == ["MainThread"] * 7
    assert wait_for_no_quodra_threads()


def test_dropping_the_session_while_a_verb_runs():
    """The last handle's release joins the verb thread, which is inside a
    Python callable: it must not wait with the interpreter lock held."""
    entered, finish = threading.Event(), threading.Event()
    finished = []

    def hold():
        entered.set()
        finish.wait(5)
        finished.append(True)

    s = quodra_sdk.init("p", ARM7_TEXT, _testing=True, send=lambda c: None, hold=hold)
    s.start_episode("t").gate([0.0] * 7)
    s._testing_engage("c1", "teleop")
    assert entered.wait(5)
    threading.Timer(0.2, finish.set).start()
    s.shutdown()
    del s
    assert finished == [True]
    assert wait_for_no_quodra_threads()


def test_each_callable_runs_on_the_thread_the_docstring_names():
    """Verbs on the verb thread; a pre-reset hook on the caller of
    start_episode; a post-reset hook on the reset-hook thread."""
    ran = {}

    def record(name, result=None):
        def f(*args):
            ran.setdefault(name, current_thread_os_name())
            return result
        return f

    s = quodra_sdk.init("p", ARM7_TEXT, _testing=True, send=lambda c: None, hold=record("hold"),
                        pre_reset_kind="hook", pre_reset_hook=record("pre", True),
                        post_reset_kind="hook", post_reset_hook=record("post", True))
    try:
        ep = s.start_episode("t")
        assert ran["pre"] == current_thread_os_name()
        ep.gate([0.0] * 7)
        s._testing_engage("c1", "teleop")
        assert wait_until(lambda: "hold" in ran)
        s._testing_release("c1")
        ep.terminate("success")
        assert wait_until(lambda: "post" in ran)
    finally:
        s.shutdown()
    assert ran == {"pre": current_thread_os_name(), "hold": os_name("quodra-verbs"),
                   "post": os_name("quodra-reset-hooks")}
    assert "quodra-reset-hooks" in _core.create_session.__doc__ and "quodra-verbs" in _core.create_session.__doc__
