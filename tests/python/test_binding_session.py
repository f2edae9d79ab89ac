"""Session: start_episode and its options, Episode.terminate, agent runs
and their interruption, stamp and status, and the lifecycle (shutdown once,
drop, interpreter exit with live sessions)."""

import _thread
import json
import re
import threading
import time
from types import MappingProxyType

import pytest

import quodra_sdk
from quodra_sdk import _core

from test_binding_support import (  # noqa: F401
    ARM7_TEXT,
    composite,
    ee_delta,
    joint_position,
    os_name,
    quodra_threads,
    robot,
    run_python,
    sessions,
    unraisable,
    wait_for_no_quodra_threads,
    wait_until,
)

EPISODE_ID = re.compile(r"^ep-[0-9a-f]{32}$")
VERBS = dict(send=lambda c: None, hold=lambda: None)

# --- start_episode --------------------------------------------------------------------

# (case, keyword arguments, exception, message)
OPTION_ERRORS = [
    ("pre kind exact", dict(pre_reset_kind="Hook"), ValueError,
     'pre_reset_kind="Hook": expected "none", "hook", "teleop", or "agent"'),
    ("pre hook missing", dict(pre_reset_kind="hook"), ValueError,
     'pre_reset_kind="hook" requires pre_reset_hook to be set'),
    ("pre before post", dict(pre_reset_kind="hook", post_reset_kind="x"), ValueError,
     'pre_reset_kind="hook" requires pre_reset_hook to be set'),
    ("post kind", dict(post_reset_kind="later"), ValueError,
     'post_reset_kind="later": expected "none", "hook", "teleop", or "agent"'),
    ("metadata too large", dict(task_metadata={f"k{i}": "v" for i in range(65)}), ValueError,
     "invalid task metadata: expected at most 64 non-empty keys (128 bytes/key, 4096 bytes/value, 16384 bytes total)"),
    ("metadata too large as a mapping", dict(task_metadata=MappingProxyType({f"k{i}": "v" for i in range(65)})),
     ValueError,
     "invalid task metadata: expected at most 64 non-empty keys (128 bytes/key, 4096 bytes/value, 16384 bytes total)"),
    ("empty metadata key", dict(task_metadata={"": "v"}), ValueError,
     "invalid task metadata: expected at most 64 non-empty keys (128 bytes/key, 4096 bytes/value, 16384 bytes total)"),
    ("metadata type", dict(task_metadata=[("k", "v")]), TypeError,
     "start_episode() argument 'task_metadata' must be Mapping[str, str] or None, not list"),
    ("metadata value type", dict(task_metadata={"k": 1}), TypeError,
     "start_episode() argument 'task_metadata' must map str to str, found a value of type int"),
    ("mapping key type", dict(task_metadata=MappingProxyType({2: "v"})), TypeError,
     "start_episode() argument 'task_metadata' must map str to str, found a key of type int"),
    ("timeout None", dict(pre_reset_timeout_ns=None), TypeError,
     "start_episode() argument 'pre_reset_timeout_ns' must be int, not NoneType"),
    ("prompt type", dict(post_reset_prompt=3), TypeError,
     "start_episode() argument 'post_reset_prompt' must be str or None, not int"),
    ("kind type", dict(pre_reset_kind=b"none"), TypeError,
     "start_episode() argument 'pre_reset_kind' must be str or None, not bytes"),
]


@pytest.mark.parametrize("kwargs,exc,message", [c[1:] for c in OPTION_ERRORS], ids=[c[0] for c in OPTION_ERRORS])
def test_episode_option_errors_open_nothing(sessions, kwargs, exc, message):  # noqa: F811
    s = sessions()
    with pytest.raises(exc) as e:
        s.start_episode("t", **kwargs)
    assert str(e.value) == message
    assert s.status()["episode_id"] is None


def test_task_and_metadata_at_the_limits(sessions):  # noqa: F811
    s = sessions()
    metadata = {f"{i:03d}".ljust(128, "k"): "v" * 0 for i in range(64)}
    ep = s.start_episode("t" * 10_000, task_metadata=metadata)
    assert EPISODE_ID.match(ep.id) and s.status()["episode_id"] == ep.id
    ep.terminate()
    # Any mapping will do, not only a dict.
    assert s.start_episode("t", task_metadata=MappingProxyType(metadata)).id == s.status()["episode_id"]


def test_one_live_episode(sessions):  # noqa: F811
    s = sessions()
    first = s.start_episode("first")
    with pytest.raises(RuntimeError) as e:
        s.start_episode("second")
    assert str(e.value) == "an episode is already active (one active episode per session)"
    assert s.status()["episode_id"] == first.id


def test_start_episode_argument_errors(sessions):  # noqa: F811
    s = sessions()
    for args, kwargs, message in [
        ((), {}, "start_episode() missing required argument 'task' (pos 1)"),
        ((3,), {}, "start_episode() argument 'task' must be str, not int"),
        (("t",), {"pre_reset": "none"}, "start_episode() got an unexpected keyword argument 'pre_reset'"),
    ]:
        with pytest.raises(TypeError) as e:
            s.start_episode(*args, **kwargs)
        assert str(e.value) == message


@pytest.mark.parametrize("ok,verified,outcome", [(True, True, "Ready"), (False, None, "Terminal(Abort)")])
def test_remote_pre_reset_window(sessions, ok, verified, outcome):  # noqa: F811
    """start_episode waits through a teleoperator's pre-reset window, which
    the test hooks engage and complete as a plane's directives would."""
    s = sessions(testing_loopback=True, pre_reset_kind="teleop", pre_reset_prompt="clear the table",
                 pre_reset_timeout_ns=30_000_000_000, **VERBS)
    out = {}

    def open_episode():
        try:
            out["episode"] = s.start_episode("stack")
        except RuntimeError as e:
            out["error"] = str(e)

    opener = threading.Thread(target=open_episode)
    opener.start()
    assert wait_until(lambda: s.status()["episode_state"] == "Resetting")
    s._testing_reset_window_engage("window-1", "teleop")
    assert wait_until(lambda: s.status()["gate_mode"] == "Reset")
    assert s.status()["provenance"] == "teleop"
    s._testing_reset_window_complete("window-1", ok, verified)
    opener.join(10)
    assert not opener.is_alive()
    assert s.status()["episode_state"] == outcome
    if ok:
        assert out["episode"].id == s.status()["episode_id"]
    else:
        assert out["error"] == ("reset failed: the control plane completed the pre-reset window not ok; "
                                "the episode was aborted")


