from typing import Final

__version__: Final[str]
BINDING_API_VERSION: Final[int]
FEATURES: Final[frozenset[str]]

def validate_robot_json(json: str) -> None:
    """Parse a canonical proto3 JSON `quodra.v0.RobotDescription` and validate
    it against the domain layer. Raises `ValueError` with the underlying
    message on either failure."""

def robot_json_roundtrip(json: str) -> str:
    """Decode a `quodra.v0.RobotDescription` as a session does and return the
    canonical proto3 JSON of what was understood (unknown keys vanish). No
    domain validation. Raises `ValueError` when the text does not parse."""
