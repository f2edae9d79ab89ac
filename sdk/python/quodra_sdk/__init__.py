"""quodra_sdk: connect a robot to supervised sessions.

The work is done by the native module ``quodra_sdk._core`` (also reachable as
``quodra_sdk._native``). Importing the package starts no thread, opens no
file, reads no environment variable and does not import NumPy (that happens
when the first array is made).
"""

import atexit as _atexit
import logging as _logging  # noqa: F401  (before the exit hook: see below)
import sys as _sys
from typing import Any as _Any

from . import _core

# The Python layer reaches the native module under this name.
_native = _core
_sys.modules[__name__ + "._native"] = _core

from ._core import (  # noqa: E402
    BINDING_API_VERSION,
    FEATURES,
    AgentResult,
    Chunk,
    Episode,
    GateInfo,
    Session,
    SessionStamp,
    __version__,
    create_session,
    robot_json_roundtrip,
    validate_robot_json,
)

# Sessions still running when the interpreter exits are shut down while
# Python still runs: their threads finish any callable they are in, and none
# is left to ask a finalizing interpreter for its lock. The core's last
# warnings go to the "quodra_sdk" logger then; `logging` was imported first,
# so its own exit hook, which closes the handlers, runs after this one.
_atexit.register(_core._shutdown_live_sessions)


def init(project: str, robot_json: str, *, _testing: bool = False, **options: _Any) -> Session:
    """Create a session: ``create_session(project, robot_json, **options)``.

    ``_testing=True`` wires the in-process loopback media plane that the
    session's ``_testing_*`` hooks need.
    """
    return create_session(project, robot_json, testing_loopback=_testing, **options)


__all__ = [
    "AgentResult",
    "BINDING_API_VERSION",
    "Chunk",
    "Episode",
    "FEATURES",
    "GateInfo",
    "Session",
    "SessionStamp",
    "__version__",
    "create_session",
    "init",
    "robot_json_roundtrip",
    "validate_robot_json",
]