# --- terminate ------------------------------------------------------------------------

@pytest.mark.parametrize("given,outcome", [
    ("success", "success"), ("SUCCESS", "success"), ("Failure", "failure"), ("abort", "abort"), (None, "abort"),
])
def test_terminate_outcomes(sessions, given, outcome):  # noqa: F811
    ep = sessions().start_episode("t")
    ep.gate([0.0] * 7)
    assert (ep.terminate() if given is None else ep.terminate(given, reason="done")) is None
    assert ep.done is True and ep.outcome == outcome


@pytest.mark.parametrize("given,message", [
    ("win", 'outcome="win": expected "success", "failure" or "abort"'),
    ("ABORTED_RETAKE", 'outcome="aborted_retake": expected "success", "failure" or "abort"'),
    ("", 'outcome="": expected "success", "failure" or "abort"'),
])
def test_terminate_refuses_other_outcomes(sessions, given, message):  # noqa: F811
    ep = sessions().start_episode("t")
    with pytest.raises(ValueError) as e:
        ep.terminate(given)
    assert str(e.value) == message
    assert ep.done is False
    with pytest.raises(TypeError, match="terminate\\(\\) argument 'reason' must be str, not int"):
        ep.terminate("success", 5)


def test_terminate_never_ends_a_successor(sessions):  # noqa: F811
    s = sessions()
    old = s.start_episode("old")
    old.terminate("failure")
    new = s.start_episode("new")
    assert old.terminate("success") is None  # a no-op
    assert new.done is False and s.status()["episode_id"] == new.id
    # The old handle reads the session's status, which is the successor's.
    assert old.done is True and old.outcome is None and old.post_reset_failed is False
    new.terminate("success")
    assert old.outcome == "success"


# --- agent ---------------------------------------------------------------------------

def agent_threads():
    return [n for n in quodra_threads() if n == os_name("quodra-py-agent")]


def test_agent_needs_control(sessions):  # noqa: F811
    s = sessions()
    with pytest.raises(RuntimeError) as e:
        s.agent("go", 1_000_000_000)
    assert str(e.value) == ("run_agent (an agent invite is a live engage path) requires a registered `hold` verb "
                            "\u2014 register one in your Control, or wire the robot's control before inviting an agent")


def test_a_lapsed_invite_gives_abort(sessions):  # noqa: F811
    s = sessions(**VERBS)
    r = s.agent("pick the cup", 50_000_000, task_metadata={"k": "v"})
    assert type(r) is _core.AgentResult
    assert (r.outcome, r.recording_ref, r.detail) == ("abort", None, "")
    assert EPISODE_ID.match(r.episode_id)
    assert repr(r) == f'AgentResult(outcome="abort", episode_id="{r.episode_id}", recording_ref=None, detail="")'
    assert s.status()["episode_id"] == r.episode_id
    assert wait_until(lambda: not agent_threads())


def test_agent_option_error_starts_no_thread(sessions):  # noqa: F811
    s = sessions(**VERBS)
    with pytest.raises(ValueError, match='^post_reset_kind="never"'):
        s.agent("go", 1_000_000_000, post_reset_kind="never")
    with pytest.raises(TypeError, match="agent\\(\\) missing required argument 'timeout_ns' \\(pos 2\\)"):
        s.agent("go")
    assert agent_threads() == []


def test_interrupt_ends_an_agent_call(sessions):  # noqa: F811
    import signal

    s = sessions(**VERBS)
    # A runner started in the background may inherit SIGINT ignored, and then
    # interrupt_main() does nothing; give the test Python's own handler.
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.agent("wait for an agent that never comes", 600_000_000_000)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, old)
    # Served on the next 50 ms slice; the bound only tells "ended by the
    # interruption" from "ended by the ten-minute invite".
    assert time.monotonic() - started < 2.0
    st = s.status()
    assert st["episode_state"] == "Terminal(Abort)" and st["agent_invited"] is True
    assert wait_until(lambda: not agent_threads())


def test_interrupts_before_the_run_opened_its_episode(sessions):  # noqa: F811
    """Two interruptions while the agent episode is still in its pre-reset
    (a hook running on the agent thread): the call waits for the run, asks
    for the abort once the episode is live, and raises the first error."""
    import os
    import signal

    s = sessions(**VERBS)
    raised = []
    handled = [threading.Event(), threading.Event()]

    def handler(signum, frame):
        raised.append(len(raised) + 1)
        handled[len(raised) - 1].set()
        raise RuntimeError(f"interrupt {len(raised)}")

    def slow_reset(task):
        # Both interruptions come from the hook itself, each once the one
        # before it was handled: timed from outside, a slow hook start or a
        # slow timer lets the second one land after the call has returned.
        for seen in handled:
            os.kill(os.getpid(), signal.SIGUSR1)
            seen.wait(10)
        return True

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        with pytest.raises(RuntimeError, match="^interrupt 1$"):
            s.agent("never engaged", 600_000_000_000, pre_reset_kind="hook", pre_reset_hook=slow_reset)
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert raised == [1, 2]
    assert s.status()["episode_state"] == "Terminal(Abort)"


def _blocked_open(s, entered):
    """An opening waiting on a teleoperator's window that no plane closes."""
    return lambda: s.start_episode("t", pre_reset_kind="teleop")


def _blocked_terminate(s, entered):
    ep = s.start_episode("t")
    ep.gate([0.0] * 7)
    return lambda: ep.terminate("success")


def _blocked_mark_done(s, entered):
    s.start_episode("t").gate([0.0] * 7)
    return lambda: s._testing_mark_done("failure")


def _blocked_shutdown(s, entered):
    """A shutdown joining the reset-hook thread, inside a post-reset hook."""
    ep = s.start_episode("t")
    ep.gate([0.0] * 7)
    threading.Thread(target=ep.terminate, args=("success",)).start()
    assert entered.wait(5)
    return s.shutdown


