"""quodra_sdk: connect a robot to supervised sessions.

The work is done by the native module ``quodra_sdk._core`` (also reachable as
``quodra_sdk._native``). Importing the package starts no thread, opens no
file and reads no environment variable.
"""

import sys as _sys

from . import _core

# The Python layer reaches the native module under this name.
_native = _core
_sys.modules[__name__ + "._native"] = _core

from ._core import (  # noqa: E402
    BINDING_API_VERSION,
    FEATURES,
    __version__,
    robot_json_roundtrip,
    validate_robot_json,
)

__all__ = [
    "BINDING_API_VERSION",
    "FEATURES",
    "__version__",
    "robot_json_roundtrip",
    "validate_robot_json",
]