# (case, the blocked call's set-up, what stands afterwards)
INTERRUPTED_CALLS = [
    ("opening in its pre-reset window", _blocked_open,
     lambda s: s.status()["episode_state"] == "Terminal(Abort)"),
    ("terminate in a slow post-reset hook", _blocked_terminate,
     lambda s: s.status()["episode_state"] == "Terminal(Success)"),
    ("marking done in a slow post-reset hook", _blocked_mark_done,
     lambda s: s.status()["episode_state"] == "Terminal(Failure)"),
    ("shutdown in a slow post-reset hook", _blocked_shutdown, lambda s: s.status()["shutdown"]),
    ("event query waiting for the plane", lambda s, entered: lambda: s.chat_events("r", 0, 10_000),
     lambda s: True),
]


@pytest.mark.parametrize("case,setup,stands", INTERRUPTED_CALLS, ids=[c[0] for c in INTERRUPTED_CALLS])
def test_ctrl_c_reaches_a_blocked_call(sessions, case, setup, stands):  # noqa: F811
    """SIGINT while the call waits on the core: KeyboardInterrupt comes out
    at once, and what the call asked for still happens."""
    import os
    import signal

    entered, release, left = threading.Event(), threading.Event(), threading.Event()

    def post_reset(task):
        entered.set()
        release.wait(10)
        left.set()
        return True

    s = sessions(testing_loopback=True, post_reset_kind="hook", post_reset_hook=post_reset, **VERBS)
    call = setup(s, entered)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        interrupted_while_blocked = not release.is_set()
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, old)
        release.set()
    assert interrupted_while_blocked
    if case.startswith("shutdown"):
        s.shutdown()  # waits for the interrupted one, which joins the hook's thread
        assert left.is_set() and stands(s)
        return
    assert wait_until(lambda: stands(s))
    if case.startswith("opening"):
        # Nothing half-open is left: the next opening goes through.
        s.start_episode("again").terminate()


def _signal_at(delay, signum=None):
    """A timer that sends SIGINT to this process after `delay` seconds and
    notes when it did (time.monotonic())."""
    import os
    import signal

    sent = []

    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signum or signal.SIGINT)

    timer = threading.Timer(delay, send)
    timer.sent = sent
    return timer


# (case, the new opening's pre-reset)
OPENINGS_AFTER_A_POST_RESET = [
    ("no pre-reset", dict(pre_reset_kind="none")),
    ("pre-reset hook on the caller's thread", dict(pre_reset_kind="hook", pre_reset_hook=lambda task: True)),
    ("remote pre-reset window", dict(pre_reset_kind="teleop")),
]


@pytest.mark.parametrize("case,pre_reset", OPENINGS_AFTER_A_POST_RESET,
                         ids=[c[0] for c in OPENINGS_AFTER_A_POST_RESET])
def test_ctrl_c_withdraws_an_opening_that_waits_out_a_post_reset(sessions, tmp_path, case, pre_reset):  # noqa: F811
    """SIGINT while start_episode waits for the previous episode's
    post-reset: KeyboardInterrupt comes out at once, and the opening is
    withdrawn before it opened anything (nothing on the timeline, nothing
    recorded)."""
    import signal

    entered, release = threading.Event(), threading.Event()

    def post_reset(task):
        entered.set()
        release.wait(10.0)  # set once the interruption was seen
        return True

    s = sessions(testing_loopback=True, recording_dir=str(tmp_path), post_reset_kind="hook",
                 post_reset_hook=post_reset, **VERBS)
    first = s.start_episode("first")
    first.gate([0.0] * 7)
    # The terminate waits for the post-reset too.
    ending = threading.Thread(target=first.terminate, args=("success",))
    ending.start()
    assert entered.wait(5)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = _signal_at(0.1)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.start_episode("withdrawn", **pre_reset)
        waited = time.monotonic() - timer.sent[0]
        state = s.status()["episode_state"]
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, old)
        release.set()
    # Served within a slice or two; the bound, half the hook's 10 s, only
    # tells "at once" from "when the post-reset ended".
    assert waited < 5.0 and state == "PostReset"
    ending.join(5)
    assert s.status()["episode_state"] == "Terminal(Success)"
    time.sleep(0.05)
    assert s.status()["episode_id"] == first.id
    again = s.start_episode("again", pre_reset_kind="none")
    again.terminate("success")
    s.shutdown()
    assert sorted(p.name for p in tmp_path.glob("*.mcap")) == sorted([f"{first.id}.mcap", f"{again.id}.mcap"])
    lines = [json.loads(x) for x in (tmp_path / "manifest.jsonl").read_text().splitlines()]
    assert [x["episodeId"] for x in lines] == [first.id, again.id]


@pytest.mark.parametrize("early", [0.03, 0.005], ids=["30 ms before", "5 ms before"])
def test_ctrl_c_just_before_a_pre_reset_window_completes(sessions, early):  # noqa: F811
    """SIGINT shortly before the plane completes the pre-reset window: the
    opening that reached Ready is aborted, and nothing live is left."""
    import os
    import signal

    s = sessions(testing_loopback=True, pre_reset_kind="teleop", pre_reset_timeout_ns=30_000_000_000, **VERBS)

    def plane():
        assert wait_until(lambda: s.status()["episode_state"] == "Resetting")
        s._testing_reset_window_engage("window-1", "teleop")
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(early)
        s._testing_reset_window_complete("window-1", True, True)

    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    closer = threading.Thread(target=plane)
    closer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.start_episode("stack")
        closer.join(10)
    finally:
        signal.signal(signal.SIGINT, old)
    assert wait_until(lambda: s.status()["episode_state"] == "Terminal(Abort)")
    s.start_episode("again", pre_reset_kind="none").terminate("success")


def _sleeping_hook(task):
    time.sleep(5.0)  # SIGINT lands here
    return True


def _exiting_hook(task):
    import sys

    sys.exit(3)


# (case, pre-reset hook, signal sent during it, exception that comes out)
INLINE_HOOK_ESCAPES = [
    ("Ctrl-C during the hook", _sleeping_hook, True, KeyboardInterrupt),
    ("sys.exit in the hook", _exiting_hook, False, SystemExit),
]


@pytest.mark.parametrize("case,hook,signalled,escape", INLINE_HOOK_ESCAPES, ids=[c[0] for c in INLINE_HOOK_ESCAPES])
def test_an_inline_hook_interruption_comes_out_of_start_episode(sessions, unraisable,  # noqa: F811
                                                                 case, hook, signalled, escape):
    """A KeyboardInterrupt or SystemExit in a pre-reset hook run on the
    caller's thread comes out of start_episode as itself, and the opening is
    aborted; any other exception stays a failed reset."""
    import signal

    s = sessions(pre_reset_kind="hook", pre_reset_hook=hook, **VERBS)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = _signal_at(0.2)
    if signalled:
        timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(escape) as e:
            s.start_episode("t")
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, old)
    assert time.monotonic() - started < 3.0  # well before the hook's own end
    if escape is SystemExit:
        assert e.value.code == 3
    assert unraisable == []
    assert s.status()["episode_state"] == "Terminal(Abort)"
    s.start_episode("again", pre_reset_kind="none").terminate("success")
    # Other exceptions stay a failed reset, reported as unraisable.
    with pytest.raises(RuntimeError,
                       match=r"^reset failed: the pre-reset hook reported not ok; the episode was aborted$"):
        s.start_episode("failing", pre_reset_kind="hook", pre_reset_hook=lambda task: 1 / 0)
    assert [u[0] for u in unraisable] == [ZeroDivisionError]


# --- log handlers ---------------------------------------------------------------

class HandlerError(Exception):
    pass


class Raising:
    """A handler on "quodra_sdk" that raises on every record, installed
    while the block runs; what is left queued is handed to a quiet handler
    on the way out."""

    def __enter__(self):
        import logging

        class H(logging.Handler):
            def emit(self, record):
                raise HandlerError(record.getMessage())

        self.logger = logging.getLogger("quodra_sdk")
        self.handler = H()
        self.logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        import logging

        self.logger.removeHandler(self.handler)
        quiet = logging.NullHandler()
        self.logger.addHandler(quiet)
        old, self.logger.propagate = self.logger.propagate, False
        try:
            quodra_sdk.create_session("drain", ARM7_TEXT).shutdown()
        finally:
            self.logger.propagate = old
            self.logger.removeHandler(quiet)


@pytest.fixture
def held_warnings():
    """The sessions' log forwarders pass nothing on while the test runs: a
    warning the set-up queues waits for the binding call under test."""
    _core._testing_log_forwarding(False)
    try:
        yield
    finally:
        _core._testing_log_forwarding(True)


def _queue_a_warning(directory):
    """Leaves one core warning queued: a session whose live episode cannot
    be recorded to its end is dropped, which passes on no log event."""
    rec = directory / "dropped"
    rec.mkdir()
    s = quodra_sdk.create_session("dropped", ARM7_TEXT, recording_dir=str(rec))
    s.start_episode("t").gate([0.0] * 7)
    rec.rename(directory / "moved")
    rec.write_text("")  # no directory to finish the recording in
    del s


# (case, set-up before the warning is queued -> the call, what the call returns)
LOGGING_CALLS = [
    ("create_session", lambda s: lambda: quodra_sdk.create_session("p", ARM7_TEXT),
     lambda r: type(r) is _core.Session),
    ("start_episode", lambda s: lambda: s.start_episode("t"), lambda r: type(r) is _core.Episode),
    ("terminate", lambda s: s.start_episode("t").terminate, lambda r: r is None),
    ("recording_error", lambda s: (lambda ep: lambda: ep.recording_error)(s.start_episode("t")), lambda r: r is None),
    ("shutdown", lambda s: s.shutdown, lambda r: r is None),
]


@pytest.mark.parametrize("case,setup,returns", LOGGING_CALLS, ids=[c[0] for c in LOGGING_CALLS])
def test_a_raising_log_handler_leaves_the_result(sessions, unraisable, held_warnings, tmp_path, case, setup,
                                                returns):  # noqa: F811
    s = sessions(**VERBS)
    call = setup(s)
    _queue_a_warning(tmp_path)
    with Raising():
        result = call()
    try:
        assert returns(result)
        assert [u[0] for u in unraisable] == [HandlerError]
        assert str(unraisable[0][1]).startswith("episode recording failed")
    finally:
        if type(result) is _core.Session:
            result.shutdown()


class Interrupting:
    """A handler on "quodra_sdk" that raises `exc` on its first record, as a
    signal handler (SIGINT, or a SIGTERM turned into SystemExit) would while
    it runs."""

    def __init__(self, exc):
        self.exc, self.records = exc, []

    def __enter__(self):
        import logging

        outer = self

        class H(logging.Handler):
            def emit(self, record):
                outer.records.append(record.getMessage())
                if len(outer.records) == 1:
                    raise outer.exc

        self.logger = logging.getLogger("quodra_sdk")
        self.handler = H()
        self.logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self.handler)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit], ids=["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("case,setup,returns", LOGGING_CALLS, ids=[c[0] for c in LOGGING_CALLS])
def test_an_interrupting_log_handler_reaches_the_caller(sessions, unraisable, held_warnings, tmp_path, case, setup,
                                                       returns, exc):  # noqa: F811
    """Raised by the handler, these two come out of the call; an episode the
    call opened meanwhile is ended, since its caller never holds it."""
    s = sessions(**VERBS)
    call = setup(s)
    _queue_a_warning(tmp_path)
    with Interrupting(exc) as handler:
        with pytest.raises(exc):
            call()
    assert handler.records[0].startswith("episode recording failed")
    assert unraisable == []
    if case == "start_episode":
        assert s.status()["episode_state"] == "Terminal(Abort)"


def test_one_forwarding_pass_hands_over_what_was_queued(sessions, held_warnings, tmp_path):  # noqa: F811
    """A handler whose own calls make the core log (it opens and ends an
    episode on a session whose recording fails) is not fed by them within
    the same pass: every call returns."""
    import logging
    import shutil

    rec = tmp_path / "rec"
    rec.mkdir()
    s, other = sessions(recording_dir=str(rec), **VERBS), sessions(recording_dir=str(rec), **VERBS)
    shutil.rmtree(rec)
    rec.write_text("")  # every episode's recording fails, and says so
    handled = []

    class Reopening(logging.Handler):
        def emit(self, record):
            handled.append(record.getMessage())
            if len(handled) < 20:
                other.start_episode("from the handler").terminate("success")

    logger = logging.getLogger("quodra_sdk")
    handler = Reopening()
    logger.addHandler(handler)
    try:
        ep = s.start_episode("t")
        assert len(handled) == 1
        ep.terminate("success")
        assert len(handled) == 2
    finally:
        logger.removeHandler(handler)
    assert all(m.startswith("episode recording failed") for m in handled)


# --- stamp and status -------------------------------------------------------------------

def test_stamp(sessions):  # noqa: F811
    s = sessions()
    a, b = s.stamp(), s.stamp()
    assert type(a) is _core.SessionStamp
    assert 0 <= a.session_ns <= b.session_ns
    assert abs(a.unix_ns - time.time_ns()) < 5_000_000_000
    assert repr(a) == f"SessionStamp(session_ns={a.session_ns}, unix_ns={a.unix_ns})"


STATUS_KEYS = [
    "episode_id", "episode_state", "gate_mode", "claim_active", "active_claim_id", "provenance",
    "plane_connected", "plane_registered", "motion_feedforward_negotiated", "connector_binding_negotiated",
    "connector_binding_refused", "connector_registration_detail", "connector_registration_error_code",
    "chat_negotiated", "task_sessions_negotiated", "calibration_measurements_negotiated",
    "workspace_artifacts_negotiated", "agent_invited", "agent_engaged", "shutdown", "estop_unregistered",
    "reducer_stopped", "gate_hold", "cameras", "jog_targets",
]


def test_status_keys_and_values(sessions):  # noqa: F811
    s = sessions(testing_loopback=True, estop=lambda: None, **VERBS)
    st = s.status()
    assert list(st) == STATUS_KEYS
    assert st["episode_id"] is st["episode_state"] is st["active_claim_id"] is None
    assert st["claim_active"] is False and st["shutdown"] is False and st["estop_unregistered"] is False
    assert st["reducer_stopped"] is False
    assert st["gate_hold"] is None
    assert st["connector_registration_detail"] == "" and st["connector_registration_error_code"] is None
    assert st["cameras"] == [{"name": "wrist", "width": 640, "height": 480, "available": False, "dropped": 0}]

    ep = s.start_episode("t")
    assert s.status()["episode_state"] == "Ready"
    ep.gate([0.0] * 7)
    assert wait_until(lambda: s.status()["episode_state"] == "Running")
    st = s.status()
    assert (st["episode_id"], st["gate_mode"], st["provenance"]) == (ep.id, "Passthrough", None)
    s._testing_engage("claim-7", "rig-a")
    assert wait_until(lambda: s.status()["gate_mode"] == "Intervention")
    st = s.status()
    assert (st["active_claim_id"], st["provenance"], st["gate_mode"]) == ("claim-7", "custom:rig-a", "Intervention")
    assert st["episode_state"].startswith("Intervention(")
    s.shutdown()
    assert s.status()["shutdown"] is True


def test_cameras_in_name_order():
    cams = [{"name": n, "width": w, "height": h} for n, w, h in [("zeta", 1, 2), ("alpha", 65535, 1), ("mid", 8, 9)]]
    s = _core.create_session("p", robot(joint_position(2), cameras=cams))
    try:
        assert s.status()["cameras"] == [
            {"name": "alpha", "width": 65535, "height": 1, "available": False, "dropped": 0},
            {"name": "mid", "width": 8, "height": 9, "available": False, "dropped": 0},
            {"name": "zeta", "width": 1, "height": 2, "available": False, "dropped": 0},
        ]
    finally:
        s.shutdown()


JOG_TARGETS = [
    ("joint position", robot(joint_position(2)), [{"part": None, "kind": "joint_position", "joints": ["j1", "j2"]}]),
    ("ee delta", robot(ee_delta(frame="flange", rotation="ROTATION_ENCODING_QUAT_WXYZ", delta_frame="DELTA_FRAME_BODY")),
     [{"part": None, "kind": "ee_pose_delta", "frame": "flange", "rotation": "QuatWxyz", "delta_frame": "Body"}]),
    ("joint velocity", robot({"jointVelocity": {"joints": [{"name": "w"}]}, "rateHz": 10}),
     [{"part": None, "kind": "JointVelocity", "unsupported": True}]),
    ("absolute pose", robot({"eeAbsolute": {"frameId": "w", "rotationEncoding": 5}, "rateHz": 10}),
     [{"part": None, "kind": "EePoseAbs", "unsupported": True}]),
    ("base twist", robot({"baseTwist": {"frameId": "odom"}, "rateHz": 10}),
     [{"part": None, "kind": "BaseTwist", "unsupported": True}]),
    ("opaque", robot({"opaque": {"dim": 3}, "rateHz": 10}), [{"part": None, "kind": "Opaque", "unsupported": True}]),
    ("composite", robot(composite(("left", joint_position(2, "l")), ("right", ee_delta()),
                                  ("base", {"baseTwist": {"frameId": "odom"}}))),
     [{"part": "left", "kind": "joint_position", "joints": ["l1", "l2"]},
      {"part": "right", "kind": "ee_pose_delta", "frame": "tool", "rotation": "RotVec", "delta_frame": "Base"},
      {"part": "base", "kind": "BaseTwist", "unsupported": True}]),
]


@pytest.mark.parametrize("robot_json,targets", [c[1:] for c in JOG_TARGETS], ids=[c[0] for c in JOG_TARGETS])
def test_jog_targets(robot_json, targets):
    s = _core.create_session("p", robot_json)
    try:
        st = s.status()
        assert st["jog_targets"] == targets
        for entry in st["jog_targets"]:
            assert list(entry)[:2] == ["part", "kind"]
    finally:
        s.shutdown()


# --- lifecycle --------------------------------------------------------------------------

def test_shutdown_twice_and_calls_afterwards():
    s = _core.create_session("p", ARM7_TEXT, **VERBS)
    idle = _core.create_session("p", ARM7_TEXT, **VERBS)
    ep = s.start_episode("t")
    assert s.shutdown() is None and idle.shutdown() is None
    assert s.shutdown() is None
    assert s.status()["shutdown"] is True
    assert ep.done is True
    assert ep.terminate("success") is None  # nothing left to do
    for call in [lambda: idle.start_episode("late"), lambda: idle.agent("late", 1)]:
        with pytest.raises(RuntimeError, match="^the session is shutting down$"):
            call()
    # The gate still answers: a stopped session never blocks the loop.
    ep.gate([1.0] * 7)
    assert ep.last_gate is not None
    del s, ep, idle
    assert wait_for_no_quodra_threads()


def test_dropping_the_session_returns_the_threads():
    assert wait_for_no_quodra_threads()
    s = _core.create_session("p", ARM7_TEXT, **VERBS)
    assert wait_until(lambda: os_name("quodra-reducer") in quodra_threads())
    ep = s.start_episode("t")
    del s
    # The episode keeps the core alive, not its threads: the drop shut it down.
    assert ep.done is True
    del ep
    assert wait_for_no_quodra_threads()


def test_exit_with_live_sessions_is_clean(tmp_path):
    out = run_python(f"""
        import threading, time, quodra_sdk
        robot = open("examples/robots/arm7_joint_position.json").read()
        # The arm grants these verbs: without them each session would warn.
        granted = dict(estop=lambda: None, home=lambda: None, resume=lambda: None)
        entered = threading.Event()
        def slow_hold():
            entered.set()
            time.sleep(0.3)
        # An episode in progress and a verb running when the program ends.
        s = quodra_sdk.init("p", robot, _testing=True, send=lambda c: None, hold=slow_hold,
                            recording_dir={str(tmp_path)!r}, **granted)
        ep = s.start_episode("left running")
        ep.gate([0.0] * 7)
        s._testing_engage("c1", "teleop")
        entered.wait(5)
        # A second session, a daemon thread ticking the first's gate, and a
        # session kept alive by a reference cycle.
        other = quodra_sdk.create_session("q", robot, post_reset_kind="hook", post_reset_hook=lambda t: True,
                                          **granted)
        other.start_episode("idle")
        def tick():
            while True:
                ep.gate([0.0] * 7)
                time.sleep(0.001)
        threading.Thread(target=tick, daemon=True).start()
        cycle = [quodra_sdk.create_session("r", robot, **granted)]
        cycle.append(cycle)
        print("exiting")
    """, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting"
    assert out.stderr == ""
    # The live episode's recording was closed while Python still ran: the
    # file is complete (its summary is there) and holds the ticks.
    from mcap.reader import make_reader

    files = list(tmp_path.glob("*.mcap"))
    assert len(files) == 1
    with open(files[0], "rb") as f:
        summary = make_reader(f).get_summary()
    actions = [c.id for c in summary.channels.values() if c.topic == "/quodra/actions"]
    assert summary.statistics.channel_message_counts[actions[0]] >= 1


def test_exit_waits_for_an_interrupted_shutdown():
    """Ctrl-C ends the program while its shutdown waits on a post-reset
    hook: the interpreter's exit still waits for that shutdown."""
    out = run_python("""
        import os, signal, sys, threading, quodra_sdk
        robot = open("examples/robots/arm7_joint_position.json").read()
        entered, interrupted = threading.Event(), threading.Event()
        def post(task):
            entered.set()
            # Outlasts the interruption whatever the timer's delay, then
            # still runs while the program ends.
            interrupted.wait(30)
            threading.Event().wait(0.3)
            print("hook done", flush=True)
            return True
        s = quodra_sdk.create_session("p", robot, send=lambda c: None, hold=lambda: None,
                                      post_reset_kind="hook", post_reset_hook=post)
        ep = s.start_episode("t")
        ep.gate([0.0] * 7)
        threading.Thread(target=ep.terminate, args=("success",)).start()
        entered.wait(5)
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            s.shutdown()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            interrupted.set()
    """, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["interrupted", "hook", "done"]


def test_exit_from_a_session_created_after_the_exit_hook():
    out = run_python("""
        import atexit
        def late():
            import quodra_sdk
            robot = open("examples/robots/arm7_joint_position.json").read()
            s = quodra_sdk.create_session("late", robot, post_reset_kind="hook", post_reset_hook=lambda t: True)
            ep = s.start_episode("t")
            ep.gate([0.0] * 7)
            # No session thread enters the interpreter any more: the
            # post-reset hook counts as failed, and the episode still ends.
            ep.terminate("success")
            assert quodra_sdk._core.Episode is type(ep)
            late.session = s  # still alive when the interpreter finalizes
        atexit.register(late)
        import quodra_sdk  # registered after `late`, so its exit hook runs first
        print("ok")
    """, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# --- a recording that fails -------------------------------------------------------

# Runs in a child: `mode` "tmpfs" mounts a small tmpfs on `rec` (the child is
# in a private mount namespace) and fills it up; "fsize" limits the size of
# every file the child writes. Episode 1 records into that, episode 2 after
# the space came back; the second one's files are copied to `out`.
RECORDING_CHILD = """
import errno, json, logging, os, resource, shutil, signal, subprocess, sys
mode, rec, out = sys.argv[1:4]
if mode == "tmpfs":
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", rec]).returncode != 0:
        sys.exit(77)
import quodra_sdk
logged = []
class Keep(logging.Handler):
    def emit(self, r):
        logged.append([r.name, r.levelname, r.getMessage(), getattr(r, "quodra_fields", None)])
robot = open("examples/robots/arm7_joint_position.json").read()
s = quodra_sdk.create_session("p", robot, recording_dir=rec)
logging.getLogger("quodra_sdk").addHandler(Keep())  # after the verbs the arm grants unwired were said
filler = os.path.join(rec, "filler")
if mode == "tmpfs":
    # Room for the file headers, none for an episode's data.
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(bytes(65536))
                f.flush()
        except OSError as e:
            assert e.errno == errno.ENOSPC
    os.truncate(filler, max(os.path.getsize(filler) - 16384, 0))
else:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, hard))
def episode(task):
    ep = s.start_episode(task)
    passed = 0
    for i in range(300):
        a = [0.001 * i] * 7
        passed += ep.gate(a, obs=a) is a
    ep.terminate("success")
    return {"id": ep.id, "passed": passed, "error": ep.recording_error, "outcome": ep.outcome}
first = episode("full")
after_first = list(logged)
if mode == "tmpfs":
    os.remove(filler)
else:
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
second = episode("freed")
s.shutdown()
sidecars = {}
for name in os.listdir(rec):
    if name.endswith(".sidecar.json"):
        sidecars[name[:-len(".sidecar.json")]] = json.load(open(os.path.join(rec, name)))
for name in [second["id"] + ".mcap", "manifest.jsonl"]:
    shutil.copy(os.path.join(rec, name), out)
print(json.dumps({"first": first, "second": second, "logged": after_first, "later": logged[len(after_first):],
                  "sidecars": sidecars}))
"""


def _mount_namespace_works():
    import shutil
    import subprocess

    if not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode == 0


@pytest.mark.parametrize("mode", ["tmpfs", "fsize"])
def test_a_recording_that_fails_says_so(tmp_path, mode):
    import subprocess
    import sys

    from test_binding_support import REPO, recorded_messages

    rec, out = tmp_path / "rec", tmp_path / "out"
    rec.mkdir()
    out.mkdir()
    cmd = [sys.executable, "-c", RECORDING_CHILD, mode, str(rec), str(out)]
    if mode == "tmpfs":
        if not _mount_namespace_works():
            pytest.skip("no private mount namespace here (unshare -m refused)")
        cmd = ["unshare", "-m", "--propagation", "private"] + cmd
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=120, cwd=str(REPO))
    if mode == "tmpfs" and run.returncode == 77:
        pytest.skip("mounting a tmpfs is not allowed here")
    assert run.returncode == 0, run.stderr
    r = json.loads(run.stdout)
    first, second = r["first"], r["second"]

    # The loop went on, terminate returned, and the episode says what it lost.
    assert first["passed"] == 300 and first["outcome"] == "success"
    os_error = "No space left on device (os error 28)" if mode == "tmpfs" else "File too large (os error 27)"
    assert first["error"].endswith(os_error), first["error"]
    assert f"{rec}/{first['id']}." in first["error"]
    # Logged once, on the package's logger, naming the episode, the file and
    # the operating system's error; the later failures only counted.
    [(name, level, message, fields)] = r["logged"]
    assert (name, level) == ("quodra_sdk", "WARNING")
    assert message.startswith("episode recording failed; its recording on disk is incomplete (")
    assert fields["episode"] == first["id"]
    assert first["error"] == f"{fields['step']} {fields['file']}: {fields['error']}"
    assert fields["error"].endswith(os_error)
    # A sidecar that was written does not claim the lost time series.
    if first["id"] in r["sidecars"]:
        assert r["sidecars"][first["id"]]["recordingMode"] == "RECORDING_MODE_SIDECAR_ONLY"

    # Once there is room again the next episode is whole.
    assert second["passed"] == 300 and second["error"] is None and r["later"] == []
    assert r["sidecars"][second["id"]]["recordingMode"] == "RECORDING_MODE_LOCAL"
    actions = recorded_messages(out, "/quodra/actions")
    assert [c.actions[0].joint_position.values[0] for c in actions] == [0.001 * i for i in range(300)]
    assert len(recorded_messages(out, "/quodra/observations")) == 300
    lines = [json.loads(x) for x in (out / "manifest.jsonl").read_text().splitlines()]
    assert lines[-1]["episodeId"] == second["id"]


# --- many writers of one manifest ---------------------------------------------------

# Runs in a child: three sessions on threads of their own record 60 short
# episodes each into `rec`. With "cut", before each close the child limits
# its file size to a little past the manifest's present end (or lifts the
# limit), so its manifest appends are cut short while other processes append.
# Prints each episode's id and recording error once the sessions are down.
MANY_WRITERS_CHILD = """
import json, os, random, resource, signal, sys, threading
import quodra_sdk
rec, mode = sys.argv[1:3]
robot = open("examples/robots/arm7_joint_position.json").read()
manifest = os.path.join(rec, "manifest.jsonl")
if mode == "cut":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
rng = random.Random(os.getpid())
limit = threading.Lock()
done = []
def run(k):
    s = quodra_sdk.create_session("p", robot, recording_dir=rec)
    eps = []
    for i in range(60):
        ep = s.start_episode(f"{mode} {k} {i}")
        ep.gate([0.0] * 7)
        if mode == "cut":
            with limit:
                soft = os.path.getsize(manifest) + rng.randint(1, 400) if rng.random() < 0.5 else hard
                resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        ep.terminate("success")
        eps.append(ep)
    s.shutdown()
    done.extend({"id": ep.id, "error": ep.recording_error} for ep in eps)
threads = [threading.Thread(target=run, args=(k,)) for k in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(done))
"""


def test_many_writers_of_one_manifest_take_turns(tmp_path):
    """Three processes, three sessions each, one manifest; one process has
    its appends cut short by a file-size limit. Every line is whole, and
    every episode whose append succeeded has exactly its one line."""
    import os
    import shutil
    import tempfile
    from pathlib import Path

    # Memory-backed when there is one: 540 closes flush five times each.
    shm = Path("/dev/shm")
    rec = Path(tempfile.mkdtemp(dir=shm)) if shm.is_dir() and os.access(shm, os.W_OK) else tmp_path
    try:
        _run_many_writers(rec)
    finally:
        if rec != tmp_path:
            shutil.rmtree(rec, ignore_errors=True)


def _run_many_writers(rec):
    import collections
    import subprocess
    import sys

    from test_binding_support import REPO

    manifest = rec / "manifest.jsonl"
    # Earlier lines make the manifest the largest file here, so the cut
    # process's limit costs it only manifest appends.
    filler = json.dumps({"episodeId": "earlier", "task": "x" * 200}, separators=(",", ":")) + "\n"
    manifest.write_text(filler * 8192)
    children = [subprocess.Popen([sys.executable, "-c", MANY_WRITERS_CHILD, str(rec), mode], cwd=str(REPO),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for mode in ("cut", "whole", "whole")]
    results = []
    try:
        for child in children:
            out, err = child.communicate(timeout=240)
            assert child.returncode == 0, err
            results.append(json.loads(out))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()

    raw = manifest.read_text()
    assert raw.endswith("\n")
    lines = raw.split("\n")[:-1]
    assert "" not in lines
    listed = [json.loads(line)["episodeId"] for line in lines]  # every line parses
    assert listed[:8192] == ["earlier"] * 8192
    counts = collections.Counter(listed)
    cut_short = f"appending to {manifest}: io: File too large (os error 27)"
    for episodes, mode in zip(results, ("cut", "whole", "whole")):
        assert len(episodes) == 180
        for ep in episodes:
            if mode == "whole":
                assert ep["error"] is None, ep
            assert ep["error"] in (None, cut_short), ep
            assert counts[ep["id"]] == (1 if ep["error"] is None else 0), ep
    # Both happened to the cut process's appends.
    assert {ep["error"] for ep in results[0]} == {None, cut_short}
    assert len(listed) == 8192 + sum(ep["error"] is None for episodes in results for ep in episodes)


# --- a recording moved away while its episode runs ---------------------------------

MOVED_AWAY = [
    ("unlinked", lambda root, f: f.unlink()),
    ("renamed", lambda root, f: f.rename(f.with_name("elsewhere.mcap"))),
    ("directory removed and made again", lambda root, f: (__import__("shutil").rmtree(root / "a"),
                                                           (root / "a").mkdir())),
    ("directory symlink pointed elsewhere", lambda root, f: ((root / "rec").unlink(),
                                                              (root / "rec").symlink_to(root / "b"))),
]


@pytest.mark.parametrize("case,move", MOVED_AWAY, ids=[c for c, _ in MOVED_AWAY])
def test_a_recording_moved_away_while_its_episode_runs_is_not_claimed(tmp_path, case, move):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    rec = tmp_path / "rec"
    rec.symlink_to(tmp_path / "a")
    s = quodra_sdk.create_session("p", ARM7_TEXT, recording_dir=str(rec))
    try:
        ep = s.start_episode("t")
        ep.gate([0.0] * 7)
        mcap = rec / f"{ep.id}.mcap"
        move(tmp_path, mcap)
        ep.terminate("success")
    finally:
        s.shutdown()
    assert ep.recording_error == f"recording {mcap}: the recording file was moved or removed while the episode was recorded"
    # Still listed, by a sidecar that does not claim the file.
    sidecar = json.loads((rec / f"{ep.id}.sidecar.json").read_text())
    assert sidecar["recordingMode"] == "RECORDING_MODE_SIDECAR_ONLY"
    assert [json.loads(x)["episodeId"] for x in (rec / "manifest.jsonl").read_text().splitlines()] == [ep.id]


# --- losses the files do not show -------------------------------------------------


def _action_chunks(path):
    from mcap.reader import make_reader
    from mcap_protobuf.decoder import DecoderFactory

    with open(path, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory()])
        return [m for _, _, _, m in reader.iter_decoded_messages(topics=["/quodra/actions"])]


def test_gate_actions_that_do_not_fit_are_said_once_per_episode(sessions, tmp_path):
    """The gate passes back what it was given; the recording keeps each such
    tick as a chunk without an action, and the episode says so."""
    import logging

    logged = []

    class Keep(logging.Handler):
        def emit(self, r):
            if r.getMessage().startswith("episode recording failed"):
                logged.append(getattr(r, "quodra_fields", None) or {})

    keep = Keep()
    logging.getLogger("quodra_sdk").addHandler(keep)
    try:
        s = sessions(recording_dir=str(tmp_path))
        episodes = []
        for width in (8, 6, 0, 7):
            ep = s.start_episode(f"{width} values")
            for i in range(3):
                a = [0.01 * i] * width
                assert ep.gate(a, obs=[0.0] * 7) is a
            ep.terminate("success")
            episodes.append((width, ep))
        s.shutdown()
        assert wait_until(lambda: len(logged) >= 3)
    finally:
        logging.getLogger("quodra_sdk").removeHandler(keep)

    listed = [json.loads(x)["episodeId"] for x in (tmp_path / "manifest.jsonl").read_text().splitlines()]
    for width, ep in episodes:
        mcap = tmp_path / f"{ep.id}.mcap"
        chunks = _action_chunks(mcap)
        assert len(chunks) == 3
        sidecar = json.loads((tmp_path / f"{ep.id}.sidecar.json").read_text())
        # An action that did not fit leaves the file's layout as it was.
        assert sidecar["recordingMode"] == "RECORDING_MODE_LOCAL" and ep.id in listed
        if width == 7:
            assert ep.recording_error is None
            assert [len(c.actions) for c in chunks] == [1, 1, 1]
            continue
        error = (f"a gate action does not fit the declared action space (given {width} values, declared 7); "
                 "its chunks are recorded without an action")
        assert ep.recording_error == f"recording {mcap}: {error}"
        assert [len(c.actions) for c in chunks] == [0, 0, 0]
        assert [f for f in logged if f.get("episode") == ep.id] == [
            {"episode": ep.id, "file": str(mcap), "step": "recording", "error": error}]
    assert len(logged) == 3


def test_shutdown_in_the_post_reset_phase_records_the_outcome_given(tmp_path, message_class):
    from google.protobuf import json_format

    box = {}

    def post(task):
        box["session"].shutdown()
        return True

    s = quodra_sdk.create_session("p", ARM7_TEXT, recording_dir=str(tmp_path), post_reset_kind="hook",
                                  post_reset_hook=post)
    box["session"] = s
    ep = s.start_episode("t")
    ep.gate([0.0] * 7)
    ep.terminate("success")  # returns once the session is shut down at the latest
    manifest = tmp_path / "manifest.jsonl"
    assert wait_until(lambda: manifest.exists() and manifest.read_text().count("\n") == 1)
    assert ep.outcome == "success" and ep.recording_error is None
    [entry] = [json.loads(x) for x in manifest.read_text().splitlines()]
    assert entry["outcome"] == "TERMINAL_OUTCOME_SUCCESS"
    Sidecar = message_class("quodra.v0.Sidecar")
    sidecar = json_format.Parse((tmp_path / f"{ep.id}.sidecar.json").read_text(), Sidecar())
    assert Sidecar.DESCRIPTOR.fields_by_name["outcome"].enum_type.values_by_number[sidecar.outcome].name == \
        "TERMINAL_OUTCOME_SUCCESS"
    # The phase cut short: begun, never ended, without a result.
    assert sidecar.HasField("post_reset_bounds") and sidecar.post_reset_bounds.t_start_ns > 0
    assert sidecar.post_reset_bounds.t_end_ns == 0
    assert not sidecar.HasField("post_reset_result") and not sidecar.post_reset_failed
    box.clear()
    del s, ep
    assert wait_for_no_quodra_threads()
